#pragma once
// Inflates a gzip body as its pieces arrive, handing the output on in small pieces, and checks
// every member's trailer: a large body is never held whole, and a damaged one never passes.

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "broker/body_sink.hpp"

namespace quenlor::broker {

class GzipStream {
 public:
  // The largest piece handed on at once.
  static constexpr std::size_t pieceSize = 32 * 1024;

  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Inflates `piece` into `out`; members that follow one another are one stream. The bytes handed
  // on, or the cause when the data is not gzip or is damaged ("gzip: invalid checksum").
  [[nodiscard]] Expected<std::size_t> feed(std::string_view piece, BodySink& out);
  // The body ended: a member cut before its trailer is "unexpected EOF". The bytes handed on in all.
  [[nodiscard]] Expected<std::size_t> finish();

 private:
  z_stream stream_{};
  gz_header header_{};
  bool ready_ = false;     // inflateInit2 succeeded
  bool inMember_ = false;  // a member has begun and not yet ended
  std::size_t total_ = 0;
  std::unique_ptr<char[]> output_;
};

}  // namespace quenlor::broker
