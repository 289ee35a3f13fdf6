#include "base/whole_file.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/system_error_text.hpp"
#include "base/unique_fd.hpp"

namespace quenlor {

namespace {

// "4 KiB", "1 MiB"; a size that is neither in whole bytes.
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kibibyte = 1024;
  constexpr std::size_t mebibyte = 1024 * kibibyte;
  if (bytes >= mebibyte && bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
  if (bytes >= kibibyte && bytes % kibibyte == 0) return std::to_string(bytes / kibibyte) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Wiped before it is let go, so no copy of the file is left in freed memory.
void wipe(std::string& bytes) {
  ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

Expected<std::string> readWholeFile(const std::string& path, std::size_t limit,
                                    std::optional<struct stat>* described) {
  std::optional<struct stat> unused;
  std::optional<struct stat>& info = described != nullptr ? *described : unused;
  info.reset();
  const auto failed = [&](const char* step, int error) {
    info.reset();
    return Error{ErrorKind::config, std::string(step) + " " + path + ": " + systemErrorText(error)};
  };
  const auto refused = [&](const std::string& why) { return Error{ErrorKind::config, path + ": " + why}; };

  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return failed("open", errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return failed("stat", errno);
  info = opened;
  if (!S_ISREG(opened.st_mode)) return refused("not a regular file");
  const std::string tooLarge = "larger than " + sizeText(limit);
  if (static_cast<std::size_t>(opened.st_size) > limit) return refused(tooLarge);

  // Room for one byte more than the file had, so the end shows in one read; a file that grew since
  // fstat() is read on, one byte past the limit at most, so growth beyond it is caught too.
  std::string content(std::min(static_cast<std::size_t>(opened.st_size), limit) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > limit) break;
      std::string larger(std::min(content.size() * 2, limit + 1), '\0');
      std::copy(content.begin(), content.end(), larger.begin());
      wipe(content);
      content.swap(larger);
    }
    const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      wipe(content);
      return failed("read", error);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) {
    wipe(content);
    return refused(tooLarge);
  }
  content.resize(filled);
  return content;
}

}  // namespace quenlor
