#pragma once
// Whole-block writes to a descriptor (standard output and error): one call where the kernel takes
// it all, so lines of concurrent writers do not mix.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace quenlor {

// False when the descriptor refused part of the block; the rest is then lost.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quenlor
