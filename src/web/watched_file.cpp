#include "web/watched_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error_text.hpp"
#include "base/unique_fd.hpp"

namespace quenlor::web {

namespace {

constexpr off_t kLargestFile = 1 << 20;

std::int64_t nanosOf(const struct timespec& time) {
  return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stampFrom(const struct stat& info) {
  return FileStamp{info.st_dev, info.st_ino, info.st_size, nanosOf(info.st_mtim), nanosOf(info.st_ctim), 0};
}

}  // namespace

FileStamp stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileStamp{.error = errno};
  return stampFrom(info);
}

Expected<std::string> WatchedFiles::read(const std::string& path) {
  WatchedFile& file = files_.emplace_back(WatchedFile{path, {}});
  const auto fail = [&](const char* step, int error) {
    // As a later look will see the path: a file that stat() still describes (made unreadable, say)
    // must look unchanged until it changes again, or every look would load and tell it once more.
    file.stamp = stampOf(path);
    return Error{ErrorKind::config, std::string(step) + " " + path + ": " + systemErrorText(error)};
  };
  // Non-blocking, so a FIFO put where a file belongs cannot stall the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail("open", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail("stat", errno);
  // The stamp of what was actually read: a later rename over the path shows as a new inode.
  file.stamp = stampFrom(info);
  if (!S_ISREG(info.st_mode)) return Error{ErrorKind::config, path + ": not a regular file"};
  if (info.st_size > kLargestFile) return Error{ErrorKind::config, path + ": larger than 1 MiB"};
  std::string content(std::size_t(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("read", errno);
    if (got == 0) break;  // shrunk while reading: the next look sees the new size
    filled += std::size_t(got);
  }
  content.resize(filled);
  return content;
}

bool WatchedFiles::changed() const {
  for (const WatchedFile& file : files_) {
    if (stampOf(file.path) != file.stamp) return true;
  }
  return false;
}

}  // namespace quenlor::web
