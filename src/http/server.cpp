#include "http/server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "http/connection_stream.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/socket.hpp"
#include "log/process_log.hpp"
#include "system_error_text.hpp"
#include "unique_fd.hpp"

namespace quenlor::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request head beyond this is refused with 431.
constexpr std::uint32_t maxHeadBytes = 1 << 20;

// A connection thread runs the parser and one handler at a time, which need little stack;
// sanitizers enlarge every frame several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t connectionStackSize = 1 << 20;
#else
constexpr std::size_t connectionStackSize = 256 << 10;
#endif

// A read buffer grown by an unusually large head is given back once that request is done.
constexpr std::size_t keptReadBufferSize = 64 << 10;

constexpr std::chrono::milliseconds firstAcceptDelay{5};
constexpr std::chrono::milliseconds maxAcceptDelay{1000};

// What the listening side shares with the connection threads; lives until the last of them ends.
struct Shared {
  Shared(RouteTable table, PolicySource policySource)
      : routes(std::move(table)), policy(std::move(policySource)) {}

  const RouteTable routes;
  const PolicySource policy;  // empty: plain HTTP, every request admitted, no extra headers
  // Lends TLS streams an executor for their timers; never run, as every TLS call is synchronous.
  boost::asio::io_context tlsExecutor{1};
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_set<int> connections;  // descriptors of running connection threads
  bool closing = false;

  bool enter(int fd) {
    std::lock_guard guard(lock);
    if (closing) return false;
    connections.insert(fd);
    return true;
  }
  // Called before the descriptor is closed, so close() never shuts down a reused number. True
  // when no connection is left.
  bool leave(int fd) {
    std::lock_guard guard(lock);
    connections.erase(fd);
    changed.notify_all();
    return connections.empty();
  }
};

bool isTemporaryAcceptError(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::string delayText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

void setPort(sockaddr_storage& address, unsigned short port) {
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  }
}

// A number, empty (any free port) or a service name.
bool resolvePort(const std::string& text, unsigned short& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 5) return false;
    unsigned long value = std::stoul(text);
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return true;
}

struct Bound {
  UniqueFd socket;
  int error = 0;
  std::string step;  // the call that failed
};

Bound bindAndListen(const sockaddr_storage& address, socklen_t length, bool dualStack) {
  Bound bound;
  auto failed = [&](const char* step) {
    bound.error = errno;
    bound.step = step;
    bound.socket.reset();
    return std::move(bound);
  };
  bound.socket.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!bound.socket.valid()) return failed("socket");
  const int one = 1;
  const int zero = 0;
  if (::setsockopt(bound.socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failed("setsockopt");
  }
  if (dualStack && ::setsockopt(bound.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return failed("setsockopt");
  }
  if (::bind(bound.socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return failed("bind");
  if (::listen(bound.socket.get(), SOMAXCONN) != 0) return failed("listen");
  return bound;
}

class ThreadAttributes {
 public:
  ThreadAttributes() {
    ::pthread_attr_init(&attributes_);
    ::pthread_attr_setstacksize(&attributes_, connectionStackSize);
    ::pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() { ::pthread_attr_destroy(&attributes_); }
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

void answerPlain(ConnectionResponse& response, unsigned status, std::string_view body) {
  response.setStatus(status);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.write(body);
}

// The answer to a request that cannot be served, then the end of the connection.
void refuse(ConnectionResponse& response, unsigned status, std::string_view body, const HeaderFields* extra) {
  response.begin(AnswerContext{11, false, false}, extra);
  answerPlain(response, status, body);
  response.finish();
}

void redirect(ConnectionResponse& response, const Request& request, std::string_view cleaned) {
  std::string location = escapePath(cleaned);
  if (!request.query.empty()) {
    location += '?';
    location += request.query;
  }
  const bool get = request.method == "GET";
  response.setHeader("Location", location);
  if (get || request.method == "HEAD") response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(301);
  if (get) response.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
}

enum class TargetForm { path, asterisk, unusable };

// The path and query a handler sees, from the target the parser filled in.
TargetForm splitRequestTarget(Request& request) {
  request.query.clear();
  request.hasQuery = false;
  request.path.clear();
  if (request.target == "*") return TargetForm::asterisk;
  auto parts = splitTarget(request.target);
  if (!parts || !percentDecode(parts->path, request.path)) return TargetForm::unusable;
  request.query.assign(parts->query);
  request.hasQuery = parts->hasQuery;
  return TargetForm::path;
}

// Routes one request whose head and body were read, and answers it; true when the connection
// may carry another request.
bool answer(const RouteTable& routes, bhttp::verb method, TargetForm form, const Request& request,
            ConnectionResponse& response) {
  if (method == bhttp::verb::connect) {
    // No tunnels here; whatever the client sends next is not HTTP.
    response.closeAfter();
    answerPlain(response, 400, "400 Bad Request\n");
  } else if (form == TargetForm::asterisk) {
    if (method != bhttp::verb::options) answerPlain(response, 400, "400 Bad Request\n");
  } else if (form == TargetForm::unusable) {
    answerPlain(response, 400, "400 Bad Request\n");
  } else {
    const std::string cleaned = cleanPath(request.path);
    if (cleaned != request.path) {
      redirect(response, request, cleaned);
    } else if (const Handler* handler = routes.find(cleaned)) {
      (*handler)(response, request);
    } else {
      answerPlain(response, 404, "404 page not found\n");
    }
  }
  return response.finish();
}

bool answerRefusal(const Refusal& refusal, ConnectionResponse& response) {
  response.setStatus(refusal.status);
  for (const auto& [name, value] : refusal.headers) response.setHeader(name, value);
  if (!refusal.body.empty()) response.write(refusal.body);
  return response.finish();
}

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

struct HeadRefusal {
  unsigned status;
  std::string_view body;
};

// Beast says bad_version both for a version it does not speak and for a request line that does
// not end in CRLF; only a well-formed line asks for a version we lack.
HeadRefusal badVersionRefusal(std::string_view received) {
  const HeadRefusal malformed{400, "400 Bad Request\n"};
  const std::size_t end = received.find_first_of("\r\n");
  if (end == std::string_view::npos || received.substr(end, 2) != "\r\n") return malformed;
  const std::string_view line = received.substr(0, end);
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return malformed;
  }
  return {505, "505 HTTP Version Not Supported\n"};
}

// The answer to a head that could not be read; nothing when the client just went away.
std::optional<HeadRefusal> headRefusal(const beast::error_code& ec, const beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit) return HeadRefusal{431, "431 Request Header Fields Too Large\n"};
  if (ec == bhttp::error::bad_version) {
    const auto received = buffer.data();
    return badVersionRefusal(std::string_view(static_cast<const char*>(received.data()), received.size()));
  }
  if (isHttpError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return HeadRefusal{400, "400 Bad Request\n"};
  }
  return std::nullopt;
}

// The policy for one request, or none.
std::shared_ptr<const ListenerPolicy> currentPolicy(const Shared& shared) {
  return shared.policy ? shared.policy() : nullptr;
}

const HeaderFields* extraHeadersOf(const std::shared_ptr<const ListenerPolicy>& policy) {
  return policy ? &policy->extraHeaders() : nullptr;
}

// An answer abandoned after part of it went out must not end like a whole one.
void endConnection(ConnectionStream& stream, const ConnectionResponse& response) {
  if (response.abandoned() && response.started()) {
    stream.closeWithReset();
  } else {
    stream.closeGently();
  }
}

// One connection's requests, one after another, until either side ends it.
void serveRequests(const Shared& shared, ConnectionStream& stream) {
  beast::flat_buffer buffer;
  ConnectionResponse response(stream);
  Request request;
  request.secure = stream.secure();
  for (;;) {
    RequestParser parser(request);
    parser.header_limit(maxHeadBytes);
    parser.body_limit(boost::none);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (const auto refusal = headRefusal(ec, buffer)) {
        refuse(response, refusal->status, refusal->body, extraHeadersOf(currentPolicy(shared)));
      }
      stream.closeGently();
      return;
    }
    const std::shared_ptr<const ListenerPolicy> policy = currentPolicy(shared);
    if (request.version == 11 && !parser.hasHost()) {
      refuse(response, 400, "400 Bad Request: missing required Host header\n", extraHeadersOf(policy));
      stream.closeGently();
      return;
    }
    const TargetForm form = splitRequestTarget(request);
    const std::optional<Refusal> refusal = policy ? policy->admit(request) : std::nullopt;
    response.begin(AnswerContext{request.version, parser.method() == bhttp::verb::head, parser.keep_alive()},
                   extraHeadersOf(policy));
    if (!parser.is_done()) {
      if (refusal) {
        // The body of a request that is not admitted is not worth reading.
        response.closeAfter();
      } else {
        if (request.version == 11 && parser.expectsContinue())
          stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        bhttp::read(stream, buffer, parser, ec);
        if (ec) {
          if (isHttpError(ec) && ec != bhttp::error::partial_message)
            refuse(response, 400, "400 Bad Request\n", extraHeadersOf(policy));
          stream.closeGently();
          return;
        }
      }
    }
    const bool again = refusal ? answerRefusal(*refusal, response)
                               : answer(shared.routes, parser.method(), form, request, response);
    if (!again) {
      endConnection(stream, response);
      return;
    }
    if (buffer.size() == 0 && buffer.capacity() > keptReadBufferSize) buffer.shrink_to_fit();
  }
}

// A TLS connection: plain HTTP sent to it is told so; a handshake that fails ends this connection
// alone. True when requests may follow.
bool startTls(Shared& shared, ConnectionStream& stream, const ListenerPolicy& policy,
              std::shared_ptr<boost::asio::ssl::context> context) {
  const int first = stream.peekFirstByte();
  if (first < 0) return false;  // gone before a byte, as port probes do: nothing to tell
  // A handshake record starts with 0x16, a request line with its method's letters; anything else
  // goes to the handshake, to fail there.
  if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
    ConnectionResponse response(stream);
    refuse(response, 400, "Client sent an HTTP request to an HTTPS server.\n", &policy.extraHeaders());
    stream.closeGently();
    return false;
  }
  if (auto failure = stream.startTls(std::move(context), shared.tlsExecutor)) {
    log::ProcessLog::instance().writeLine(*failure);
    stream.closeGently();
    return false;
  }
  return true;
}

void serveConnection(Shared& shared, ConnectionStream& stream) {
  if (shared.policy) {
    const std::shared_ptr<const ListenerPolicy> policy = shared.policy();
    if (auto context = policy->tls()) {
      if (!startTls(shared, stream, *policy, std::move(context))) return;
    }
  }
  serveRequests(shared, stream);
}

struct ConnectionStart {
  std::shared_ptr<Shared> shared;
  UniqueFd socket;
};

void* connectionMain(void* argument) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  const int fd = start->socket.get();
  bool idle;
  {
    ConnectionStream stream(std::move(start->socket));
    try {
      serveConnection(*start->shared, stream);
    } catch (const std::exception& failure) {
      // A handler that throws loses its connection, not the process.
      log::ProcessLog::instance().writeLine({"http: panic serving connection:", failure.what()});
    }
    idle = start->shared->leave(fd);
  }
  // A burst of parallel scrapes leaves their freed bodies (and TLS buffers) in the allocator's
  // per-thread arenas; once no connection is left, hand that memory back to the system.
  if (idle) malloc_trim(0);
  return nullptr;
}

// 0, or why the connection got no thread (its socket is then closed).
int startConnection(const std::shared_ptr<Shared>& shared, UniqueFd socket,
                    const ThreadAttributes& attributes) {
  const int fd = socket.get();
  if (!shared->enter(fd)) return ECANCELED;
  auto start = std::make_unique<ConnectionStart>(ConnectionStart{shared, std::move(socket)});
  pthread_t thread;
  int error = ::pthread_create(&thread, attributes.get(), &connectionMain, start.get());
  if (error != 0) {
    shared->leave(fd);
    return error;
  }
  start.release();  // the thread owns it now
  return 0;
}

}  // namespace

struct Server::State {
  UniqueFd listener;
  std::string localAddress;  // as bound, e.g. "[::]:9201"
  std::shared_ptr<Shared> shared;
  std::atomic<bool> stopping{false};
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // Open connections keep what they need through the shared state; they end with their clients.
  state_->stopping = true;
  ::shutdown(state_->listener.get(), SHUT_RDWR);
}

Expected<std::unique_ptr<Server>> Server::listen(std::string_view address, RouteTable routes,
                                                 PolicySource policy) {
  const std::string text = address.empty() ? std::string(":80") : std::string(address);
  auto failure = [&](const std::string& what) {
    return Error{ErrorKind::server, "listen tcp " + text + ": " + what};
  };

  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return failure("address " + text + ": missing port in address");
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return failure("address " + text + ": too many colons in address");
  }
  unsigned short port = 0;
  if (!resolvePort(portText, port)) return failure("unknown port " + portText);

  Bound bound;
  if (host.empty()) {
    // Every interface: one dual-stack socket where the host has IPv6, else IPv4 alone.
    sockaddr_storage any{};
    any.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(any).sin6_addr = in6addr_any;
    setPort(any, port);
    bound = bindAndListen(any, sizeof(sockaddr_in6), true);
    if (!bound.socket.valid() && (bound.error == EAFNOSUPPORT || bound.error == EADDRNOTAVAIL)) {
      any = sockaddr_storage{};
      any.ss_family = AF_INET;
      reinterpret_cast<sockaddr_in&>(any).sin_addr.s_addr = htonl(INADDR_ANY);
      setPort(any, port);
      bound = bindAndListen(any, sizeof(sockaddr_in), false);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
      std::string reason = status == EAI_SYSTEM ? systemErrorText(errno) : ::gai_strerror(status);
      if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
      return failure("lookup " + host + ": " + reason);
    }
    // A name that stands for several addresses ("localhost": 127.0.0.1 and ::1) gets one socket;
    // prefer IPv4, which every client of the name can reach.
    const addrinfo* pick = found;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET) {
        pick = entry;
        break;
      }
    }
    sockaddr_storage chosen{};
    std::memcpy(&chosen, pick->ai_addr, pick->ai_addrlen);
    const auto length = static_cast<socklen_t>(pick->ai_addrlen);
    ::freeaddrinfo(found);
    setPort(chosen, port);
    bound = bindAndListen(chosen, length, false);
  }
  if (!bound.socket.valid()) return failure(bound.step + ": " + systemErrorText(bound.error));

  auto state = std::make_unique<State>();
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
  state->localAddress = endpointText(local);
  state->listener = std::move(bound.socket);
  state->shared = std::make_shared<Shared>(std::move(routes), std::move(policy));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

unsigned short Server::port() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

Error Server::serve() {
  const ThreadAttributes attributes;
  Shared& shared = *state_->shared;
  std::chrono::milliseconds delay{0};
  for (;;) {
    const int fd = ::accept4(state_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    std::string failure;
    if (fd >= 0) {
      UniqueFd socket(fd);
      // Answers leave at once: a small one must not wait for the peer's delayed acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      error = startConnection(state_->shared, std::move(socket), attributes);
      if (error == 0) {
        delay = std::chrono::milliseconds{0};
        continue;
      }
      failure = "start connection thread: " + systemErrorText(error);
    } else {
      failure = systemErrorText(error);
    }
    if (state_->stopping || error == ECANCELED) return Error{ErrorKind::server, "http: Server closed"};
    if (fd < 0 && !isTemporaryAcceptError(error)) {
      return Error{ErrorKind::server, "accept tcp " + state_->localAddress + ": accept4: " + failure};
    }
    delay = delay.count() == 0 ? firstAcceptDelay : std::min(delay * 2, maxAcceptDelay);
    log::ProcessLog::instance().writeLine(
        {"http: Accept error: " + failure + "; retrying in " + delayText(delay)});
    std::unique_lock lock(shared.lock);
    shared.changed.wait_for(lock, delay, [&] { return shared.closing; });
  }
}

void Server::close() {
  state_->stopping = true;
  ::shutdown(state_->listener.get(), SHUT_RDWR);
  Shared& shared = *state_->shared;
  std::unique_lock lock(shared.lock);
  shared.closing = true;
  for (int fd : shared.connections) ::shutdown(fd, SHUT_RDWR);
  shared.changed.notify_all();
  shared.changed.wait(lock, [&] { return shared.connections.empty(); });
}

}  // namespace quenlor::http
