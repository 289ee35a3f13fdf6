/*
 * Lifts the process's soft descriptor limit to its hard limit and returns the value in force, or a
 * server error naming the step that failed.
 */
#include "base/open_files_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "base/system_error_text.hpp"

namespace quenlor {

Expected<unsigned long> raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Error{ErrorKind::server, "open files limit: " + systemErrorText(errno)};
  // A soft limit already at the hard one needs no second call.
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return Error{ErrorKind::server, "raise open files limit to " + std::to_string(limit.rlim_max) + ": " +
                                          systemErrorText(errno)};
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace quenlor
