#pragma once
// The command line: five text options, their parsing, and the usage listing.

#include <string>

namespace quenlor {

struct Settings {
  std::string listen_port = ":9201";
  std::string url = "http://127.0.0.1:15672";
  std::string username = "user";
  std::string password = "trumel";
  std::string consumer = "ecallmgr_fs_conferences_shared";
};

// Parses argv once. Returns only on success; a help request exits 0 and a bad command line exits 2,
// both after the usage listing on standard error. The password's bytes in argv are overwritten so
// the process list does not show it.
Settings parseSettings(int argc, char** argv);

}  // namespace quenlor
