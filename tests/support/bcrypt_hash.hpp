#pragma once
// Fresh bcrypt hashes for the tests' and benchmarks' users. The service only ever checks a password
// against a hash it was given; making one is the operator's business, done here the way the host's
// password tools do it.

#include <string>

#include "base/error.hpp"

namespace quenlor::testing {

// A new $2b$ hash of a password at a cost (4 to 31), with a fresh salt; or why the crypt library
// refused the cost (kind config).
Expected<std::string> newBcryptHash(const std::string& password, int cost);

}  // namespace quenlor::testing
