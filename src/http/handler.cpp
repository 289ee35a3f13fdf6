/*
 * Scans the header fields in order, so the earliest duplicate wins.
 */
#include "http/handler.hpp"

#include "base/ascii_case.hpp"

namespace quenlor::http {

std::string_view Request::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (equalsNoCase(fieldName, name)) return value;
  }
  // Looks the same as a field sent empty.
  return {};
}

}  // namespace quenlor::http
