#pragma once
// A raw HTTP/1.1 client for the server's tests (plain or TLS through OpenSSL, every read bounded),
// the responses it reads, and TLS contexts for throwaway identities.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "support/pki.hpp"

namespace quenlor::http::testing {

inline const std::string welcomeBody =
    "Welcome to Quenlor RabbitMQ exporter version:  1.0\n"
    "The metrics are available here: /metrics \n";

struct Response {
  std::string wire;  // everything received for this response, Date replaced by "<date>"
  std::string date;
  std::string body;  // after removing any chunk framing
  bool ok = false;
};

class Client {
 public:
  explicit Client(unsigned short port, int family = AF_INET) : Client(family) { connect(port); }

  // From a loopback address of its own (127.0.0.2, say): the server counts each address's
  // connections apart.
  Client(unsigned short port, const char* from) : Client(AF_INET) {
    if (bindTo(from)) connect(port);
  }

  // Before connect: the loopback address (IPv4) the connection comes from.
  bool bindTo(const char* from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  }
  // Before connect: a small window, so a response this client does not read soon fills it.
  void setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  // Each read of the socket waits this long first: a client that takes its responses slowly.
  void paceReads(std::chrono::milliseconds pause) { pause_ = pause; }

  // A socket made now and connected later.
  explicit Client(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A bound on every read: a fault shows as a failed test, never as a hang.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  void connect(unsigned short port) {
    if (family_ == AF_INET6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(port);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (tls_ != nullptr) SSL_free(tls_);
    ::close(fd_);
  }

  bool connected() const { return connected_; }

  // The client's side of a TLS handshake; every later send and read is encrypted.
  bool startTls(SSL_CTX* context) {
    tls_ = SSL_new(context);
    SSL_set_fd(tls_, fd_);
    return SSL_connect(tls_) == 1;
  }
  // The common name of the certificate the server showed.
  std::string peerName() const { return quenlor::testing::commonNameOf(SSL_get0_peer_certificate(tls_)); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = tls_ != nullptr ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                                        : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One response, framed as its head says; a HEAD response has no body whatever the head says.
  Response read(bool head = false) {
    Response response;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return response;
    }
    std::string headText = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    static const std::regex dateLine("\r\nDate: ([^\r]*)\r\n");
    std::smatch match;
    if (std::regex_search(headText, match, dateLine)) response.date = match[1];
    response.wire = std::regex_replace(headText, dateLine, "\r\nDate: <date>\r\n");
    const bool bodyless =
        head || headText.starts_with("HTTP/1.1 204") || headText.starts_with("HTTP/1.1 304");
    std::smatch length;
    if (bodyless) {
    } else if (std::regex_search(headText, length, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) {
      const std::size_t size = std::stoul(length[1]);
      while (pending_.size() < size) {
        if (!fill()) return response;
      }
      response.body = pending_.substr(0, size);
      response.wire += response.body;
      pending_.erase(0, size);
    } else if (headText.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        std::size_t lineEnd;
        while ((lineEnd = pending_.find("\r\n")) == std::string::npos) {
          if (!fill()) return response;
        }
        const std::size_t size = std::stoul(pending_.substr(0, lineEnd), nullptr, 16);
        while (pending_.size() < lineEnd + 2 + size + 2) {
          if (!fill()) return response;
        }
        response.body += pending_.substr(lineEnd + 2, size);
        response.wire += pending_.substr(0, lineEnd + 2 + size + 2);
        pending_.erase(0, lineEnd + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      response.body = pending_;
      response.wire += pending_;
      pending_.clear();
    }
    response.ok = true;
    return response;
  }

  // True when the server ended the connection (a close or a reset) and sent nothing more; false
  // when it sent something, or nothing came within the read bound.
  bool endedByServer() {
    if (!pending_.empty()) return false;
    char scratch[4096];
    const ssize_t n =
        tls_ != nullptr ? SSL_read(tls_, scratch, sizeof scratch) : ::recv(fd_, scratch, sizeof scratch, 0);
    if (n > 0) pending_.append(scratch, static_cast<std::size_t>(n));
    if (tls_ != nullptr)
      return n <= 0 && SSL_get_error(tls_, static_cast<int>(n)) != SSL_ERROR_WANT_READ && errno != EAGAIN;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // True while the connection is open and has nothing to read: asks without waiting.
  bool openAndQuiet() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // True when the server has ended the connection and sent nothing more.
  bool closedByServer() { return pending_.empty() && !fill() && pending_.empty(); }

 private:
  bool fill() {
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    char scratch[65536];
    const ssize_t n =
        tls_ != nullptr ? SSL_read(tls_, scratch, sizeof scratch) : ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
    pending_.append(scratch, static_cast<std::size_t>(n));
    return true;
  }

  int family_;
  int fd_;
  bool connected_ = false;
  SSL* tls_ = nullptr;
  std::string pending_;
  std::chrono::milliseconds pause_{0};
};

inline std::string head(std::string_view method, std::string_view target, std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra) + "\r\n";
}

inline const std::string welcomeWire =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
    "93\r\n\r\n" +
    welcomeBody;

using quenlor::testing::Identity;
using quenlor::testing::newIdentity;

inline std::shared_ptr<boost::asio::ssl::context> serverContext(const Identity& identity,
                                                                const Identity* requiredClient = nullptr) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->use_certificate(boost::asio::buffer(identity.certPem), boost::asio::ssl::context::pem);
  context->use_private_key(boost::asio::buffer(identity.keyPem), boost::asio::ssl::context::pem);
  if (requiredClient != nullptr) {
    context->add_certificate_authority(boost::asio::buffer(requiredClient->certPem));
    context->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

using ClientContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A client that trusts exactly the given certificates.
inline ClientContext clientContext(std::initializer_list<const Identity*> trusted) {
  ClientContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  for (const Identity* identity : trusted) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()),
                        quenlor::testing::certificateOf(identity->certPem).get());
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

}  // namespace quenlor::http::testing
