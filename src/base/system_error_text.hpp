#pragma once
// The text of an errno value in the lower-case form of the service's log lines
// ("address already in use").

#include <boost/system/error_code.hpp>
#include <cstring>
#include <string>

#include "base/ascii_case.hpp"

namespace quenlor {

inline std::string systemErrorText(int error) {
  char scratch[128];
  return lowerAscii(::strerror_r(error, scratch, sizeof scratch));
}

// An I/O error's text: an errno value (system or generic category) in the same form as above,
// any other category's (TLS, Asio's own) as that category words it.
inline std::string systemErrorText(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return systemErrorText(error.value());
  }
  return error.message();
}

}  // namespace quenlor
