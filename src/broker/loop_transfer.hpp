#pragma once
// One libcurl transfer run on an Asio event loop: libcurl's sockets and timers are waited for by
// the loop, so a fetch costs its thread no blocking wait and no thread of its own.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace quenlor::broker {

class EasyHandle;

// Runs the transfer the handle is set up for, on the loop of `executor` (which one thread runs),
// and calls `done` there with libcurl's result once it has ended; returns at once. The handle and
// everything its options point to must stay until then. Besides libcurl's own timers, the transfer
// is looked at every second, so its progress callback is asked at least that often. If the loop
// ends first, the transfer is stopped and `done` is never called.
void startLoopTransfer(const boost::asio::any_io_executor& executor, EasyHandle& handle,
                       std::function<void(CURLcode)> done);

}  // namespace quenlor::broker
