/*
 * Builds the escaped copy in one pass; a control byte grows to four characters, so the reserve may
 * be outgrown.
 */
#include "base/control_bytes.hpp"

namespace quenlor {

std::string escapeControlBytes(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControlByte(byte)) {
      appendHexEscape(line, byte);
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace quenlor
