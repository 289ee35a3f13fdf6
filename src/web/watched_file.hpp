#pragma once
// The files a web configuration was built from, and how each looked when it was read, so a later
// poll can tell whether any of them changed (written in place or replaced by a rename).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quenlor::web {

// What stat() tells about a path; a path that cannot be looked at is stamped with its errno.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanos = 0;
  std::int64_t changedNanos = 0;  // inode change: a chmod that makes the file readable again
  int error = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path);

struct WatchedFile {
  std::string path;
  FileStamp stamp;  // as it was when read
};

// Everything read while building one configuration, in order, including files that failed.
class WatchedFiles {
 public:
  // The whole of a regular file of at most 1 MiB. The error names the step and the path
  // ("open /x.pem: no such file or directory").
  Expected<std::string> read(const std::string& path);

  // Whether any file now looks different from when it was read.
  bool changed() const;

  const std::vector<WatchedFile>& files() const { return files_; }

 private:
  std::vector<WatchedFile> files_;
};

}  // namespace quenlor::web
