// A whole file read under a limit: the bytes of a regular file, and for anything else the message
// that names the path and the cause.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/whole_file.hpp"
#include "support/temp_folder.hpp"

namespace {

using quenlor::readWholeFile;

TEST(ReadWholeFile, ARegularFileUpToTheLimit) {
  const quenlor::testing::TempFolder folder;
  struct Case {
    std::string content;
    std::size_t limit;
    std::string tooLarge;  // the refusal after "PATH: "; empty: the content is read
  };
  const std::vector<Case> cases = {
      {"", 16, ""},
      {"s3cret\n", 16, ""},
      {std::string("\0\r\n\xff", 4), 16, ""},
      {std::string(16, 'x'), 16, ""},
      {std::string(17, 'x'), 16, "larger than 16 bytes"},
      {"x", 0, "larger than 0 bytes"},
      {std::string(4096, 'p'), 4096, ""},
      {std::string(4097, 'p'), 4096, "larger than 4 KiB"},
      {std::string(1 << 20, 'c'), 1 << 20, ""},
      {std::string((1 << 20) + 1, 'c'), 1 << 20, "larger than 1 MiB"},
      {std::string(3 << 20, 'c'), 1 << 20, "larger than 1 MiB"},
      {std::string(1536, 'k'), 1024, "larger than 1 KiB"},
      {std::string(1536, 'k'), 1535, "larger than 1535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.content.size()) + " bytes under a limit of " + std::to_string(c.limit));
    const std::string path = folder.write("file", c.content);
    std::optional<struct stat> described;
    auto read = readWholeFile(path, c.limit, &described);
    if (c.tooLarge.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(*read, c.content);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind, quenlor::ErrorKind::config);
      EXPECT_EQ(read.error().message, path + ": " + c.tooLarge);
    }
    // The file it opened, whether its bytes were taken or refused.
    struct stat onDisk {};
    ASSERT_EQ(::stat(path.c_str(), &onDisk), 0);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->st_ino, onDisk.st_ino);
    EXPECT_EQ(described->st_size, onDisk.st_size);
  }
}

// A file whose size stat() does not tell (as in /proc) is read to its end, and refused once it
// runs past the limit.
TEST(ReadWholeFile, ReadsPastASizeOfZeroToTheEndOrTheLimit) {
  const std::string status = "/proc/self/status";
  auto whole = readWholeFile(status, 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->rfind("Name:", 0), 0u) << *whole;
  EXPECT_GT(whole->size(), 64u);
  auto cut = readWholeFile(status, 64);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, status + ": larger than 64 bytes");
}

TEST(ReadWholeFile, WhatIsNotARegularFileIsRefusedNamingIt) {
  const quenlor::testing::TempFolder folder;
  const std::string fifo = folder / "fifo";
  const std::string loop = folder / "loop";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  struct Case {
    std::string path;
    std::string message;
    bool described;  // whether the file was opened and described
  };
  const std::vector<Case> cases = {
      // A FIFO without a writer: the open must not wait for one.
      {fifo, fifo + ": not a regular file", true},
      {"/dev/zero", "/dev/zero: not a regular file", true},
      {folder.path(), folder.path() + ": not a regular file", true},
      {loop, "open " + loop + ": too many levels of symbolic links", false},
      {folder / "missing", "open " + folder / "missing" + ": no such file or directory", false},
      {folder / "missing/below", "open " + folder / "missing/below" + ": no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<struct stat> described;
    auto read = readWholeFile(c.path, 4096, &described);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, quenlor::ErrorKind::config);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(described.has_value(), c.described);
  }
}

}  // namespace
