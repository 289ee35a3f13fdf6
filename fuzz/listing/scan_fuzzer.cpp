// The JSON scanner alone, with a handler that writes down every call. Any body: no crash and no
// sanitizer report; the body cut into pieces (the cuts drawn from the body itself) and fed byte by byte
// gives the same calls, parts joined, and the same verdict and message as the body whole; every value's
// offset points at its first byte and its raw text is the body's own. On bodies that simdjson can judge,
// its verdict is ours, and on those it accepts its document gives the same values in the same order.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listing/json_scanner.hpp"
#include "listing/json_string.hpp"
#include "piece_sizes.hpp"
#include "simdjson_verdict.hpp"

namespace {

using quenlor::listing::JsonLiteral;
using quenlor::listing::JsonScanner;
namespace fuzzing = quenlor::listing::fuzzing;

[[noreturn]] void broken(const char* what, std::string_view body) {
  std::fprintf(stderr, "invariant broken: %s (body of %zu bytes)\n", what, body.size());
  std::abort();
}

struct Event {
  char kind;           // { } [ ] k(ey) s(tring) n(umber) t f 0(null)
  std::string text;    // a key's or string's raw contents, a number's text
  bool flag = false;   // a string with escapes, an integral number
  std::size_t at = 0;  // a value's first byte

  bool operator==(const Event&) const = default;
};

// Writes down every call; parts are joined to the token they belong to.
class EventLog {
 public:
  void objectBegin(std::size_t at) { open('{', at); }
  void objectEnd() { close('}'); }
  void arrayBegin(std::size_t at) { open('[', at); }
  void arrayEnd() { close(']'); }
  void keyPart(std::string_view raw) { part_.append(raw); }
  void key(std::string_view raw, bool escaped) { token('k', raw, escaped, 0); }
  void stringPart(std::string_view raw) { part_.append(raw); }
  void string(std::string_view raw, bool escaped, std::size_t at) { token('s', raw, escaped, at); }
  void numberPart(std::string_view text) { part_.append(text); }
  void number(std::string_view text, bool integral, std::size_t at) { token('n', text, integral, at); }
  void literal(JsonLiteral which, std::size_t at) {
    events.push_back({which == JsonLiteral::trueValue    ? 't'
                      : which == JsonLiteral::falseValue ? 'f'
                                                         : '0',
                      {},
                      false,
                      at});
  }
  // Every other level read, so both ways of telling an open container come up.
  bool readsInnermost() const { return depth_ % 2 == 1; }

  std::vector<Event> events;

 private:
  void open(char kind, std::size_t at) {
    ++depth_;
    events.push_back({kind, {}, false, at});
  }
  void close(char kind) {
    --depth_;
    events.push_back({kind, {}, false, 0});
  }
  void token(char kind, std::string_view rest, bool flag, std::size_t at) {
    part_.append(rest);
    events.push_back({kind, part_, flag, at});
    part_.clear();
  }

  int depth_ = 0;
  std::string part_;
};

struct Scan {
  std::vector<Event> events;
  std::optional<std::string> error;

  bool operator==(const Scan&) const = default;
};

Scan finish(JsonScanner<EventLog>& scanner) {
  scanner.finish();
  Scan scan{std::move(scanner.handler().events), std::nullopt};
  if (scanner.failed()) scan.error = scanner.message();
  return scan;
}

Scan scanWhole(std::string_view body) {
  JsonScanner<EventLog> scanner;
  scanner.feed(body);
  return finish(scanner);
}

Scan scanInPieces(std::string_view body, bool byteByByte) {
  JsonScanner<EventLog> scanner;
  std::size_t at = 0;
  if (byteByByte) {
    for (; at < body.size(); ++at) scanner.feed(body.substr(at, 1));
  } else {
    for (const std::size_t size : fuzzing::pieceSizes(body)) {
      scanner.feed(body.substr(at, size));
      at = std::min(at + size, body.size());
    }
  }
  return finish(scanner);
}

bool isNumberText(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// Each value's offset and text against the body; of a body that failed, the values before the failure.
void checkAgainstBody(const std::vector<Event>& events, std::string_view body) {
  for (const Event& e : events) {
    const std::string_view there = e.at < body.size() ? body.substr(e.at) : std::string_view();
    switch (e.kind) {
      case '{':
      case '[':
        if (!there.starts_with(e.kind)) broken("a container's offset is not at its bracket", body);
        break;
      case 's':
        if (!there.starts_with('"') || !there.substr(1).starts_with(e.text) ||
            there.substr(1 + e.text.size()).substr(0, 1) != "\"")
          broken("a string is not the body's text at its offset", body);
        if (e.flag != (e.text.find('\\') != std::string::npos))
          broken("a string's escape flag is wrong", body);
        break;
      case 'k':
        if (e.flag != (e.text.find('\\') != std::string::npos)) broken("a key's escape flag is wrong", body);
        break;
      case 'n':
        if (!there.starts_with(e.text) || !isNumberText(e.text))
          broken("a number is not the body's number at its offset", body);
        if (e.flag != (e.text.find_first_of(".eE") == std::string::npos))
          broken("a number's integral flag is wrong", body);
        break;
      case 't':
        if (!there.starts_with("true")) broken("true is not at its offset", body);
        break;
      case 'f':
        if (!there.starts_with("false")) broken("false is not at its offset", body);
        break;
      case '0':
        if (!there.starts_with("null")) broken("null is not at its offset", body);
        break;
      default:
        break;
    }
  }
}

// The values of a document as one text: strings decoded, numbers as doubles (simdjson reads -0 as 0).
std::string numberWord(bool integral, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%c%.17g", integral ? 'i' : 'd', value + 0.0);
  return text;
}

void describeDocument(simdjson::dom::element element, std::string& out) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT:
      out += "{\n";
      for (const simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
        out += "k" + std::string(field.key) + "\n";
        describeDocument(field.value, out);
      }
      out += "}\n";
      break;
    case simdjson::dom::element_type::ARRAY:
      out += "[\n";
      for (const simdjson::dom::element value : simdjson::dom::array(element)) describeDocument(value, out);
      out += "]\n";
      break;
    case simdjson::dom::element_type::STRING:
      out += "s" + std::string(element.get_string().value_unsafe()) + "\n";
      break;
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      out += numberWord(true, element.get_double().value_unsafe()) + "\n";
      break;
    case simdjson::dom::element_type::DOUBLE:
      out += numberWord(false, element.get_double().value_unsafe()) + "\n";
      break;
    case simdjson::dom::element_type::BOOL:
      out += element.get_bool().value_unsafe() ? "t\n" : "f\n";
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      out += "0\n";
      break;
  }
}

std::string describeEvents(const std::vector<Event>& events) {
  std::string out;
  std::string decoded;
  for (const Event& e : events) {
    if (e.kind == 'k' || e.kind == 's') {
      quenlor::listing::decodeJsonString(e.text, decoded);
      out += e.kind + decoded + "\n";
    } else if (e.kind == 'n') {
      out += numberWord(e.flag, std::strtod(e.text.c_str(), nullptr)) + "\n";
    } else {
      out += std::string(1, e.kind) + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Scan whole = scanWhole(body);
  if (whole.error && !whole.error->starts_with("syntax error at byte "))
    broken("a message of another form", body);
  checkAgainstBody(whole.events, body);
  if (scanInPieces(body, false) != whole) broken("the pieces scan otherwise", body);
  if (scanInPieces(body, true) != whole) broken("the bytes one by one scan otherwise", body);

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const std::optional<simdjson::error_code> verdict = fuzzing::simdjsonVerdict(parser, body, root);
  if (!verdict) return 0;
  if ((*verdict == simdjson::SUCCESS) != !whole.error) {
    std::fprintf(stderr, "simdjson says %s, we say %s\n", simdjson::error_message(*verdict),
                 whole.error ? whole.error->c_str() : "no syntax error");
    broken("syntax verdict differs from simdjson's", body);
  }
  if (*verdict != simdjson::SUCCESS) return 0;
  std::string expected;
  describeDocument(root, expected);
  if (describeEvents(whole.events) != expected) {
    std::fprintf(stderr, "simdjson's document:\n%s\nour calls:\n%s\n", expected.c_str(),
                 describeEvents(whole.events).c_str());
    broken("the calls differ from simdjson's document", body);
  }
  return 0;
}
