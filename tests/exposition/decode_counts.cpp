// What the decoder gives for one body, for oracle_test.py to hold against another parser's reading:
//
//   decode_counts FILE [QUEUE_FILTER]
//
// prints "ok", "type MESSAGE" or "error MESSAGE"; then "node :HEX" or "node -"; then one line
// "sample :HEX_VHOST :HEX_QUEUE COUNT" per kept sample, COUNT "?" when it was left out. Texts are in hex
// after a colon, so that any bytes, and the empty text, survive the trip.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/hex_digits.hpp"
#include "exposition/consumer_counts.hpp"

namespace {

std::string hex(const std::string& text) {
  std::string out = ":";
  for (const char c : text)
    quenlor::appendHexPair(out, static_cast<unsigned char>(c), quenlor::HexCase::lower);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: decode_counts FILE [QUEUE_FILTER]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "decode_counts: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  quenlor::exposition::SampleFilter filter;
  if (argc == 3) filter.queueName = argv[2];
  const auto decoded = quenlor::exposition::decodeConsumerCounts(body, filter);
  if (!decoded) {
    std::printf("error %s\n", decoded.error().message.c_str());
    return 0;
  }
  if (decoded->typeError) {
    std::printf("type %s\n", decoded->typeError->message.c_str());
  } else {
    std::printf("ok\n");
  }
  std::printf("node %s\n", decoded->node ? hex(*decoded->node).c_str() : "-");
  for (const quenlor::exposition::QueueConsumers& q : decoded->queues) {
    std::printf("sample %s %s %s\n", hex(q.vhost).c_str(), hex(q.queue).c_str(),
                q.consumers ? std::to_string(*q.consumers).c_str() : "?");
  }
  return 0;
}
