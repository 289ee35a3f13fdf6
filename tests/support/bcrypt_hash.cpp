#include "support/bcrypt_hash.hpp"

#include <crypt.h>

#include <cerrno>

#include "base/system_error_text.hpp"
#include "web/basic_auth.hpp"

namespace quenlor::testing {

Expected<std::string> newBcryptHash(const std::string& password, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) ==
      nullptr) {
    return Error{ErrorKind::config,
                 "bcrypt salt of cost " + std::to_string(cost) + ": " + systemErrorText(errno)};
  }
  return web::bcrypt(password, setting);
}

}  // namespace quenlor::testing
