/*
 * Makes a uniquely named folder, fills it with files and removes it with its owner.
 */
#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quenlor::testing {

TempFolder::TempFolder() {
  char name[] = "/tmp/quenlor-test-XXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = name;
}

TempFolder::~TempFolder() {
  // With an error code the removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::write(const std::string& name, const std::string& content) const {
  const std::string path = *this / name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // Closing flushes, so the check below also sees a failure in the last buffered bytes.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempFolder::replace(const std::string& name, const std::string& content) const {
  const std::string path = *this / name;
  // Written beside its target, so the rename stays in one folder and swaps the file in one step.
  write(name + ".new", content);
  std::filesystem::rename(path + ".new", path);
  return path;
}

}  // namespace quenlor::testing
