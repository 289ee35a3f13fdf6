#include "broker/curl_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

#include "base/release_free_memory.hpp"

namespace quenlor::broker {

namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

constexpr const char* userAgent = "quenlor-exporter/1.0";

template <class T>
void set(CURL* curl, CURLoption option, T value) {
  curl_easy_setopt(curl, option, value);
}

// Handles kept idle on a loop for the next transfers; more are dropped.
constexpr std::size_t maxIdleHandles = 16;

EasyHandle& handleOf(CURL* easy) {
  char* handle = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &handle);
  return *reinterpret_cast<EasyHandle*>(handle);
}

}  // namespace

// --- the runtime -----------------------------------------------------------------------------------

CurlRuntime::CurlRuntime() {
  // A broker that drops a connection must never end the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlRuntime::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlRuntime::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CurlRuntime::~CurlRuntime() {
  if (share_ != nullptr) curl_share_cleanup(share_);
  curl_global_cleanup();
}

void CurlRuntime::lock(CURL*, curl_lock_data data, curl_lock_access, void* runtime) {
  static_cast<CurlRuntime*>(runtime)->locks_[static_cast<std::size_t>(data)].lock();
}

void CurlRuntime::unlock(CURL*, curl_lock_data data, void* runtime) {
  static_cast<CurlRuntime*>(runtime)->locks_[static_cast<std::size_t>(data)].unlock();
}

// --- one handle ------------------------------------------------------------------------------------

EasyHandle::EasyHandle(CURL* curl, std::shared_ptr<CurlRuntime> runtime, const TransportLimits& limits)
    : curl_(curl), runtime_(std::move(runtime)), limits_(&limits) {
  set(curl_, CURLOPT_PRIVATE, this);
  set(curl_, CURLOPT_SHARE, runtime_->share());
  set(curl_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
  set(curl_, CURLOPT_NOSIGNAL, 1L);
  set(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl_, CURLOPT_HTTPGET, 1L);
  set(curl_, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the fetch, by its own rules
  set(curl_, CURLOPT_PATH_AS_IS, 1L);      // the request target is the path as it stands
  set(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The fetch asks for gzip itself and inflates it as it streams, checking every trailer and
  // bounding what a body may inflate to, which libcurl's own decoding does not.
  set(curl_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(curl_, CURLOPT_USERAGENT, userAgent);
  set(curl_, CURLOPT_NOPROXY, "");  // the proxy is chosen per request; libcurl must not read the environment
  set(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
  set(curl_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepAliveIdle.count()));
  set(curl_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepAliveInterval.count()));
  set(curl_, CURLOPT_MAXAGE_CONN, static_cast<long>(limits.idleConnection.count()));
  // libcurl's connect limit spans resolution, TCP and TLS together; the exchange holds each phase
  // to its own limit, this is the backstop.
  set(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tlsHandshake).count()));
}

// --- the loop's multi handle -----------------------------------------------------------------------

asio::execution_context::id CurlLoop::id;

// One socket libcurl waits on; its waits hold it, so a socket libcurl lets go mid-wait is never
// touched again. The reactor waits on a duplicate of libcurl's descriptor, from libcurl's first
// wait until it stops waiting or the socket closes: libcurl closes some sockets itself, without
// the close callback and before it stops waiting (one given up while it connects), and a number
// it closed may already be another socket's. The duplicate's number is the loop's alone, and it
// keeps the socket open until the wait ends, moments later.
struct CurlLoop::Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t s, int duplicate)
      : descriptor(executor, duplicate), socket(s) {}
  ~Watch() {
    if (descriptor.is_open()) ::close(descriptor.release());
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  asio::posix::stream_descriptor descriptor;  // the duplicate
  curl_socket_t socket;                       // libcurl's number, only ever handed back to libcurl
  int wanted = 0;                             // CURL_POLL_IN, _OUT or both
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

CurlLoop& CurlLoop::of(const asio::any_io_executor& loop) {
  return asio::use_service<CurlLoop>(asio::query(loop, asio::execution::context));
}

CurlLoop::CurlLoop(asio::execution_context& context)
    : asio::execution_context::service(context),
      executor_(static_cast<asio::io_context&>(context).get_executor()),
      timer_(executor_),
      excessWait_(executor_, &CurlLoop::closeExcessConnections),
      idleWait_(executor_, &CurlLoop::closeKeptConnections) {}

CurlLoop::~CurlLoop() {
  shutdown();
}

bool CurlLoop::makeMulti() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return false;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return true;
}

void CurlLoop::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // Whatever still waits for a transfer is let go without being told: the loop is gone.
  for (auto& [easy, done] : transfers_) curl_multi_remove_handle(multi_, easy);
  auto abandoned = std::move(transfers_);
  transfers_.clear();
  abandoned.clear();
  dropMulti();
  excessWait_.timer.cancel();
  idleWait_.timer.cancel();
  if (runtime_) runtime_->pool()->forget(this);
  runtime_.reset();
}

std::shared_ptr<ConnectionPool> CurlLoop::leavePool() {
  if (!runtime_) return nullptr;
  runtime_->pool()->withdraw(this);
  return runtime_->pool();
}

// Without transfers: the multi handle goes with every connection it keeps, and the idle handles.
// The waits stop first, while every descriptor is still open.
void CurlLoop::dropMulti() {
  while (!watches_.empty()) stopWatching(watches_.begin()->first);
  // The pool hears once, when all are gone, not of each one closing.
  dropping_ = true;
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  dropping_ = false;
  ++timerRound_;
  timer_.cancel();
  idle_.clear();
  publishIdle();
}

Expected<std::unique_ptr<EasyHandle>> CurlLoop::acquire(const std::shared_ptr<CurlRuntime>& runtime,
                                                        const TransportLimits& limits) {
  if (!runtime_) runtime_ = runtime;
  idleWait_.delay = limits.idleConnection;
  excessWait_.delay = limits.keptCheck;
  keptIdle_ = limits.keptIdle;
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->runtime() == runtime && &(*it)->limits() == &limits) {
      std::unique_ptr<EasyHandle> handle = std::move(*it);
      idle_.erase(std::next(it).base());
      return handle;
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error{ErrorKind::broker, "out of memory for a connection handle"};
  auto handle = std::make_unique<EasyHandle>(curl, runtime, limits);
  // The handle's connections live in this loop's cache, and their sockets are this loop's.
  set(curl, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::openSocket);
  set(curl, CURLOPT_OPENSOCKETDATA, this);
  set(curl, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::closeSocket);
  set(curl, CURLOPT_CLOSESOCKETDATA, this);
  return handle;
}

void CurlLoop::release(std::unique_ptr<EasyHandle> handle) {
  if (handle) handle->letClaimGo();
  if (shutDown_ || !handle || idle_.size() >= maxIdleHandles) return;
  idle_.push_back(std::move(handle));
}

void CurlLoop::start(EasyHandle& handle, Done done) {
  CURL* easy = handle.get();
  if (multi_ == nullptr && !makeMulti()) {
    asio::post(executor_, [done = std::move(done)]() mutable { std::move(done)(CURLE_OUT_OF_MEMORY); });
    return;
  }
  // The cache keeps this many connections between transfers; a burst's others close when they end.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, handle.limits().keptConnections);
  // Moved in, never assigned: this Asio's type-erased handler cannot be move-assigned.
  const auto added = transfers_.try_emplace(easy, std::move(done)).first;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    Done failed = std::move(added->second);
    transfers_.erase(added);
    asio::post(executor_, [failed = std::move(failed)]() mutable { std::move(failed)(CURLE_OUT_OF_MEMORY); });
  }
}

void CurlLoop::stop(EasyHandle& handle, CURLcode reported) {
  finish(handle.get(), reported);  // nothing when it has ended already
}

void CurlLoop::resume(EasyHandle& handle) {
  if (transfers_.contains(handle.get())) curl_easy_pause(handle.get(), CURLPAUSE_CONT);
}

void CurlLoop::finish(CURL* easy, CURLcode code) {
  auto found = transfers_.find(easy);
  if (found == transfers_.end()) return;
  // The connection it leaves in the cache, if any: from now on one of the loop's kept connections.
  curl_socket_t kept = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK && kept != CURL_SOCKET_BAD) {
    try {
      connections_.insert(kept);
    } catch (...) {
      // Uncounted: it is only not offered to other loops.
    }
  }
  // A transfer removed before its end takes its connection with it: the peer sees it closed now.
  curl_multi_remove_handle(multi_, easy);
  Done done = std::move(found->second);
  transfers_.erase(found);
  std::erase_if(busy_, [easy](const auto& socket) { return socket.second == easy; });
  // Told on the loop's next turn: whoever hears it may start the next transfer at once.
  asio::post(executor_, [done = std::move(done), code]() mutable { std::move(done)(code); });
  publishIdle();
  handleOf(easy).letClaimGo();
  if (transfers_.empty()) becameIdle();
}

int CurlLoop::onSocket(CURL* easy, curl_socket_t socket, int what, void* opaque, void*) {
  auto& self = *static_cast<CurlLoop*>(opaque);
  if (what == CURL_POLL_REMOVE) {
    self.stopWatching(socket);
    return 0;
  }
  std::shared_ptr<Watch> watch;
  int duplicate = -1;
  try {
    // The transfer has its connection: a kept one counted busy before the claim goes, so it is
    // never offered as free in between.
    if (self.connections_.contains(socket)) {
      self.busy_[socket] = easy;
      self.publishIdle();
    }
    handleOf(easy).letClaimGo();
    auto& known = self.watches_[socket];
    if (!known) {
      duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
      if (duplicate < 0) throw std::system_error(errno, std::generic_category());
      known = std::make_shared<Watch>(self.executor_, socket, std::exchange(duplicate, -1));
    }
    watch = known;
  } catch (...) {
    if (duplicate >= 0) ::close(duplicate);
    self.watches_.erase(socket);
    return -1;  // libcurl fails the transfer
  }
  watch->wanted = what;
  self.wait(watch);
  return 0;
}

// The duplicate leaves the reactor, then closes; libcurl's own number is not touched.
void CurlLoop::stopWatching(curl_socket_t socket) {
  const auto found = watches_.find(socket);
  if (found == watches_.end()) return;
  found->second->removed = true;
  ::close(found->second->descriptor.release());
  watches_.erase(found);
}

curl_socket_t CurlLoop::openSocket(void* opaque, curlsocktype, curl_sockaddr* address) {
  auto& self = *static_cast<CurlLoop*>(opaque);
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  // A wait on this number belongs to a descriptor closed without us; it is not this socket's.
  self.stopWatching(socket);
  return socket;
}

int CurlLoop::closeSocket(void* opaque, curl_socket_t socket) {
  auto& self = *static_cast<CurlLoop*>(opaque);
  // Out of the reactor while the number is still this socket's: once closed, it may be another's.
  self.stopWatching(socket);
  self.connections_.erase(socket);
  self.busy_.erase(socket);
  const int closed = ::close(socket);
  self.publishIdle();
  return closed;
}

// The loop's idle connections, for fetches on other loops to find: its kept connections that no
// running transfer uses.
void CurlLoop::publishIdle() {
  if (!runtime_ || shutDown_ || dropping_) return;
  const std::size_t idle = connections_.size() - busy_.size();
  if (idle == publishedIdle_) return;
  publishedIdle_ = idle;
  runtime_->pool()->publish(this, executor_, idle);
}

int CurlLoop::onTimer(CURLM*, long milliseconds, void* opaque) {
  auto& self = *static_cast<CurlLoop*>(opaque);
  const std::uint64_t round = ++self.timerRound_;
  self.timer_.cancel();
  if (milliseconds < 0 || self.shutDown_) return 0;
  // libcurl may not be called back from inside its own callback: "now" is the loop's next turn,
  // which costs no timer.
  if (milliseconds == 0) {
    asio::post(self.executor_, [&self, round] {
      if (round == self.timerRound_) self.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self.timer_.expires_after(std::chrono::milliseconds(milliseconds));
  self.timer_.async_wait([&self, round](const ErrorCode& ec) {
    if (ec || round != self.timerRound_) return;
    self.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlLoop::wait(const std::shared_ptr<Watch>& watch) {
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [this, watch](const ErrorCode& ec) {
      watch->reading = false;
      if (watch->removed || ec == asio::error::operation_aborted) return;
      act(watch->socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
      if (!watch->removed) wait(watch);  // still wanted after libcurl's turn: wait again
    });
  }
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [this, watch](const ErrorCode& ec) {
                                   watch->writing = false;
                                   if (watch->removed || ec == asio::error::operation_aborted) return;
                                   act(watch->socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                   if (!watch->removed) wait(watch);
                                 });
  }
}

void CurlLoop::act(curl_socket_t socket, int events) {
  if (multi_ == nullptr || shutDown_) return;
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  collectDone();
  publishIdle();
}

void CurlLoop::collectDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message does not outlive the handle's removal.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    finish(easy, code);
  }
}

// Once the loop has had no transfer for a while: what a burst left beyond the process's kept
// number closes within seconds, and everything after the idle limit, so an idle service holds no
// connection to the broker and what a burst left goes back to the system.
void CurlLoop::becameIdle() {
  idleSince_ = std::chrono::steady_clock::now();
  armIdleWait(excessWait_);
  armIdleWait(idleWait_);
}

// Armed for the wait's time from when the loop last fell idle; a later fall moves that on, and the
// pending wait checks again when it fires rather than being armed anew each transfer.
void CurlLoop::armIdleWait(IdleWait& wait) {
  if (wait.pending || shutDown_) return;
  wait.pending = true;
  wait.timer.expires_at(idleSince_ + wait.delay);
  wait.timer.async_wait([this, &wait](const ErrorCode& ec) {
    wait.pending = false;
    if (ec || shutDown_ || !transfers_.empty()) return;  // a busy loop arms it again when it idles
    if (std::chrono::steady_clock::now() < idleSince_ + wait.delay) return armIdleWait(wait);
    (this->*wait.due)();
  });
}

// Loops close all their idle connections or none: the pool lets each go in turn while the process
// holds more than it keeps, and never one a fetch elsewhere is on its way to.
void CurlLoop::closeExcessConnections() {
  if (runtime_ && runtime_->pool()->mayClose(this, keptIdle_)) closeKeptConnections();
}

void CurlLoop::closeKeptConnections() {
  dropMulti();
  // What the loop's transfers left in the allocator goes back to the system with them.
  releaseFreeMemory();
}

}  // namespace quenlor::broker
