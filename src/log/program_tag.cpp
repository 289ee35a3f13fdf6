/*
 * Cuts a program path down to its last element.
 */
#include "log/program_tag.hpp"

namespace quenlor::log {

std::string programTag(std::string_view argv0) {
  if (argv0.empty()) return ".";
  while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
  if (argv0.empty()) return "/";
  // Trailing slashes are gone by now, so "/opt/app/" gives "app"; a bare "app" stays whole.
  if (std::size_t slash = argv0.rfind('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return std::string(argv0);
}

}  // namespace quenlor::log
