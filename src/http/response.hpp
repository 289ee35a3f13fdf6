#pragma once
// The response to one request on a connection: status, headers, buffered body and its framing.

#include <sys/uio.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/listener_policy.hpp"

namespace quenlor::http {

// Where a response's bytes go, and how the handler learns that its client left.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Every byte of the pieces, or false; the pieces may be advanced past what was sent.
  virtual bool send(iovec* pieces, int count) = 0;
  // See ResponseWriter::whenClientGone.
  virtual void whenClientGone(std::function<void()> then) = 0;
  // Runs `next` once the pieces sent so far are on their way, telling whether they went (see
  // ResponseWriter::afterSent).
  virtual void afterSent(std::function<void(bool sent)> next) { next(true); }
};

// Output a handler may produce before the response starts on the wire. Anything that fits goes out
// with Content-Length once the handler returns.
inline constexpr std::size_t responseBufferSize = 4096;

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when);

// The Date text for the current second, remade only when the second changes.
class DateCache {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  std::string text_;
};

struct ResponseContext {
  unsigned version = 11;  // of the request: 10 or 11
  bool head = false;
  bool keepAlive = true;  // what the request asked for
};

class ConnectionResponse final : public ResponseWriter {
 public:
  explicit ConnectionResponse(ResponseSink& sink);

  // Starts the response to the next request; buffers keep their capacity from the last one. The
  // extra headers go out with it unless the handler sets one of the same name.
  void begin(const ResponseContext& context, const HeaderFields* extraHeaders = nullptr);
  // Ends the connection after this response, whatever the request asked.
  void closeAfter() { context_.keepAlive = false; }

  void setStatus(unsigned status) override;
  void setHeader(std::string_view name, std::string_view value) override;
  bool write(std::string_view bytes) override;
  void whenClientGone(std::function<void()> then) override { sink_.whenClientGone(std::move(then)); }
  void abandon() override;
  // What fits the buffer waits there; only what was handed to the sink is waited for.
  void afterSent(std::function<void()> next) override;

  // Sends what is still buffered and ends the body; true when the connection may carry another
  // request.
  bool finish();

  bool abandoned() const { return abandoned_; }
  // Part of the response is on the wire.
  bool started() const { return headSent_; }

 private:
  enum class Framing { buffered, chunked, untilClose, headOnly };

  bool bodyAllowed() const;
  void buildHead(bool lengthKnown, std::size_t length);
  bool send(std::string_view first, std::string_view second, bool chunk, std::string_view trailer = {});

  ResponseSink& sink_;
  ResponseContext context_;
  unsigned status_ = 0;  // 0 until set or fixed by the first write
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t headerCount_ = 0;  // entries of headers_ in use; the rest keep their storage
  bool hasDate_ = false;
  bool headSent_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  bool written_ = false;  // the status is fixed once the handler writes
  Framing framing_ = Framing::buffered;
  std::string body_;
  std::string head_;
  DateCache date_;
};

}  // namespace quenlor::http
