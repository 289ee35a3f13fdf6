#pragma once
// The line form shared by the welcome page, the process log and the decode notice:
// operands joined by exactly one blank (also after one that ends in a blank), then a line feed.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quenlor {

inline void appendPrintLine(std::string& out, std::initializer_list<std::string_view> operands) {
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) out += ' ';
    out += operand;
    first = false;
  }
  out += '\n';
}

inline std::string printLineText(std::initializer_list<std::string_view> operands) {
  std::string line;
  appendPrintLine(line, operands);
  return line;
}

}  // namespace quenlor
