#pragma once
// The blocking stream the request parser reads a connected TCP socket through.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace quenlor::http {

// The text of an errno value in the lower-case form the log lines use.
std::string errorText(int error);

// Beast's SyncReadStream over a blocking descriptor; end of stream is asio's eof, as Beast expects.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    constexpr int maxPieces = 8;
    iovec pieces[maxPieces];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < maxPieces; ++it) {
      boost::asio::mutable_buffer piece(*it);
      if (piece.size() == 0) continue;
      pieces[count++] = iovec{piece.data(), piece.size()};
    }
    ec = {};
    if (count == 0) return 0;
    for (;;) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::recvmsg(fd_, &message, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

}  // namespace quenlor::http
