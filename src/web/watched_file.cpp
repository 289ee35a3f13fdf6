#include "web/watched_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/whole_file.hpp"

namespace quenlor::web {

namespace {

constexpr std::size_t largestFile = 1 << 20;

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
  std::optional<struct stat> described;
  auto content = readWholeFile(path, largestFile, &described);
  // The stamp of what was actually read: a later rename over the path shows as a new inode. When a
  // call to the system failed, the stamp is as a later poll will see the path: a file that stat()
  // still describes (made unreadable, say) must look unchanged until it changes again, or every
  // poll would load and tell it once more.
  file.stamp = described ? stampFrom(*described) : stampOf(path);
  return content;
}

bool WatchedFiles::changed() const {
  for (const WatchedFile& file : files_) {
    if (stampOf(file.path) != file.stamp) return true;
  }
  return false;
}

}  // namespace quenlor::web
