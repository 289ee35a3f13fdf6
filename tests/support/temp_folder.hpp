#pragma once
// A private folder under /tmp for one test's files and sockets, removed with all it holds when its
// owner goes. Short enough a path for a Unix socket inside it.

#include <string>

namespace quenlor::testing {

class TempFolder {
 public:
  // Throws when no folder can be made: a test without its folder must fail, not skip.
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file in place (the same inode when it exists), making folders on the way; its path.
  std::string write(const std::string& name, const std::string& content) const;
  // Writes a new file and renames it over the name, as deployment tools do; its path.
  std::string replace(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace quenlor::testing
