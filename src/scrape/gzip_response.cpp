#include "scrape/gzip_response.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/ascii_case.hpp"
#include "base/trim_space.hpp"

namespace quenlor::scrape {

namespace {

// Compressed bytes handed on at once; the server buffers and frames them.
constexpr std::size_t outputSize = 16 * 1024;

// A q-value above zero; one that does not read as a number counts as zero, since the plain
// response is always acceptable.
bool weightAboveZero(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t semicolon = std::min(parameters.find(';'), parameters.size());
    const std::string_view parameter = trimBlanks(parameters.substr(0, semicolon));
    parameters.remove_prefix(std::min(semicolon + 1, parameters.size()));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !equalsNoCase(trimBlanks(parameter.substr(0, equals)), "q"))
      continue;
    const std::string_view value = trimBlanks(parameter.substr(equals + 1));
    double weight = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), weight);
    if (error != std::errc{} || end != value.data() + value.size()) return false;
    return weight > 0;
  }
  return true;
}

}  // namespace

bool acceptsGzip(const http::Request& request) {
  std::optional<bool> gzip;
  std::optional<bool> anything;
  for (const auto& [name, value] : request.headers) {
    if (!equalsNoCase(name, "Accept-Encoding")) continue;
    std::string_view codings = value;
    while (!codings.empty()) {
      const std::size_t comma = std::min(codings.find(','), codings.size());
      const std::string_view element = codings.substr(0, comma);
      codings.remove_prefix(std::min(comma + 1, codings.size()));
      const std::size_t semicolon = std::min(element.find(';'), element.size());
      const std::string_view coding = trimBlanks(element.substr(0, semicolon));
      const bool allowed = weightAboveZero(element.substr(std::min(semicolon + 1, element.size())));
      if (equalsNoCase(coding, "gzip") || equalsNoCase(coding, "x-gzip")) {
        gzip = gzip.value_or(false) || allowed;
      } else if (coding == "*") {
        anything = anything.value_or(false) || allowed;
      }
    }
  }
  // A coding named for itself outranks "*".
  return gzip ? *gzip : anything.value_or(false);
}

GzipResponse::GzipResponse(http::ResponseWriter& out) : out_(&out), output_(new char[outputSize]) {
  // Level 1 and a 4 KiB window: metric lines repeat within a few hundred bytes, so the response is 3 %
  // larger than with zlib's defaults, but the 32 KiB state costs next to nothing to set up for each
  // response, where the default 256 KiB one cost more than compressing 1,500 lines. Window bits + 16
  // ask for the gzip wrapper.
  constexpr int windowBits = 12;
  constexpr int memoryLevel = 5;
  ready_ = deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, windowBits + 16, memoryLevel,
                        Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipResponse::~GzipResponse() {
  if (ready_) deflateEnd(&stream_);
}

bool GzipResponse::start() {
  if (!started_) {
    started_ = true;
    out_->setHeader("Content-Encoding", "gzip");
    out_->setHeader("Vary", "Accept-Encoding");
  }
  return ready_ && !finished_;
}

bool GzipResponse::deflateInto(int flush) {
  do {
    stream_.next_out = reinterpret_cast<Bytef*>(output_.get());
    stream_.avail_out = static_cast<uInt>(outputSize);
    const int result = deflate(&stream_, flush);
    if (result == Z_STREAM_ERROR) return false;
    const std::size_t produced = outputSize - stream_.avail_out;
    if (produced > 0 && !out_->write(std::string_view(output_.get(), produced))) return false;
  } while (stream_.avail_out == 0);
  return true;
}

bool GzipResponse::write(std::string_view bytes) {
  if (!start()) return false;
  if (bytes.empty()) return true;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream_.avail_in = static_cast<uInt>(bytes.size());
  const bool written = deflateInto(Z_NO_FLUSH);
  stream_.avail_in = 0;
  return written;
}

bool GzipResponse::finish() {
  if (!start()) return false;
  finished_ = true;
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return deflateInto(Z_FINISH);
}

}  // namespace quenlor::scrape
