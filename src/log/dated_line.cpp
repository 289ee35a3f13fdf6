/*
 * Builds log lines: a local-time header, to which appendPrintLine adds the operands.
 */
#include "log/dated_line.hpp"

#include <cstdio>

#include "base/print_line.hpp"

namespace quenlor::log {

std::string lineHeader(std::time_t when) {
  std::tm local{};
  // Fills the caller's own tm, so threads stamping lines at once share no buffer.
  localtime_r(&when, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string datedLine(std::initializer_list<std::string_view> operands) {
  std::string line = lineHeader(std::time(nullptr));
  appendPrintLine(line, operands);
  return line;
}

}  // namespace quenlor::log
