#pragma once
// A fake management API on loopback for the broker tests: HTTP/1.1 with keep-alive, one thread per
// connection, recording every request and the connection it came on.

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quenlor::broker::testing {

struct RecordedRequest {
  std::string requestLine;  // "GET /api/queues?page=1&name=x HTTP/1.1"
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on

  bool has(std::string_view name) const;
  std::string header(std::string_view name) const;  // empty when absent
};

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce this many body bytes but send only `body`, then close: a body cut short.
  std::size_t announcedLength = 0;
  bool closeWithoutResponse = false;
  // Send nothing, or the head and `body` only (with a larger announcedLength), then wait until the
  // client closes the connection.
  bool neverRespond = false;
  bool stallInBody = false;
};

class FakeBroker {
 public:
  using Responder = std::function<CannedResponse(const RecordedRequest&)>;

  explicit FakeBroker(Responder responder);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // Replaces how the broker responds from the next request on.
  void setResponder(Responder responder);

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  int connections() const;
  // Connections the client closed (not the broker), and a wait of at most `limit` for `count` of them.
  int clientCloses() const;
  bool waitForClientCloses(int count, std::chrono::milliseconds limit) const;
  // Closes the broker's side of every open connection, as a broker does with idle ones.
  void closeConnections();

 private:
  void acceptLoop();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket, int connection);
  void awaitClientClose(boost::asio::ip::tcp::socket& socket);
  void noteClientClose(const boost::asio::ip::tcp::socket& socket);

  Responder responder_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int clientCloses_ = 0;
  std::set<const boost::asio::ip::tcp::socket*> closedByBroker_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

// `plain` as one gzip member, as a broker sends a compressed response.
std::string gzip(const std::string& plain);

// A port on loopback where nothing listens, for as long as this lives: a socket bound there without
// listening, so connections to it are refused and no other test's server can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  unsigned short port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quenlor::broker::testing
