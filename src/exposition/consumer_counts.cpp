#include "exposition/consumer_counts.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ascii_case.hpp"
#include "base/quote_text.hpp"
#include "base/trim_space.hpp"
#include "exposition/sample_value.hpp"

namespace quenlor::exposition {

namespace {

// Where in its line the reader stands: one step per token of the grammar and per gap between tokens.
enum class Step : std::uint8_t {
  lineStart,        // blanks, then a sample, a comment or the end of a blank line
  afterHash,        // a blank makes the next word a possible keyword
  commentBlanks,    // between "#" and the first word
  keyword,          // the first word of a comment: HELP, TYPE or any other
  commentText,      // the rest of a plain comment or of a HELP line: any bytes
  helpBlanks,       // between HELP and the metric name
  helpName,         // the name a HELP line documents
  typeBlanks,       // between TYPE and the metric name
  typeName,         // the name a TYPE line types
  typeWordBlanks,   // between that name and the type
  typeWord,         // counter, gauge, histogram, summary or untyped
  typeEnd,          // blanks after the type
  metricName,       // a sample's name
  afterName,        // blanks, then "{" or the value
  labelStart,       // blanks, then a label name or "}"
  labelName,        // a label's name
  beforeEquals,     // blanks, then "="
  beforeQuote,      // blanks, then the value's opening quote
  labelValue,       // inside the quotes
  labelEscape,      // after a backslash inside the quotes
  afterLabelValue,  // blanks, then "," or "}"
  afterLabels,      // blanks, then the value
  value,            // the sample's value
  afterValue,       // blanks, then a timestamp or the line feed
  timestamp,        // the sample's timestamp
  lineEnd,          // blanks, then the line feed
};

// The samples with a meaning here, and the labels read from them (a bit each, to catch one given twice).
enum class Family : std::uint8_t { other, consumers, identity };
enum Label : unsigned { noLabel = 0, vhostLabel = 1, queueLabel = 2, nodeLabel = 4 };

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isLabelStart(char c) {
  return isAsciiLetter(c) || c == '_';
}
constexpr bool isLabelByte(char c) {
  return isLabelStart(c) || isDigit(c);
}
constexpr bool isMetricStart(char c) {
  return isLabelStart(c) || c == ':';
}
constexpr bool isMetricByte(char c) {
  return isLabelByte(c) || c == ':';
}
// A comment's keyword and a type are words: whatever stands up to a blank or the line's end.
constexpr bool isWordByte(char c) {
  return !isBlank(c) && c != '\n';
}

// A name is kept only as far as it could be one with a meaning here; a longer one is some other.
constexpr std::size_t keptMetricName = consumersFamily.size() + 1;
constexpr std::size_t keptLabelName = std::string_view("rabbitmq_node").size() + 1;
constexpr std::size_t keptKeyword = 5;    // "HELP" and "TYPE", and one byte to tell "HELPS" apart
constexpr std::size_t keptTypeWord = 10;  // "histogram", and one byte more

// Go's parser takes a number of any length; no exporter writes one this long, and the bound keeps a
// cut number's bytes few.
constexpr std::size_t longestNumber = 1024;

constexpr bool isTypeWord(std::string_view word) {
  return word == "counter" || word == "gauge" || word == "histogram" || word == "summary" ||
         word == "untyped";
}

std::string byteText(char c) {
  return quoteText(std::string_view(&c, 1));
}

}  // namespace

struct ConsumerCountDecoder::State {
  explicit State(SampleFilter sampleFilter) : filter(std::move(sampleFilter)) {}

  void feed(std::string_view piece);
  void finish();
  bool failed() const { return error.has_value(); }

  // ---- the grammar

  // Consumes what the step takes at `p` (at least one byte) and returns where it stopped.
  const char* take(const char* p, const char* end);
  const char* labelValueBytes(const char* p, const char* end);
  // Bytes of a word from `p` while `takes` holds, the first `keep` of them kept in `word`.
  template <class Takes>
  const char* wordBytes(const char* p, const char* end, std::size_t keep, Takes takes) {
    const char* stop = p;
    while (stop < end && takes(*stop)) ++stop;
    const std::size_t room = keep > word.size() ? keep - word.size() : 0;
    word.append(p, std::min<std::size_t>(room, static_cast<std::size_t>(stop - p)));
    return stop;
  }
  // Bytes of a value or timestamp from `p`, up to a blank or the line feed.
  const char* numberBytes(const char* p, const char* end);

  void newLine(const char* p) {
    ++line;
    lineOffset = offsetOf(p) + 1;
    step = Step::lineStart;
  }
  void beginSample();
  void endLabelName(const char* p);
  void endSample();
  void fail(const char* p, std::string what);
  std::uint64_t offsetOf(const char* p) const {
    return pieceOffset + static_cast<std::uint64_t>(p - pieceStart);
  }

  // ---- the meaning

  // Whether the filter keeps the sample just read.
  bool keepsSample() const {
    return containsNoCase(queue, filter.queueName) && (!filter.vhost || *filter.vhost == vhost);
  }
  void noteTypeProblem(std::string what);

  SampleFilter filter;

  Step step = Step::lineStart;
  std::size_t line = 1;
  std::uint64_t lineOffset = 0;  // of the line's first byte in the body
  std::uint64_t pieceOffset = 0;
  const char* pieceStart = nullptr;

  std::string word;  // a keyword, type or name, as far as kept
  Family family = Family::other;
  Label label = noLabel;  // the label being read
  unsigned seen = 0;      // the labels with a meaning the sample has given
  std::string vhost, queue, node;
  std::string* kept = nullptr;  // the label value being read, when it has a meaning
  unsigned utf8Left = 0;        // continuation bytes the value's current character still needs
  unsigned char utf8Low = 0x80, utf8High = 0xbf;  // the range of the next one
  std::string number;                             // a value or timestamp being read
  std::string valueText;                          // the sample's value, when the sample has a meaning

  std::size_t longestText = 0;
  std::size_t keptText = 0;  // the vhosts and queue names of result.queues
  ConsumerCounts result;
  std::optional<std::string> error;
};

void ConsumerCountDecoder::State::feed(std::string_view piece) {
  pieceStart = piece.data();
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end && !failed()) p = take(p, end);
  pieceOffset += piece.size();
}

const char* ConsumerCountDecoder::State::take(const char* p, const char* end) {
  const char c = *p;
  // Blanks between tokens: every step that is a gap takes any number of them.
  switch (step) {
    case Step::lineStart:
    case Step::commentBlanks:
    case Step::helpBlanks:
    case Step::typeBlanks:
    case Step::typeWordBlanks:
    case Step::typeEnd:
    case Step::afterName:
    case Step::labelStart:
    case Step::beforeEquals:
    case Step::beforeQuote:
    case Step::afterLabelValue:
    case Step::afterLabels:
    case Step::afterValue:
    case Step::lineEnd:
      if (isBlank(c)) return p + 1;
      break;
    default:
      break;
  }
  switch (step) {
    case Step::lineStart:
      if (c == '\n') {
        newLine(p);
        return p + 1;
      }
      if (c == '#') {
        step = Step::afterHash;
        return p + 1;
      }
      if (!isMetricStart(c)) {
        fail(p, "expected a metric name, \"#\" or the end of a blank line, found " + byteText(c));
        return p;
      }
      word.clear();
      step = Step::metricName;
      return p;
    case Step::afterHash:
      step = isBlank(c) ? Step::commentBlanks : Step::commentText;
      return p;
    case Step::commentBlanks:
      word.clear();
      step = Step::keyword;
      return p;
    case Step::keyword: {
      p = wordBytes(p, end, keptKeyword, isWordByte);
      if (p == end) return p;
      const bool help = word == "HELP", type = word == "TYPE";
      if (*p == '\n' && (help || type)) {
        fail(p, word + " names no metric");
      } else if (*p == '\n') {
        newLine(p);
        ++p;
      } else {
        step = help ? Step::helpBlanks : type ? Step::typeBlanks : Step::commentText;
      }
      return p;
    }
    case Step::commentText: {
      const void* lineFeed = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (lineFeed == nullptr) return end;
      p = static_cast<const char*>(lineFeed);
      newLine(p);
      return p + 1;
    }
    case Step::helpBlanks:
    case Step::typeBlanks:
      if (!isMetricStart(c)) {
        fail(p, (step == Step::helpBlanks ? "HELP" : "TYPE") + std::string(" names no metric") +
                    (c == '\n' ? "" : ", found " + byteText(c)));
        return p;
      }
      step = step == Step::helpBlanks ? Step::helpName : Step::typeName;
      return p;
    case Step::helpName:
    case Step::typeName: {
      const bool help = step == Step::helpName;
      p = wordBytes(p, end, 0, isMetricByte);
      if (p == end) return p;
      if (isBlank(*p)) {
        step = help ? Step::commentText : Step::typeWordBlanks;  // a help text is any text
      } else if (*p == '\n' && help) {
        newLine(p);
        ++p;
      } else if (*p == '\n') {
        fail(p, "TYPE gives no type");
      } else {
        fail(p, "a metric name holds " + byteText(*p));
      }
      return p;
    }
    case Step::typeWordBlanks:
      if (c == '\n') {
        fail(p, "TYPE gives no type");
        return p;
      }
      word.clear();
      step = Step::typeWord;
      return p;
    case Step::typeWord:
      p = wordBytes(p, end, keptTypeWord, isWordByte);
      if (p == end) return p;
      if (!isTypeWord(word)) {
        fail(p, "no such type: " + quoteText(word));
      } else if (*p == '\n') {
        newLine(p);
        ++p;
      } else {
        step = Step::typeEnd;
      }
      return p;
    case Step::typeEnd:
      if (c != '\n') {
        fail(p, "a TYPE line goes on after its type with " + byteText(c));
        return p;
      }
      newLine(p);
      return p + 1;
    case Step::metricName:
      p = wordBytes(p, end, keptMetricName, isMetricByte);
      if (p == end) return p;
      beginSample();
      if (*p == '{') {
        step = Step::labelStart;
        return p + 1;
      }
      if (isBlank(*p)) {
        step = Step::afterName;
      } else if (*p == '\n') {
        fail(p, "a sample without a value");
      } else {
        fail(p, "a metric name holds " + byteText(*p));
      }
      return p;
    case Step::afterName:
      if (c == '{') {
        step = Step::labelStart;
        return p + 1;
      }
      step = Step::afterLabels;
      return p;
    case Step::labelStart:
      if (c == '}') {
        step = Step::afterLabels;
        return p + 1;
      }
      if (!isLabelStart(c)) {
        fail(p, c == '\n' ? std::string("the line ends inside the labels")
                          : "expected a label name or \"}\", found " + byteText(c));
        return p;
      }
      word.clear();
      step = Step::labelName;
      return p;
    case Step::labelName:
      p = wordBytes(p, end, keptLabelName, isLabelByte);
      if (p == end) return p;
      endLabelName(p);
      if (failed()) return p;
      step = Step::beforeEquals;
      return p;
    case Step::beforeEquals:
      if (c != '=') {
        fail(p, "expected \"=\" after a label name, found " + byteText(c));
        return p;
      }
      step = Step::beforeQuote;
      return p + 1;
    case Step::beforeQuote:
      if (c != '"') {
        fail(p, "expected '\"' to open a label value, found " + byteText(c));
        return p;
      }
      kept = label == vhostLabel   ? &vhost
             : label == queueLabel ? &queue
             : label == nodeLabel  ? &node
                                   : nullptr;
      step = Step::labelValue;
      return p + 1;
    case Step::labelValue:
      return labelValueBytes(p, end);
    case Step::labelEscape: {
      const char decoded = c == 'n' ? '\n' : c;
      if (c != '\\' && c != '"' && c != 'n') {
        fail(p, c == '\n' ? std::string("the line ends inside a label value")
                          : "a label value holds the unknown escape \\" + quoteText(std::string_view(&c, 1)));
        return p;
      }
      if (kept != nullptr) kept->push_back(decoded);
      step = Step::labelValue;
      return p + 1;
    }
    case Step::afterLabelValue:
      if (c == ',') {
        step = Step::labelStart;
      } else if (c == '}') {
        step = Step::afterLabels;
      } else {
        fail(p, "expected \",\" or \"}\" after a label value, found " + byteText(c));
        return p;
      }
      return p + 1;
    case Step::afterLabels:
      if (c == '\n') {
        fail(p, "a sample without a value");
        return p;
      }
      number.clear();
      step = Step::value;
      return p;
    case Step::value:
    case Step::timestamp: {
      const bool isValue = step == Step::value;
      p = numberBytes(p, end);
      if (p == end || failed()) return p;
      if (isValue && !isSampleValue(number)) {
        fail(p, quoteText(number) + " is not a sample value");
        return p;
      }
      if (!isValue && !isTimestamp(number)) {
        fail(p, quoteText(number) + " is not a timestamp in milliseconds");
        return p;
      }
      if (isValue && family != Family::other) valueText.swap(number);
      if (*p == '\n') {
        endSample();
        newLine(p);
        return p + 1;
      }
      step = isValue ? Step::afterValue : Step::lineEnd;
      return p;
    }
    case Step::afterValue:
    case Step::lineEnd:
      if (c == '\n') {
        endSample();
        newLine(p);
        return p + 1;
      }
      if (step == Step::lineEnd) {
        fail(p, "a sample goes on after its timestamp with " + byteText(c));
        return p;
      }
      number.clear();
      step = Step::timestamp;
      return p;
  }
  return p;
}

// The fast way through a label value: runs of bytes that need nothing but the UTF-8 check are taken,
// and kept as one append when the value has a meaning.
const char* ConsumerCountDecoder::State::labelValueBytes(const char* p, const char* end) {
  const char* run = p;
  for (; p < end; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (utf8Left != 0) {
      if (b < utf8Low || b > utf8High) break;
      --utf8Left;
      utf8Low = 0x80;
      utf8High = 0xbf;
      continue;
    }
    if (b == '"' || b == '\\' || b == '\n') break;
    if (b < 0x80) continue;
    // The lead byte of a character of 2 to 4 bytes: no overlong forms, surrogates or code points
    // beyond U+10FFFF.
    if (b >= 0xc2 && b <= 0xdf) {
      utf8Left = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      utf8Left = 2;
      if (b == 0xe0) utf8Low = 0xa0;
      if (b == 0xed) utf8High = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      utf8Left = 3;
      if (b == 0xf0) utf8Low = 0x90;
      if (b == 0xf4) utf8High = 0x8f;
    } else {
      break;
    }
  }
  if (kept != nullptr) kept->append(run, static_cast<std::size_t>(p - run));
  if (p == end) return p;
  const auto b = static_cast<unsigned char>(*p);
  if (utf8Left != 0 || b >= 0x80) {
    fail(p, "a label value is not UTF-8 at " + byteText(*p));
  } else if (b == '\\') {
    step = Step::labelEscape;
  } else if (b == '\n') {
    fail(p, "the line ends inside a label value");
  } else {
    if (kept != nullptr) longestText = std::max(longestText, kept->size());
    kept = nullptr;
    step = Step::afterLabelValue;
  }
  return p + 1;
}

const char* ConsumerCountDecoder::State::numberBytes(const char* p, const char* end) {
  const char* stop = p;
  while (stop < end && !isBlank(*stop) && *stop != '\n') ++stop;
  if (number.size() + static_cast<std::size_t>(stop - p) > longestNumber) {
    fail(p + (longestNumber - number.size()),
         "a number of more than " + std::to_string(longestNumber) + " characters");
    return stop;
  }
  number.append(p, stop);
  return stop;
}

void ConsumerCountDecoder::State::beginSample() {
  family = word == consumersFamily  ? Family::consumers
           : word == identityFamily ? Family::identity
                                    : Family::other;
  seen = 0;
  vhost.clear();
  queue.clear();
  node.clear();
}

void ConsumerCountDecoder::State::endLabelName(const char* p) {
  label = noLabel;
  if (family == Family::consumers && word == "vhost") label = vhostLabel;
  if (family == Family::consumers && word == "queue") label = queueLabel;
  if (family == Family::identity && word == "rabbitmq_node") label = nodeLabel;
  if (!isBlank(*p) && *p != '=') {
    fail(p, "a label name holds " + byteText(*p));
  } else if ((seen & label) != 0) {
    fail(p, "the label " + word + " is given twice");
  }
  seen |= label;
}

void ConsumerCountDecoder::State::endSample() {
  if (family == Family::consumers) {
    if ((seen & (vhostLabel | queueLabel)) != (vhostLabel | queueLabel)) {
      noteTypeProblem("a " + std::string(consumersFamily) + " sample without its " +
                      ((seen & vhostLabel) == 0 ? "vhost" : "queue") + " label is left out");
      return;
    }
    if (!keepsSample()) return;
    std::optional<std::int64_t> count = countOf(valueText);
    if (!count) {
      noteTypeProblem("the consumers of queue " + quoteText(queue) + " in vhost " + quoteText(vhost) +
                      " are " + valueText + ", not a count");
    }
    keptText += vhost.size() + queue.size();
    result.queues.push_back(QueueConsumers{std::move(vhost), std::move(queue), count});
  } else if (family == Family::identity) {
    if ((seen & nodeLabel) == 0) {
      noteTypeProblem("a " + std::string(identityFamily) + " sample without its rabbitmq_node label");
    } else if (!result.node) {
      result.node = std::move(node);
    } else if (*result.node != node) {
      noteTypeProblem("a second " + std::string(identityFamily) + " names node " + quoteText(node) +
                      ", not " + quoteText(*result.node));
    }
  }
}

void ConsumerCountDecoder::State::noteTypeProblem(std::string what) {
  if (result.typeError) return;
  result.typeError = Error{ErrorKind::broker, "line " + std::to_string(line) + ": " + std::move(what)};
}

void ConsumerCountDecoder::State::fail(const char* p, std::string what) {
  error = "not the Prometheus text format: line " + std::to_string(line) + ", column " +
          std::to_string(offsetOf(p) - lineOffset + 1) + ": " + std::move(what);
}

void ConsumerCountDecoder::State::finish() {
  if (failed() || step == Step::lineStart) return;
  error = "not the Prometheus text format: line " + std::to_string(line) + ", column " +
          std::to_string(pieceOffset - lineOffset + 1) +
          ": the body ends inside the line, before its line feed";
}

ConsumerCountDecoder::ConsumerCountDecoder(SampleFilter filter)
    : state_(std::make_unique<State>(std::move(filter))) {}
ConsumerCountDecoder::~ConsumerCountDecoder() = default;
ConsumerCountDecoder::ConsumerCountDecoder(ConsumerCountDecoder&&) noexcept = default;
ConsumerCountDecoder& ConsumerCountDecoder::operator=(ConsumerCountDecoder&&) noexcept = default;

void ConsumerCountDecoder::feed(std::string_view piece) {
  if (!state_->failed()) state_->feed(piece);
}

bool ConsumerCountDecoder::failed() const {
  return state_->failed();
}

std::optional<PassedBound> ConsumerCountDecoder::passedBound(const SampleBounds& bounds) const {
  const State& state = *state_;
  if (bounds.maxSamples != 0 && bounds.samplesBefore + state.result.queues.size() > bounds.maxSamples)
    return PassedBound::samples;
  if (state.longestText > bounds.maxText || (state.kept != nullptr && state.kept->size() > bounds.maxText))
    return PassedBound::text;
  return std::nullopt;
}

std::size_t ConsumerCountDecoder::heldBytes() const {
  const State& state = *state_;
  return state.result.queues.capacity() * sizeof(QueueConsumers) + state.keptText +
         (state.kept != nullptr ? state.kept->capacity() : 0);
}

Expected<ConsumerCounts> ConsumerCountDecoder::finish() {
  State& state = *state_;
  state.finish();
  Expected<ConsumerCounts> result = state.error
                                        ? Expected<ConsumerCounts>(Error{ErrorKind::broker, *state.error})
                                        : Expected<ConsumerCounts>(std::move(state.result));
  state_ = std::make_unique<State>(std::move(state.filter));
  return result;
}

Expected<ConsumerCounts> decodeConsumerCounts(std::string_view body, const SampleFilter& filter) {
  ConsumerCountDecoder decoder(filter);
  decoder.feed(body);
  return decoder.finish();
}

}  // namespace quenlor::exposition
