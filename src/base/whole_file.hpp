#pragma once
// One read of a whole file the operator named (a password, a certificate, a configuration), with
// the checks such a file needs before its bytes are trusted.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace quenlor {

// The bytes of the regular file at `path`, at most `limit` of them. The open does not block, so a
// FIFO put where a file belongs cannot hold it; a device or FIFO, which may never end or never
// answer, is refused, and so is a file over the limit, whose bytes read so far are wiped first (it
// may hold a secret). Errors are of kind config and name the path: "open /x: no such file or
// directory", "/x: not a regular file", "/x: larger than 4 KiB".
//
// `described`, when given, gets what fstat() told of the file that was opened, unless a call to the
// system (open, fstat, read) failed: then it is left empty.
Expected<std::string> readWholeFile(const std::string& path, std::size_t limit,
                                    std::optional<struct stat>* described = nullptr);

}  // namespace quenlor
