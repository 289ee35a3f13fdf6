#include "http/request_parser.hpp"

#include <ostream>  // Boost 1.81's string_view header uses std::ostream without including it

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace quenlor::http {

namespace bhttp = boost::beast::http;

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
  if (nameText.size() + value.size() > maxFieldLineBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  ec = {};
  if (name == bhttp::field::host) hasHost_ = true;
  if (name == bhttp::field::expect && boost::beast::iequals(value, "100-continue")) expectsContinue_ = true;
  auto& fields = request_.headers;
  if (fieldCount_ == fields.size()) fields.emplace_back();
  fields[fieldCount_].first.assign(nameText);
  fields[fieldCount_].second.assign(value);
  ++fieldCount_;
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  request_.headers.resize(fieldCount_);
}

}  // namespace quenlor::http
