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

  // Inflates `piece` into `out`; members that follow one another are one stream. Stops once about
  // `budget` bytes were handed on (a 16 KiB piece may inflate to megabytes), else when the piece is
  // used up. The bytes of `piece` taken, or the cause when the data is not gzip or is damaged
  // ("gzip: invalid checksum"), inflates beyond its bound, or `out` refuses a piece.
  [[nodiscard]] Expected<std::size_t> feed(std::string_view piece, BodySink& out,
                                           std::size_t budget = static_cast<std::size_t>(-1));
  // Inflate holds output it has not handed on yet: feed again, even with nothing new.
  bool holdsOutput() const { return holdsOutput_ && inMember_; }
  // The body ended: a member cut before its trailer is "unexpected EOF". The bytes handed on in all.
  [[nodiscard]] Expected<std::size_t> finish();

  // What a body may inflate to: this many times its compressed size, plus the second figure.
  static constexpr std::size_t maxRatio = 1000;
  static constexpr std::size_t maxAbove = std::size_t{64} << 20;

 private:
  z_stream stream_{};
  gz_header header_{};
  bool ready_ = false;          // inflateInit2 succeeded
  bool inMember_ = false;       // a member has begun and not yet ended
  bool holdsOutput_ = false;    // the last inflate filled the output buffer
  std::size_t total_ = 0;       // handed on
  std::size_t compressed_ = 0;  // taken in
  std::unique_ptr<char[]> output_;
};

}  // namespace quenlor::broker
