#include "http/request_parser.hpp"

#include <ostream>  // Boost 1.81's string_view header uses std::ostream without including it

#include <array>
#include <boost/beast/http/error.hpp>

#include "base/ascii_case.hpp"
#include "base/trim_space.hpp"

namespace quenlor::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The bytes a Host value may hold: a host name, an IPv4 or bracketed IPv6 address, an optional
// port. A table, as every request's Host passes through here.
constexpr std::array<bool, 256> hostBytes = [] {
  std::array<bool, 256> allowed{};
  for (int c = 'a'; c <= 'z'; ++c) allowed[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) allowed[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) allowed[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=%:[]")) allowed[static_cast<unsigned char>(c)] = true;
  return allowed;
}();

bool validHost(std::string_view value) {
  for (const char c : value) {
    if (!hostBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Beast says bad_version both for a version it does not speak and for a request line that does
// not end in CRLF; only a well-formed line asks for a version we lack.
HeadRefusal badVersionRefusal(std::string_view received) {
  const HeadRefusal malformed{400, "400 Bad Request\n"};
  const std::size_t end = received.find_first_of("\r\n");
  if (end == std::string_view::npos || received.substr(end, 2) != "\r\n") return malformed;
  const std::string_view line = received.substr(0, end);
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return malformed;
  }
  return {505, "505 HTTP Version Not Supported\n"};
}

}  // namespace

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

std::optional<HeadRefusal> headRefusal(const beast::error_code& ec, const beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit) return HeadRefusal{431, "431 Request Header Fields Too Large\n"};
  if (ec == bhttp::error::bad_version) {
    const auto received = buffer.data();
    return badVersionRefusal(std::string_view(static_cast<const char*>(received.data()), received.size()));
  }
  if (isHttpError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return HeadRefusal{400, "400 Bad Request\n"};
  }
  return std::nullopt;
}

beast::error_code feed(RequestParser& parser, beast::flat_buffer& buffer,
                       bool (RequestParser::*done)() const) {
  beast::error_code ec;
  while (buffer.size() > 0 && !(parser.*done)()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

bool startsWithLastChunk(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view pending(static_cast<const char*>(data.data()), data.size());
  const std::size_t zeros = pending.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  const std::size_t lineEnd = pending.find("\r\n", zeros);
  return lineEnd != std::string_view::npos && (pending[zeros] == ';' || zeros == lineEnd);
}

void RequestParser::on_request_impl(bhttp::verb method, string_view methodText, string_view target,
                                    int version, error_code& ec) {
  ec = {};
  method_ = method;
  request_.method.assign(methodText);
  request_.target.assign(target);
  request_.version = static_cast<unsigned>(version);
  fieldCount_ = 0;
}

void RequestParser::on_field_impl(bhttp::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  if (nameText.size() + value.size() > maxFieldLineBytes || fieldCount_ >= maxFieldCount) {
    ec = bhttp::error::header_limit;
    return;
  }
  ec = {};
  if (name == bhttp::field::host) {
    // Two Hosts, or one that is no host, leave which site is meant to whoever reads it.
    if (hasHost_ || !validHost(value)) {
      ec = bhttp::error::bad_value;
      return;
    }
    hasHost_ = true;
  }
  if (name == bhttp::field::transfer_encoding) {
    transferCoded_ = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (const std::size_t parameters = coding.find(';'); parameters != std::string_view::npos)
        coding = coding.substr(0, parameters);
      coding = trimBlanks(coding);
      if (coding.empty()) continue;
      chunkedLast_ = equalsNoCase(coding, "chunked");
      if (chunkedLast_) ++chunkedCodings_;
    }
  }
  if (name == bhttp::field::expect && equalsNoCase(value, "100-continue")) expectsContinue_ = true;
  auto& fields = request_.headers;
  if (fieldCount_ == fields.size()) fields.emplace_back();
  fields[fieldCount_].first.assign(nameText);
  fields[fieldCount_].second.assign(value);
  ++fieldCount_;
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  request_.headers.resize(fieldCount_);
  // A transfer coding whose last step is not chunked leaves the body's end unknown; chunked twice
  // is no framing either. Either way the next request could start anywhere.
  if (transferCoded_ && (!chunkedLast_ || chunkedCodings_ != 1)) ec = bhttp::error::bad_transfer_encoding;
}

}  // namespace quenlor::http
