#pragma once
// Reasons for a response outside 200-299: the standard phrase of its status, for responses that carry
// none (HTTP/2, or a terse peer), the phrase a peer sent as a message may show it, and the reason
// the broker wrote in its body.

#include <string>
#include <string_view>

namespace quenlor::broker {

// The standard phrase of `status` (the IANA registry's, as the listener writes them); empty for a code
// without one.
std::string_view standardReason(long status);

// The reason phrase of a status line, as a message shows it: as sent when it is printable ASCII of
// at most 256 bytes ("Unauthorized"), else cut to its first 256 bytes (at a character's start) and
// in double quotes as quoteText writes them, so a peer's phrase never brings control bytes or a
// line of any length into a message.
std::string shownReasonPhrase(std::string_view phrase);

// The reason a management API error body gives, in double quotes as quoteText writes them
// ("\"Not management user\""), or empty when it gives none. The body must be a JSON object; its
// top-level string member "reason" is taken, else "error" (an empty one counts as none; of a
// repeated key the last). The text is decoded and cut to its first 256 bytes, at a character's
// start. Safe on any bytes: only the first 64 KiB are read, in one pass without recursion; in a
// longer body a member read before that point counts. `cut`: `body` is only the start of the body,
// and a member read before its end counts the same way.
std::string brokerReason(std::string_view body, bool cut = false);

}  // namespace quenlor::broker
