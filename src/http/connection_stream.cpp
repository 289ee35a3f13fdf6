/*
 * Makes non-blocking socket calls around the stream's asynchronous reads and writes, from peeking
 * at the first byte to the ways a connection ends.
 */
#include "http/connection_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quenlor::http {

int ConnectionStream::peekFirstByte() {
  unsigned char first = 0;
  for (;;) {
    const ssize_t n = ::recv(fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) return first;
    if (n < 0 && errno == EINTR) continue;
    // A close (0) and EAGAIN both give -1, so call this once the socket is readable.
    return -1;
  }
}

void ConnectionStream::beginTls(std::shared_ptr<boost::asio::ssl::context> context) {
  tls_ = std::make_unique<Tls>(socket_, std::move(context));
}

std::size_t ConnectionStream::writeNow(boost::asio::const_buffer bytes) {
  // Raw bytes between TLS records would corrupt the session.
  if (tls_) return 0;
  for (;;) {
    const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool ConnectionStream::clientGone() {
  pollfd watch{fd(), POLLRDHUP, 0};
  // POLLHUP and POLLERR are reported without being asked for.
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ConnectionStream::finishClose() {
  const int descriptor = fd();
  ::shutdown(descriptor, SHUT_WR);
  char scratch[4096];
  // At most 16 * 4096 = 65536 bytes, so a peer that keeps sending cannot hold the loop.
  for (int round = 0; round < 16; ++round) {
    if (::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
}

void ConnectionStream::closeWithReset() {
  markBroken();
  // On, with zero seconds: the close drops unsent data and sends a reset.
  const linger now{1, 0};
  ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void ConnectionStream::abort() {
  markBroken();
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

}  // namespace quenlor::http
