#include "broker/loop_transfer.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "broker/handle_pool.hpp"

namespace quenlor::broker {

namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// libcurl's progress callback (the cancel check, the connect and handshake limits) must be asked
// about once a second even when nothing happens on the wire, as a blocking transfer does.
constexpr std::chrono::seconds lookInterval{1};

class LoopTransfer final : public std::enable_shared_from_this<LoopTransfer> {
 public:
  LoopTransfer(const asio::any_io_executor& executor, EasyHandle& handle, std::function<void(CURLcode)> done)
      : executor_(executor),
        easy_(handle.get()),
        multi_(handle.multi()),
        done_(std::move(done)),
        curlTimer_(executor),
        lookTimer_(executor) {}

  ~LoopTransfer() {
    // A loop that ended first leaves the transfer here: it stops, and the handle is free again.
    if (!detached_) detach();
  }

  LoopTransfer(const LoopTransfer&) = delete;
  LoopTransfer& operator=(const LoopTransfer&) = delete;

  void begin() {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LoopTransfer::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LoopTransfer::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      asio::post(executor_, [self = shared_from_this()] { self->end(CURLE_OUT_OF_MEMORY); });
      return;
    }
    added_ = true;
    lookLater();
  }

 private:
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    std::uint64_t id;
    int wanted = 0;  // CURL_POLL_IN, _OUT or both
    bool reading = false;
    bool writing = false;
  };

  static int onSocket(CURL*, curl_socket_t socket, int what, void* opaque, void*) {
    auto& self = *static_cast<LoopTransfer*>(opaque);
    if (what == CURL_POLL_REMOVE) {
      self.unwatch(socket);
      return 0;
    }
    if (self.detached_) return 0;
    auto found = self.watches_.find(socket);
    if (found == self.watches_.end()) {
      try {
        found =
            self.watches_
                .emplace(socket, std::make_unique<Watch>(Watch{
                                     asio::posix::stream_descriptor(self.executor_, socket), ++self.lastId_}))
                .first;
      } catch (...) {
        return -1;  // libcurl fails the transfer
      }
    }
    found->second->wanted = what;
    self.wait(socket, *found->second);
    return 0;
  }

  static int onTimer(CURLM*, long milliseconds, void* opaque) {
    auto& self = *static_cast<LoopTransfer*>(opaque);
    ++self.curlTimerRound_;
    self.curlTimer_.cancel();
    if (milliseconds < 0 || self.detached_) return 0;
    // libcurl may not be called back from inside its own callback: "now" is the loop's next turn,
    // which costs no timer.
    if (milliseconds == 0) {
      asio::post(self.executor_, [transfer = self.shared_from_this(), round = self.curlTimerRound_] {
        if (round == transfer->curlTimerRound_) transfer->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self.curlTimer_.expires_after(std::chrono::milliseconds(milliseconds));
    self.curlTimer_.async_wait(
        [transfer = self.shared_from_this(), round = self.curlTimerRound_](const ErrorCode& ec) {
          if (ec || round != transfer->curlTimerRound_) return;
          transfer->act(CURL_SOCKET_TIMEOUT, 0);
        });
    return 0;
  }

  void wait(curl_socket_t socket, Watch& watch) {
    if ((watch.wanted & CURL_POLL_IN) != 0 && !watch.reading) {
      watch.reading = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [self = shared_from_this(), socket, id = watch.id](const ErrorCode& ec) {
                                    self->ready(socket, id, CURL_CSELECT_IN, ec);
                                  });
    }
    if ((watch.wanted & CURL_POLL_OUT) != 0 && !watch.writing) {
      watch.writing = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                  [self = shared_from_this(), socket, id = watch.id](const ErrorCode& ec) {
                                    self->ready(socket, id, CURL_CSELECT_OUT, ec);
                                  });
    }
  }

  void ready(curl_socket_t socket, std::uint64_t id, int event, const ErrorCode& ec) {
    auto found = watches_.find(socket);
    if (found == watches_.end() || found->second->id != id) return;  // unwatched meanwhile
    Watch& watch = *found->second;
    (event == CURL_CSELECT_IN ? watch.reading : watch.writing) = false;
    if (ec == asio::error::operation_aborted) return;
    if (!act(socket, ec ? CURL_CSELECT_ERR : event)) return;
    // Still wanted after libcurl has had its turn: wait again.
    found = watches_.find(socket);
    if (found != watches_.end() && found->second->id == id) wait(socket, *found->second);
  }

  void unwatch(curl_socket_t socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    // libcurl owns the socket and closes it: the loop only stops watching it.
    static_cast<void>(found->second->descriptor.release());
    watches_.erase(found);
  }

  // Gives libcurl its turn; false once the transfer has ended.
  bool act(curl_socket_t socket, int events) {
    if (!added_) return false;
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    return checkDone();
  }

  bool checkDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        end(message->data.result);
        return false;
      }
    }
    return added_;
  }

  void lookLater() {
    lookTimer_.expires_after(lookInterval);
    // The pending wait holds the transfer: while it is added, it lives at least as long as the loop.
    lookTimer_.async_wait([transfer = shared_from_this()](const ErrorCode& ec) {
      if (ec || !transfer->added_) return;
      transfer->look();
    });
  }

  // What a blocking transfer does while it waits: every handle is run, whatever woke it.
  void look() {
    int running = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The one call that runs the transfer whether or not a socket or timer of its own is due, and
    // still tells the socket callback what to wait for next.
    curl_multi_socket_all(multi_, &running);
#pragma GCC diagnostic pop
    if (checkDone()) lookLater();
  }

  // Once only: after `done`, the multi handle may already serve the handle's next transfer.
  void detach() {
    detached_ = true;
    if (added_) {
      added_ = false;
      curl_multi_remove_handle(multi_, easy_);  // tells the socket callback what to stop watching
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, nullptr);
    for (auto& [socket, watch] : watches_) static_cast<void>(watch->descriptor.release());
    watches_.clear();
    ++curlTimerRound_;
    curlTimer_.cancel();
    lookTimer_.cancel();
  }

  void end(CURLcode code) {
    detach();
    if (auto done = std::move(done_)) done(code);
  }

  asio::any_io_executor executor_;
  CURL* easy_;
  CURLM* multi_;
  std::function<void(CURLcode)> done_;
  bool added_ = false;
  bool detached_ = false;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t lastId_ = 0;
  asio::steady_timer curlTimer_;
  std::uint64_t curlTimerRound_ = 0;
  asio::steady_timer lookTimer_;
};

}  // namespace

void startLoopTransfer(const asio::any_io_executor& executor, EasyHandle& handle,
                       std::function<void(CURLcode)> done) {
  std::make_shared<LoopTransfer>(executor, handle, std::move(done))->begin();
}

}  // namespace quenlor::broker
