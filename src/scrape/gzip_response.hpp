#pragma once
// A gzip-compressed response for a client that accepts one: whether the request allows gzip, and a
// writer that compresses what a handler writes on its way to the client's writer.

#include <zlib.h>

#include <functional>
#include <memory>
#include <string_view>

#include "http/handler.hpp"

namespace quenlor::scrape {

// Whether the request's Accept-Encoding fields allow gzip: named with a non-zero q-value, or
// covered by "*" when gzip itself is not named. No field, or a gzip or "*" with q=0, refuses it.
bool acceptsGzip(const http::Request& request);

// Writes a gzip stream to `out` as the handler writes: compressed output goes on as zlib gives it,
// so a response is never held whole. The first write sets Content-Encoding and Vary; finish() must
// come after the last write.
class GzipResponse final : public http::ResponseWriter {
 public:
  explicit GzipResponse(http::ResponseWriter& out);
  ~GzipResponse() override;
  GzipResponse(const GzipResponse&) = delete;
  GzipResponse& operator=(const GzipResponse&) = delete;

  void setStatus(unsigned status) override { out_->setStatus(status); }
  void setHeader(std::string_view name, std::string_view value) override { out_->setHeader(name, value); }
  bool write(std::string_view bytes) override;
  void whenClientGone(std::function<void()> then) override { out_->whenClientGone(std::move(then)); }
  void abandon() override { out_->abandon(); }
  void afterSent(std::function<void()> next) override { out_->afterSent(std::move(next)); }

  // Ends the gzip stream (also when nothing was written) and hands on what zlib still holds.
  bool finish();

 private:
  bool start();
  bool deflateInto(int flush);

  http::ResponseWriter* out_;
  z_stream stream_{};
  bool ready_ = false;    // deflateInit2 succeeded
  bool started_ = false;  // the headers are set
  bool finished_ = false;
  std::unique_ptr<char[]> output_;
};

}  // namespace quenlor::scrape
