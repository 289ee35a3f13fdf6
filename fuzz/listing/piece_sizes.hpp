#pragma once
// Where a fuzzer cuts a body: pieces of 0 to 16 bytes, and now and then a long one, drawn from a
// generator seeded by the body itself, so a crashing input cuts the same way again.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quenlor::listing::fuzzing {

inline std::vector<std::size_t> pieceSizes(std::string_view body) {
  std::uint64_t seed = 0xcbf29ce484222325ULL;
  for (const char c : body) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < body.size();) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t draw = seed >> 33;
    const std::size_t size = draw % 8 == 0 ? draw % 4096 : draw % 17;
    sizes.push_back(size);
    at += size < body.size() - at ? size : body.size() - at;
  }
  return sizes;
}

}  // namespace quenlor::listing::fuzzing
