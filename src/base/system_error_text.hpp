#pragma once
// The text of an errno value in the lower-case form of the service's log lines
// ("address already in use").

#include <cstring>
#include <string>

namespace quenlor {

inline std::string systemErrorText(int error) {
  char scratch[128];
  std::string text = ::strerror_r(error, scratch, sizeof scratch);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace quenlor
