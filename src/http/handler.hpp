#pragma once
// What a request handler sees: the request head, and a writer for its response.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::http {

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent
  std::string path;    // percent-decoded path of the target
  std::string query;   // raw query, without "?"; empty when none
  bool hasQuery = false;
  unsigned version = 11;  // 10 or 11
  bool secure = false;    // arrived over TLS
  // The header fields as sent, in order (names as spelled by the client).
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, names compared without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
};

// The response under construction. Status 200 is fixed by the first write unless set before it;
// headers set after the first write that reached the wire are ignored. Output is buffered: a
// response that fits the buffer goes out with Content-Length, a longer one in chunks (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0). The server adds no Content-Type: a handler that
// writes a body names its type.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void setStatus(unsigned status) = 0;
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Returns false once the client can no longer be written to; handlers may ignore it.
  virtual bool write(std::string_view bytes) = 0;
  // Runs `then` on the loop, once, as soon as the client closes its side of the connection (or
  // resets it), or the server ends the connection (closing, say), while an asynchronous handler is
  // still at work; never after that handler has said it is done. Bytes the client pipelined stay
  // where they are. A half-close counts as gone.
  virtual void whenClientGone(std::function<void()> then) = 0;
  // Nobody is waiting for this response: nothing is sent, and the connection ends when the handler
  // returns.
  virtual void abandon() = 0;
  // Runs `next` once what was written so far has gone to the client (or failed to): at once, on
  // this stack, when the socket took it all, nothing waits or the writer cannot tell. A handler
  // that responds asynchronously writes a long response in parts this way, so the loop holds one part at a
  // time and the client's pace sets the writer's.
  virtual void afterSent(std::function<void()> next) { next(); }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Told by an asynchronous handler, on the loop, once its response is written (or abandoned).
using ResponseDone = std::function<void()>;

// A handler that waits without blocking: it starts its work on the event loop of `loop` and calls
// `done` there when its response is written, perhaps before it returns. The writer and the request
// stay valid until then, and not after: `done` is the handler's last step, after which the
// connection sends the response and goes on, from the loop. The writer is used on the loop only.
using AsyncHandler = std::function<void(ResponseWriter&, const Request&,
                                        const boost::asio::any_io_executor& loop, ResponseDone done)>;

}  // namespace quenlor::http
