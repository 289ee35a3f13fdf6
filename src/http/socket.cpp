#include "http/socket.hpp"

#include <cstring>

namespace quenlor::http {

std::string errorText(int error) {
  char scratch[128];
  std::string text = ::strerror_r(error, scratch, sizeof scratch);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace quenlor::http
