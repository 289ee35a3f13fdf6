#include "http/handler.hpp"

#include <ostream>  // Boost 1.81's string_view header uses std::ostream without including it

#include <boost/beast/core/string.hpp>

namespace quenlor::http {

std::string_view Request::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (boost::beast::iequals(fieldName, name)) return value;
  }
  return {};
}

}  // namespace quenlor::http
