#pragma once
// Beast's HTTP/1 parser filling the request head a handler sees: method, target, version and the
// header fields in the order and spelling they were sent. Bodies mean nothing to this service:
// they are read to keep the stream in step, then dropped. Framing that two readers could take two
// ways (two Hosts, a transfer coding that does not end in chunked) is refused, not guessed at.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/handler.hpp"

namespace quenlor::http {

// One field line (name and value) beyond this is refused like a head too large.
inline constexpr std::size_t maxFieldLineBytes = 64 << 10;
// More field lines than this are refused like a head too large: each becomes a pair of strings, so
// a head of tiny lines would cost many times its size.
inline constexpr std::size_t maxFieldCount = 256;
// A request body beyond this is refused (413) rather than read.
inline constexpr std::uint64_t maxBodyBytes = 64 << 10;

// One request per parser. The Request's strings keep their storage from the last request.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  boost::beast::http::verb method() const { return method_; }
  bool hasHost() const { return hasHost_; }
  bool expectsContinue() const { return expectsContinue_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return discard(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return discard(body, ec);
  }
  // Bodies are thrown away as they come, up to maxBodyBytes in all.
  std::size_t discard(string_view body, error_code& ec) {
    bodyBytes_ += body.size();
    ec = bodyBytes_ > maxBodyBytes ? error_code(boost::beast::http::error::body_limit) : error_code();
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Request& request_;
  std::size_t fieldCount_ = 0;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  bool hasHost_ = false;
  bool expectsContinue_ = false;
  std::uint64_t bodyBytes_ = 0;
  bool transferCoded_ = false;
  std::size_t chunkedCodings_ = 0;  // how often "chunked" was named
  bool chunkedLast_ = false;        // the last coding named so far is chunked
};

// Whether a parse failed on the request's own bytes (rather than on the stream ending).
bool isHttpError(const boost::beast::error_code& ec);

// Feeds what the buffer holds to the parser until it wants more bytes, finishes `done`, or fails.
// need_more is not an error here.
boost::beast::error_code feed(RequestParser& parser, boost::beast::flat_buffer& buffer,
                              bool (RequestParser::*done)() const);

// The response to a head that could not be read.
struct HeadRefusal {
  unsigned status;
  std::string_view body;
};
// 431 for a head too large, 505 for a well-formed request line with a version we do not speak,
// 400 for any other malformed head; nothing when the client just went away.
std::optional<HeadRefusal> headRefusal(const boost::beast::error_code& ec,
                                       const boost::beast::flat_buffer& buffer);

// Whether unparsed body bytes begin with the last chunk's line ("0", extensions, CRLF): what follows
// it is the trailer, which the parser takes only once it has all of it.
bool startsWithLastChunk(const boost::beast::flat_buffer& buffer);

}  // namespace quenlor::http
