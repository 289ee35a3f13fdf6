#pragma once
// What a fetch hands its caller while it runs: the answer's body as it arrives, and the question
// whether anyone still waits for it.

#include <functional>
#include <string_view>

namespace quenlor::broker {

// Takes the body of a final 2xx answer piece by piece as it arrives, gzip already inflated. The
// body of a redirect or of any other answer never reaches it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void consume(std::string_view piece) = 0;
};

// Asked while a fetch waits for or reads the broker's answer (at least about once a second, and
// not much more often than every few milliseconds); true stops the fetch at once.
using CancelCheck = std::function<bool()>;

}  // namespace quenlor::broker
