/*
 * Builds the response to one request and hands its bytes to a sink, choosing the framing as output
 * arrives. begin() resets the state; status, headers and writes then collect in memory, and
 * finish() sends head and body together if all of it fitted the buffer. Output that outgrows the
 * buffer makes write() send the head early and settle framing_ for the rest of the response. Once
 * headSent_ is set the headers are frozen, and once failed_ is set nothing more is sent until the
 * next begin().
 */
#include "http/response.hpp"

#include <sys/uio.h>

#include <ostream>  // Boost 1.81's string_view header uses std::ostream without including it

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "base/ascii_case.hpp"
#include "base/http_token.hpp"

namespace quenlor::http {

namespace {

namespace beasthttp = boost::beast::http;

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, result.ptr);
}

void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

bool validValue(std::string_view value) {
  // The length 3 is given because the literal holds a NUL, where a plain C string would end. A CR
  // or LF in a value would let it start a header line of its own.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The connection's framing is the server's business alone.
bool isFramingHeader(std::string_view name) {
  return equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding") ||
         equalsNoCase(name, "Connection");
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string httpDate(std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // tm_wday and tm_mon count from 0 and index the tables directly, while tm_year counts from 1900,
  // so 94 is written as 1994.
  gmtime_r(&when, &utc);
  std::string text;
  text.reserve(29);
  text += days[utc.tm_wday];
  text += ", ";
  appendTwoDigits(text, utc.tm_mday);
  text += ' ';
  text += months[utc.tm_mon];
  text += ' ';
  appendNumber(text, static_cast<std::uint64_t>(utc.tm_year + 1900));
  text += ' ';
  appendTwoDigits(text, utc.tm_hour);
  text += ':';
  appendTwoDigits(text, utc.tm_min);
  text += ':';
  appendTwoDigits(text, utc.tm_sec);
  text += " GMT";
  return text;
}

std::string_view DateCache::now() {
  std::time_t second = std::time(nullptr);
  if (second != second_) {
    second_ = second;
    text_ = httpDate(second);
  }
  return text_;
}

ConnectionResponse::ConnectionResponse(ResponseSink& sink) : sink_(sink) {
  body_.reserve(responseBufferSize);
  head_.reserve(256);
}

void ConnectionResponse::begin(const ResponseContext& context, const HeaderFields* extraHeaders) {
  context_ = context;
  status_ = 0;
  headerCount_ = 0;
  hasDate_ = false;
  headSent_ = false;
  failed_ = false;
  abandoned_ = false;
  written_ = false;
  framing_ = Framing::buffered;
  body_.clear();
  if (extraHeaders != nullptr) {
    // Comes after the resets, as setHeader() looks at headSent_ and headerCount_. It puts these
    // headers under the same checks as a handler's.
    for (const auto& [name, value] : *extraHeaders) setHeader(name, value);
  }
}

void ConnectionResponse::abandon() {
  abandoned_ = true;
  failed_ = true;  // nothing more is written
  body_.clear();
}

void ConnectionResponse::afterSent(std::function<void()> next) {
  if (failed_) return next();
  // A part that could not be written fails every write after it.
  sink_.afterSent([this, next = std::move(next)](bool sent) {
    // Set before next() runs, so that a write made from there already returns false.
    if (!sent) failed_ = true;
    next();
  });
}

void ConnectionResponse::setStatus(unsigned status) {
  if (written_ || status < 200 || status > 999) return;
  status_ = status;
}

void ConnectionResponse::setHeader(std::string_view name, std::string_view value) {
  if (headSent_ || !isHttpToken(name) || !validValue(value) || isFramingHeader(name)) return;
  if (equalsNoCase(name, "Date")) hasDate_ = true;
  for (std::size_t i = 0; i < headerCount_; ++i) {
    if (equalsNoCase(headers_[i].first, name)) {
      headers_[i].second.assign(value);
      return;
    }
  }
  // Grows only when no slot left from an earlier response is free; otherwise assign() reuses that
  // slot's strings.
  if (headerCount_ == headers_.size()) headers_.emplace_back();
  headers_[headerCount_].first.assign(name);
  headers_[headerCount_].second.assign(value);
  ++headerCount_;
}

bool ConnectionResponse::bodyAllowed() const {
  return status_ != 204 && status_ != 304;
}

bool ConnectionResponse::write(std::string_view bytes) {
  if (failed_) return false;
  written_ = true;
  if (status_ == 0) status_ = 200;
  // Returns false without setting failed_, so finish() still sends the head of a 204 or 304.
  if (!bodyAllowed()) return false;
  if (framing_ == Framing::headOnly) return true;
  if (body_.size() + bytes.size() <= responseBufferSize) {
    body_.append(bytes);
    return true;
  }
  if (headSent_) return send(body_, bytes, framing_ == Framing::chunked);

  // The output outgrew the buffer: the response starts now, without a length.
  if (context_.head) {
    framing_ = Framing::headOnly;
  } else if (context_.version >= 11) {
    framing_ = Framing::chunked;
  } else {
    // An HTTP/1.0 client knows no chunks: the end of the body is the end of the connection.
    framing_ = Framing::untilClose;
    // Cleared before buildHead() so that the head says "Connection: close"; finish() then returns
    // false as well.
    context_.keepAlive = false;
  }
  buildHead(false, 0);
  if (framing_ == Framing::headOnly) {
    body_.clear();
    return send({}, {}, false);
  }
  return send(body_, bytes, framing_ == Framing::chunked);
}

bool ConnectionResponse::finish() {
  if (failed_) return false;
  if (!headSent_) {
    if (status_ == 0) status_ = 200;
    const bool allowed = bodyAllowed();
    // Built while body_ is still full: a HEAD response states the length of the body it then
    // drops. A 204 or 304 gets no length at all.
    buildHead(allowed, body_.size());
    if (context_.head || !allowed) body_.clear();
    send(body_, {}, false);
  } else if (framing_ == Framing::chunked) {
    send(body_, {}, true, "0\r\n\r\n");
  } else if (framing_ == Framing::untilClose) {
    send(body_, {}, false);
  }
  body_.clear();
  return !failed_ && context_.keepAlive;
}

void ConnectionResponse::buildHead(bool lengthKnown, std::size_t length) {
  head_.clear();
  head_ += "HTTP/1.1 ";
  appendNumber(head_, status_);
  head_ += ' ';
  const auto known = beasthttp::int_to_status(status_);
  // A code Beast does not know, such as 299, leaves the reason empty; the space before it stays,
  // as the status line requires it.
  if (known != beasthttp::status::unknown) head_ += beasthttp::obsolete_reason(known);
  head_ += "\r\n";
  for (std::size_t i = 0; i < headerCount_; ++i) appendHeader(head_, headers_[i].first, headers_[i].second);
  if (!hasDate_) appendHeader(head_, "Date", date_.now());
  if (lengthKnown) {
    head_ += "Content-Length: ";
    appendNumber(head_, length);
    head_ += "\r\n";
  } else if (framing_ == Framing::chunked) {
    head_ += "Transfer-Encoding: chunked\r\n";
  }
  if (!context_.keepAlive) {
    head_ += "Connection: close\r\n";
  } else if (context_.version < 11) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
}

// One gather write: the head when it has not gone yet, then the two pieces of body, as one chunk
// when chunked, then the trailer (the last chunk). The buffered piece is emptied.
bool ConnectionResponse::send(std::string_view first, std::string_view second, bool chunk,
                              std::string_view trailer) {
  // Six is the most that can be added: head, size line, two body pieces, CRLF and trailer.
  iovec pieces[6];
  int count = 0;
  auto add = [&](std::string_view piece) {
    if (!piece.empty()) pieces[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  };
  if (!headSent_) add(head_);
  headSent_ = true;
  const std::size_t size = first.size() + second.size();
  char sizeLine[24];
  // A chunk of size 0 would end the body, so empty data gets no size line; finish() passes the
  // closing chunk as the trailer.
  if (chunk && size > 0) {
    auto result = std::to_chars(sizeLine, sizeLine + 20, size, 16);
    *result.ptr++ = '\r';
    *result.ptr++ = '\n';
    add(std::string_view(sizeLine, static_cast<std::size_t>(result.ptr - sizeLine)));
  }
  add(first);
  add(second);
  if (chunk && size > 0) add("\r\n");
  add(trailer);
  if (count > 0 && !sink_.send(pieces, count)) failed_ = true;
  // The first piece may be a view of body_, so the buffer is emptied after the sink has returned,
  // not before.
  body_.clear();
  return !failed_;
}

}  // namespace quenlor::http
