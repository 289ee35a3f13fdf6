#pragma once
// JSON string contents as the listing decoder needs them: decoded text and key matching.

#include <string>
#include <string_view>

namespace quenlor::listing {

// The text of a string's contents (between the quotes, already checked): escapes decoded, an unpaired
// surrogate escape and every byte where no valid UTF-8 character starts each replaced by U+FFFD.
void decodeJsonString(std::string_view contents, std::string& out);

// Whether a decoded key names a field whose key is `lowerAscii` under Unicode simple case folding.
// Only ASCII letters, U+017F (folds to s) and U+212A (folds to k) can fold onto ASCII letters.
bool foldedKeyEquals(std::string_view key, std::string_view lowerAscii);

}  // namespace quenlor::listing
