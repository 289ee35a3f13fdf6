#include "http/connection_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "http/socket.hpp"
#include "write_all.hpp"

namespace quenlor::http {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A write gathered for TLS keeps its storage up to this size for the next answer.
constexpr std::size_t keptGatherSize = 64 << 10;

std::size_t receive(int fd, void* data, std::size_t size, int flags, error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, flags);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

// The socket as asio's TLS stream wants its next layer: blocking reads and writes on the
// descriptor. The executor serves only the TLS stream's timers, which synchronous use never arms.
class SocketLayer {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = SocketLayer;

  SocketLayer(int fd, executor_type executor) : fd_(fd), executor_(std::move(executor)) {}

  executor_type get_executor() noexcept { return executor_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // Reads stop blocking: a close_notify is sent without waiting for the peer's answer to it.
  void stopWaiting() { readFlags_ = MSG_DONTWAIT; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer piece(*it);
      if (piece.size() != 0) return receive(fd_, piece.data(), piece.size(), readFlags_, ec);
    }
    ec = {};
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

 private:
  int fd_;
  executor_type executor_;
  int readFlags_ = 0;
};

}  // namespace

struct ConnectionStream::Tls {
  Tls(int fd, std::shared_ptr<asio::ssl::context> tlsContext, asio::io_context& io)
      : context(std::move(tlsContext)), stream(SocketLayer(fd, io.get_executor()), *context) {}

  std::shared_ptr<asio::ssl::context> context;
  asio::ssl::stream<SocketLayer> stream;
  // No fatal error so far: a close_notify may still be sent.
  bool sound = true;
  // The pieces of one answer made one record, as the plain path makes them one send.
  std::string gathered;
};

ConnectionStream::ConnectionStream(UniqueFd socket) : socket_(std::move(socket)) {}

ConnectionStream::~ConnectionStream() = default;

int ConnectionStream::peekFirstByte() {
  unsigned char first = 0;
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), &first, 1, MSG_PEEK);
    if (n == 1) return first;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

std::optional<Error> ConnectionStream::startTls(std::shared_ptr<asio::ssl::context> context,
                                                asio::io_context& io) {
  // Taken now: a peer that resets the handshake leaves no address to ask for afterwards.
  const std::string peer = peerText(socket_.get());
  auto failed = [&](const std::string& reason) {
    return Error{ErrorKind::server, "http: TLS handshake error from " + peer + ": " + reason};
  };
  std::unique_ptr<Tls> tls;
  try {
    tls = std::make_unique<Tls>(socket_.get(), std::move(context), io);
  } catch (const std::exception& failure) {
    return failed(failure.what());
  }
  error_code ec;
  tls->stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return failed(ec.message());
  tls_ = std::move(tls);
  return std::nullopt;
}

std::size_t ConnectionStream::readSome(void* data, std::size_t size, error_code& ec) {
  if (!tls_) return receive(socket_.get(), data, size, 0, ec);
  const std::size_t n = tls_->stream.read_some(asio::buffer(data, size), ec);
  // eof here is the peer's close_notify: the session ended soundly.
  if (ec && ec != asio::error::eof) tls_->sound = false;
  return n;
}

bool ConnectionStream::writeAll(iovec* pieces, int count) {
  if (!tls_) return sendAll(socket_.get(), pieces, count);
  if (!tls_->sound) return false;
  asio::const_buffer bytes;
  if (count == 1) {
    bytes = asio::const_buffer(pieces[0].iov_base, pieces[0].iov_len);
  } else {
    tls_->gathered.clear();
    for (int i = 0; i < count; ++i)
      tls_->gathered.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    bytes = asio::buffer(tls_->gathered);
  }
  error_code ec;
  asio::write(tls_->stream, bytes, ec);
  if (tls_->gathered.capacity() > keptGatherSize) std::string().swap(tls_->gathered);
  if (ec) tls_->sound = false;
  return !ec;
}

bool ConnectionStream::writeAll(std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return writeAll(&piece, 1);
}

bool ConnectionStream::peerGone() const {
  pollfd watch{socket_.get(), POLLRDHUP, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ConnectionStream::closeGently() {
  if (tls_ && tls_->sound) {
    tls_->stream.next_layer().stopWaiting();
    error_code ignored;
    tls_->stream.shutdown(ignored);
    tls_->sound = false;
  }
  const int fd = socket_.get();
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  for (int round = 0; round < 16; ++round) {
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
}

void ConnectionStream::closeWithReset() {
  if (tls_) tls_->sound = false;
  const linger now{1, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace quenlor::http
