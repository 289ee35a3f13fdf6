#pragma once
// One connection's bytes, plain TCP or TLS, on the event loop: the connection reads its requests
// and writes its responses through this and nothing else, so no handler knows which it is.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace quenlor::http {

using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// The socket as the TLS stream's next layer. Once told to stop waiting, reads end at once as if
// the peer had closed: our close_notify goes out without waiting for the peer's answer to it.
class TlsTransport {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TlsTransport(tcp::socket& socket) : socket_(&socket) {}

  executor_type get_executor() noexcept { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

  void stopWaiting() { stopWaiting_ = true; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (stopWaiting_) {
      boost::asio::post(socket_->get_executor(),
                        boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                         ErrorCode(boost::asio::error::eof), std::size_t{0}));
      return;
    }
    socket_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    socket_->async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket* socket_;
  bool stopWaiting_ = false;
};

class ConnectionStream {
 public:
  explicit ConnectionStream(tcp::socket socket) : socket_(std::move(socket)) {}
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  tcp::socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }
  bool secure() const { return tls_ != nullptr; }

  // The first byte the client sent, left in place, once the socket is readable; -1 when it closed
  // or failed before sending one.
  int peekFirstByte();

  // From now on every read and write is encrypted; the handshake is the caller's next step.
  void beginTls(std::shared_ptr<boost::asio::ssl::context> context);

  // Each operation below takes any completion token (the connection awaits them).
  template <class Token>
  auto asyncHandshake(Token&& token) {
    return tls_->stream.async_handshake(boost::asio::ssl::stream_base::server, std::forward<Token>(token));
  }

  template <class Token>
  auto asyncReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
    if (tls_) return tls_->stream.async_read_some(buffer, std::forward<Token>(token));
    return socket_.async_read_some(buffer, std::forward<Token>(token));
  }

  // Every byte of `bytes`, which must live until the operation ends. Over TLS one response's pieces
  // go as one record, as they go in one send over plain TCP.
  template <class ConstBuffers, class Token>
  auto asyncWrite(const ConstBuffers& bytes, Token&& token) {
    if (tls_) {
      tls_->gathered.clear();
      for (auto it = boost::asio::buffer_sequence_begin(bytes); it != boost::asio::buffer_sequence_end(bytes);
           ++it) {
        boost::asio::const_buffer piece(*it);
        tls_->gathered.append(static_cast<const char*>(piece.data()), piece.size());
      }
      return boost::asio::async_write(tls_->stream, boost::asio::buffer(tls_->gathered),
                                      std::forward<Token>(token));
    }
    return boost::asio::async_write(socket_, bytes, std::forward<Token>(token));
  }

  // What of `bytes` the socket takes at once without waiting: plain TCP only (0 over TLS, whose
  // records go through asyncWrite), and 0 when it takes nothing or fails (asyncWrite meets the
  // failure again and reports it).
  std::size_t writeNow(boost::asio::const_buffer bytes);

  // Whether the peer has closed or half-closed its side, or reset it; never reads, so bytes it
  // pipelined stay where they are. Safe from any thread while the stream lives.
  bool clientGone();

  // A TLS session still sound owes its peer a close_notify.
  bool closeNotifyDue() const { return tls_ && tls_->sound; }
  // Our close_notify, once, never waiting for the peer's.
  template <class Token>
  auto asyncCloseNotify(Token&& token) {
    tls_->sound = false;
    tls_->stream.next_layer().stopWaiting();
    return tls_->stream.async_shutdown(std::forward<Token>(token));
  }
  // After the close_notify (if one was due): our FIN; what the peer already sent is taken in so the close
  // does not become a reset that destroys the response still in flight. The descriptor closes with the
  // stream.
  void finishClose();
  // The connection ends in a reset when the descriptor closes, with no close_notify: a peer reading
  // a body delimited by the close must not take a cut one for whole.
  void closeWithReset();
  // Ends every wait on the socket at once (a deadline, an eviction, the server closing); the
  // descriptor stays open, so a handler still looking at it meets a shut socket, never another one.
  void abort();
  // A read or write failed: no close_notify can follow.
  void markBroken() {
    if (tls_) tls_->sound = false;
  }

 private:
  struct Tls {
    Tls(tcp::socket& socket, std::shared_ptr<boost::asio::ssl::context> tlsContext)
        : context(std::move(tlsContext)), stream(TlsTransport(socket), *context) {}
    std::shared_ptr<boost::asio::ssl::context> context;
    boost::asio::ssl::stream<TlsTransport> stream;
    bool sound = true;  // no fatal error so far: a close_notify may still be sent
    std::string gathered;
  };

  tcp::socket socket_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace quenlor::http
