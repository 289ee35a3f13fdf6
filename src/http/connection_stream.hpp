#pragma once
// One connection's bytes, plain TCP or TLS: the request parser reads through it and the answer is
// written through it, so nothing else does I/O on the socket and no handler knows which it is.

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "unique_fd.hpp"

namespace boost::asio {
class io_context;
}
namespace boost::asio::ssl {
class context;
}

namespace quenlor::http {

class ConnectionStream {
 public:
  // Plain until startTls succeeds.
  explicit ConnectionStream(UniqueFd socket);
  ~ConnectionStream();
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  int fd() const { return socket_.get(); }
  bool secure() const { return tls_ != nullptr; }

  // The first byte the client sent, left in place; -1 when it closed or failed before sending one.
  int peekFirstByte();

  // The server's side of a TLS handshake; from then on every read and write is encrypted. The
  // error's message is the process-log line ("http: TLS handshake error from ADDR: REASON").
  // `io` only lends the TLS stream an executor: its synchronous use never runs it.
  [[nodiscard]] std::optional<Error> startTls(std::shared_ptr<boost::asio::ssl::context> context,
                                              boost::asio::io_context& io);

  // Beast's SyncReadStream: blocking; the peer's end of stream is asio's eof.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer piece(*it);
      if (piece.size() != 0) return readSome(piece.data(), piece.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Every byte of the pieces, or false; the pieces may be advanced past what was sent.
  bool writeAll(iovec* pieces, int count);
  bool writeAll(std::string_view bytes);

  // Whether the peer has closed or half-closed its side, or reset it; never reads, so bytes it
  // pipelined stay where they are.
  bool peerGone() const;

  // Our side ends: a TLS close_notify while the session is sound (never waiting for the peer's),
  // then a FIN; what the peer already sent is taken in so the close does not become a reset that
  // destroys the answer still in flight. The descriptor closes with the stream.
  void closeGently();
  // The connection ends in a reset when the descriptor closes, with no close_notify: a peer
  // reading a body delimited by the close must not take a cut one for whole.
  void closeWithReset();

 private:
  std::size_t readSome(void* data, std::size_t size, boost::system::error_code& ec);

  struct Tls;
  UniqueFd socket_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace quenlor::http
