#pragma once
// What a fetch hands its caller while it runs: the response's body as it arrives.

#include <string_view>

#include "base/error.hpp"

namespace quenlor::broker {

// Takes the body of a final 2xx response piece by piece as it arrives, gzip already inflated. The
// body of a redirect or of any other response never reaches it. A refusal (a bound passed) stops the
// fetch with that error.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Expected<void> consume(std::string_view piece) = 0;
};

}  // namespace quenlor::broker
