#pragma once
// The process's soft limit on open descriptors, raised to the hard limit at start: every scrape
// holds a few descriptors (client, broker, logger), and the usual soft limit of 1024 runs out long
// before memory or threads do.

#include "base/error.hpp"

namespace quenlor {

// The soft limit now in force, or why it could not be raised (the service runs on regardless).
Expected<unsigned long> raiseOpenFilesLimit();

}  // namespace quenlor
