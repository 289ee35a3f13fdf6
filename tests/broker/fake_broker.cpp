/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads a
 * request, records it, asks the responder for an answer and writes that back until either side
 * ends the connection. The records, sockets, close counts and current responder are shared under
 * one lock. Blocking reads are ended by shutting their sockets down, which is why closes made here
 * are marked apart from the client's.
 */
#include "fake_broker.hpp"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <istream>

namespace quenlor::broker::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Text of blanks alone gives an empty string, which serve relies on to see the "\r" line that ends
// the headers.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// The comparison is exact and serve stores names in lower case, so `name` must be given in lower
// case.
bool RecordedRequest::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return header.first == name; });
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

FakeBroker::FakeBroker(Responder responder)
    : responder_(std::move(responder)),
      acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 let the system choose, so the real number is read back before the thread starts.
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the flag is set before the waking connection, so the accept loop sees it and
// returns. Once that thread is joined, no socket or thread can be added while the rest are shut
// down and joined.
FakeBroker::~FakeBroker() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ignored;
  tcp::socket waker(context_);
  waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
  acceptor_thread_.join();
  closeConnections();
  for (auto& thread : threads_) thread.join();
}

void FakeBroker::acceptLoop() {
  for (int connection = 1;; ++connection) {
    auto socket = std::make_shared<tcp::socket>(context_);
    boost::system::error_code error;
    acceptor_.accept(*socket, error);
    std::lock_guard guard(lock_);
    if (stopping_ || error) return;
    sockets_.push_back(socket);
    threads_.emplace_back([this, socket, connection] { serve(socket, connection); });
  }
}

void FakeBroker::serve(std::shared_ptr<tcp::socket> socket, int connection) {
  // The buffer outlives each request because read_until may take in bytes beyond the blank line,
  // which belong to the body or the next request.
  asio::streambuf buffer;
  for (;;) {
    boost::system::error_code error;
    asio::read_until(*socket, buffer, "\r\n\r\n", error);
    if (error) {
      if (error == asio::error::eof) noteClientClose(*socket);
      return;
    }
    RecordedRequest request;
    request.connection = connection;
    std::istream in(&buffer);
    std::getline(in, request.requestLine);
    request.requestLine = trim(request.requestLine);
    const auto firstBlank = request.requestLine.find(' ');
    // For "GET /api/queues HTTP/1.1" the blanks are at 3 and 15, so 15 - 3 - 1 = 11 characters are
    // taken from position 4.
    request.target =
        request.requestLine.substr(firstBlank + 1, request.requestLine.rfind(' ') - firstBlank - 1);
    std::size_t contentLength = 0;
    for (std::string line; std::getline(in, line) && trim(line) != "";) {
      const auto colon = line.find(':');
      request.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
      if (request.headers.back().first == "content-length")
        contentLength = std::stoul(request.headers.back().second);
    }
    if (contentLength > 0) {
      // Only what is still lacking is read: with 4 of 10 body bytes buffered, 6 more. Waiting for
      // all 10 would block.
      if (buffer.size() < contentLength)
        asio::read(*socket, buffer, asio::transfer_exactly(contentLength - buffer.size()), error);
      request.body.resize(contentLength);
      in.read(request.body.data(), static_cast<std::streamsize>(contentLength));
    }
    Responder responder;
    {
      std::lock_guard guard(lock_);
      // Recorded before the answer goes out, so a client that has its response finds the request
      // in requests(). The responder is copied here and called without the lock, so it may itself
      // use the broker's methods.
      requests_.push_back(request);
      responder = responder_;
    }
    const CannedResponse response = responder(request);
    if (response.neverRespond) return awaitClientClose(*socket);
    if (response.closeWithoutResponse) {
      socket->shutdown(tcp::socket::shutdown_both, error);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    const std::size_t length =
        response.announcedLength != 0 ? response.announcedLength : response.body.size();
    out += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + response.body;
    asio::write(*socket, asio::buffer(out), error);
    if (!error && response.stallInBody) return awaitClientClose(*socket);
    // An announced length ends the connection even after a good write, so the client sees its body
    // cut short; otherwise the loop goes on to the next request.
    if (error || response.announcedLength != 0) {
      socket->shutdown(tcp::socket::shutdown_both, error);
      return;
    }
  }
}

void FakeBroker::awaitClientClose(tcp::socket& socket) {
  // Whatever the client still sends is read and ignored; the read ends when it closes (or when
  // closeConnections shuts the socket down, which is not the client's close).
  std::array<char, 4096> sink;
  boost::system::error_code error;
  while (!error) socket.read_some(asio::buffer(sink), error);
  if (error == asio::error::eof) noteClientClose(socket);
}

void FakeBroker::noteClientClose(const tcp::socket& socket) {
  std::lock_guard guard(lock_);
  // A shutdown from this side also ends the read with eof, so marked sockets are not counted.
  if (stopping_ || closedByBroker_.count(&socket) != 0) return;
  ++clientCloses_;
  changed_.notify_all();
}

int FakeBroker::clientCloses() const {
  std::lock_guard guard(lock_);
  return clientCloses_;
}

bool FakeBroker::waitForClientCloses(int count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  // The condition is tested before waiting, so closes that came earlier count; false means the
  // limit passed first.
  return changed_.wait_for(guard, limit, [&] { return clientCloses_ >= count; });
}

void FakeBroker::setResponder(Responder responder) {
  std::lock_guard guard(lock_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeBroker::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

int FakeBroker::connections() const {
  std::lock_guard guard(lock_);
  // Sockets stay in the list after they close, so this counts every connection taken in so far,
  // not the open ones.
  return static_cast<int>(sockets_.size());
}

void FakeBroker::closeConnections() {
  std::lock_guard guard(lock_);
  // The serving threads own the reads; shutting the descriptor down ends them.
  for (auto& socket : sockets_) {
    // Marked before the shutdown and under the same lock, so the thread it wakes finds the mark in
    // noteClientClose.
    closedByBroker_.insert(socket.get());
    ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
}

std::string gzip(const std::string& plain) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible output, so a single deflate call can finish; the
  // string is then cut to the bytes written.
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

ClosedPort::ClosedPort() : socket_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

}  // namespace quenlor::broker::testing
