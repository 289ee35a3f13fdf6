// The process log's line form, the program tag, and the system-logger connection against
// stand-in sockets in a temporary folder.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listeners.hpp"
#include "log/dated_line.hpp"
#include "log/process_log.hpp"
#include "log/program_tag.hpp"
#include "log/syslog_writer.hpp"
#include "recording_destination.hpp"

namespace quenlor::log {
namespace {

using testing::addressOf;
using testing::Listener;
using testing::sixTries;
using testing::TempFolder;

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// "<190>Mmm dd HH:MM:SS tag[pid]: " for this process.
std::string messageHead(const std::string& tag) {
  return "<190>[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] " + tag + "\\[" +
         std::to_string(::getpid()) + "\\]: ";
}

class CapturingDestination final : public LogDestination {
 public:
  Expected<std::size_t> write(std::string_view block) override {
    blocks.emplace_back(block);
    return block.size();
  }
  std::vector<std::string> blocks;
};

// The process log is the one global: every test that redirects it puts standard error back.
struct DestinationRestorer {
  ~DestinationRestorer() { ProcessLog::instance().setDestination(standardError()); }
};

TEST(ProcessLogLine, HeaderIsLocalDateAndTime) {
  struct Case {
    int year, month, day, hour, minute, second;
    std::string header;
  };
  const std::vector<Case> cases = {
      {2024, 6, 5, 14, 3, 9, "2024/06/05 14:03:09 "},
      {2023, 12, 31, 23, 59, 59, "2023/12/31 23:59:59 "},
      {2025, 1, 1, 0, 0, 0, "2025/01/01 00:00:00 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineHeader(localTime(c.year, c.month, c.day, c.hour, c.minute, c.second)), c.header);
  }
}

TEST(ProcessLogLine, OneWritePerLineOperandsJoinedByOneBlank) {
  DestinationRestorer restore;
  auto capture = std::make_shared<CapturingDestination>();
  ProcessLog::instance().setDestination(capture);
  ProcessLog::instance().writeLine(Error{ErrorKind::server, "listen tcp :9201: address already in use"});
  ProcessLog::instance().writeLine({"a ", "b"});
  ProcessLog::instance().writeLine(Error{ErrorKind::server, "first\nsecond"});
  ProcessLog::instance().writeLine(std::string_view{});
  ProcessLog::instance().flush();

  const std::string header = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::vector<std::string> bodies = {"listen tcp :9201: address already in use\n", "a  b\n",
                                           "first\nsecond\n", "\n"};
  ASSERT_EQ(capture->blocks.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(std::regex_match(capture->blocks[i], std::regex(header + bodies[i]))) << capture->blocks[i];
  }
}

TEST(ProgramTag, LastElementOfThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/exporter", "exporter"},
      {"exporter", "exporter"},
      {"./bin/exporter/", "exporter"},
      {"bin//exporter//", "exporter"},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
      {"/exporter", "exporter"},
      {"a b/c d", "c d"},
  };
  for (const auto& [path, tag] : cases) EXPECT_EQ(programTag(path), tag) << path;
}

TEST(SyslogMessage, TimestampPadsTheDayWithABlank) {
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {localTime(2024, 6, 5, 14, 3, 9), "Jun  5 14:03:09"},
      {localTime(2024, 1, 15, 0, 0, 0), "Jan 15 00:00:00"},
      {localTime(2024, 12, 1, 23, 59, 58), "Dec  1 23:59:58"},
      {localTime(2024, 9, 30, 7, 8, 9), "Sep 30 07:08:09"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(syslogTimestamp(when), text);
}

TEST(SyslogMessage, LineFeedAddedOnlyWhenMissing) {
  const std::time_t when = localTime(2024, 6, 5, 14, 3, 9);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "<190>Jun  5 14:03:09 exporter[812]: \n"},
      {"boom", "<190>Jun  5 14:03:09 exporter[812]: boom\n"},
      {"boom\n", "<190>Jun  5 14:03:09 exporter[812]: boom\n"},
      {"a\nb", "<190>Jun  5 14:03:09 exporter[812]: a\nb\n"},
      {"a\n\n", "<190>Jun  5 14:03:09 exporter[812]: a\n\n"},
  };
  for (const auto& [block, message] : cases) {
    EXPECT_EQ(syslogMessage(190, when, "exporter", 812, block), message);
  }
  EXPECT_EQ(syslogMessage(0, when, "", 1, "x"), "<0>Jun  5 14:03:09 [1]: x\n");
}

TEST(SyslogConnection, SystemTriesDatagramThenStreamAtThreePaths) {
  const std::vector<std::pair<int, std::string>> expected = {
      {SOCK_DGRAM, "/dev/log"},  {SOCK_DGRAM, "/var/run/syslog"},  {SOCK_DGRAM, "/var/run/log"},
      {SOCK_STREAM, "/dev/log"}, {SOCK_STREAM, "/var/run/syslog"}, {SOCK_STREAM, "/var/run/log"},
  };
  const auto& tries = systemSyslogSockets();
  ASSERT_EQ(tries.size(), expected.size());
  for (std::size_t i = 0; i < tries.size(); ++i) {
    EXPECT_EQ(tries[i].type, expected[i].first) << i;
    EXPECT_EQ(tries[i].path, expected[i].second) << i;
  }
}

TEST(SyslogConnection, EachBlockArrivesAsOneMessage) {
  TempFolder dir;
  Listener logger(SOCK_DGRAM, dir / "dev-log");
  ASSERT_TRUE(logger.ok());
  auto writer = openSyslogWriter(190, "exporter", sixTries(dir));
  ASSERT_TRUE(writer.ok());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024/06/05 14:03:09 broker unreachable\n", "2024/06/05 14:03:09 broker unreachable\n"},
      {"no line feed", "no line feed\n"},
      {"", "\n"},
      {"first\nsecond\nthird", "first\nsecond\nthird\n"},
  };
  for (const auto& [block, body] : cases) {
    auto written = (*writer)->write(block);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(*written, block.size());
    const auto message = logger.receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::regex_match(*message, std::regex(messageHead("exporter") + body))) << *message;
  }
}

// Which stand-in gets the message shows which of the six tries connected.
TEST(SyslogConnection, FirstTryThatConnectsWins) {
  struct Case {
    std::vector<std::pair<int, std::string>> listeners;
    std::size_t receiver;  // index into listeners
  };
  const std::vector<Case> cases = {
      {{{SOCK_DGRAM, "dev-log"}}, 0},
      {{{SOCK_STREAM, "dev-log"}}, 0},  // the three datagram tries fail; the fourth connects
      {{{SOCK_STREAM, "dev-log"}, {SOCK_DGRAM, "log"}}, 1},
      {{{SOCK_STREAM, "log"}, {SOCK_STREAM, "syslog"}}, 1},
      {{{SOCK_DGRAM, "log"}, {SOCK_DGRAM, "syslog"}, {SOCK_STREAM, "dev-log"}}, 1},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    TempFolder dir;
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const auto& [type, name] : cases[n].listeners) {
      listeners.push_back(std::make_unique<Listener>(type, dir / name));
      ASSERT_TRUE(listeners.back()->ok());
    }
    auto writer = openSyslogWriter(190, "tag", sixTries(dir));
    ASSERT_TRUE(writer.ok()) << "case " << n;
    ASSERT_TRUE((*writer)->write("probe").ok()) << "case " << n;
    const auto message = listeners[cases[n].receiver]->receive();
    ASSERT_TRUE(message.has_value()) << "case " << n;
    EXPECT_TRUE(std::regex_match(*message, std::regex(messageHead("tag") + "probe\n"))) << *message;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (i != cases[n].receiver) {
        EXPECT_FALSE(listeners[i]->anythingArrived()) << "case " << n << " " << i;
      }
    }
  }
}

TEST(SyslogConnection, NothingListeningIsADeliveryError) {
  TempFolder dir;
  {
    auto writer = openSyslogWriter(190, "tag", sixTries(dir));
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().message, "Unix syslog delivery error");
  }
  {
    // A listener of one kind does not take the other kind's connection.
    Listener datagram(SOCK_DGRAM, dir / "dev-log");
    auto writer = openSyslogWriter(190, "tag", {{SOCK_STREAM, dir / "dev-log"}});
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().message, "Unix syslog delivery error");
  }
}

TEST(SyslogConnection, PriorityOutsideRangeIsRefused) {
  TempFolder dir;
  Listener logger(SOCK_DGRAM, dir / "dev-log");
  for (int priority : {-1, 192, 1000}) {
    auto writer = openSyslogWriter(priority, "tag", sixTries(dir));
    ASSERT_FALSE(writer.ok()) << priority;
    EXPECT_NE(writer.error().message, "Unix syslog delivery error");
  }
  for (int priority : {0, 191}) {
    auto writer = openSyslogWriter(priority, "tag", sixTries(dir));
    ASSERT_TRUE(writer.ok()) << priority;
    ASSERT_TRUE((*writer)->write("x").ok());
    const auto message = logger.receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->substr(0, message->find('>') + 1), "<" + std::to_string(priority) + ">");
  }
  EXPECT_FALSE(logger.anythingArrived());
}

// The logger restarts: the old socket's peer is gone and a new one is bound at the same path. The
// next write fails its first send, reconnects once and arrives at the new listener.
TEST(SyslogConnection, ReconnectsAfterTheListenerIsReBound) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    TempFolder dir;
    auto logger = std::make_unique<Listener>(type, dir / "dev-log");
    auto writer = openSyslogWriter(190, "tag", sixTries(dir));
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->write("before").ok());
    const auto first = logger->receive();
    ASSERT_TRUE(first.has_value()) << type;
    EXPECT_TRUE(std::regex_match(*first, std::regex(messageHead("tag") + "before\n")));

    logger.reset();
    logger = std::make_unique<Listener>(type, dir / "dev-log");
    ASSERT_TRUE(logger->ok());
    auto written = (*writer)->write("after");
    ASSERT_TRUE(written.ok()) << type << ": " << written.error().message;
    const auto second = logger->receive();
    ASSERT_TRUE(second.has_value()) << type;
    EXPECT_TRUE(std::regex_match(*second, std::regex(messageHead("tag") + "after\n"))) << *second;
  }
}

// A peer that vanished must give an error value: a SIGPIPE would end this test process. The writer
// is then without a connection and connects afresh on its next write.
TEST(SyslogConnection, VanishedPeerGivesAnErrorThenConnectsAgainLater) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    TempFolder dir;
    auto logger = std::make_unique<Listener>(type, dir / "dev-log");
    auto writer = openSyslogWriter(190, "tag", sixTries(dir));
    ASSERT_TRUE(writer.ok());
    if (type == SOCK_STREAM) {
      ASSERT_TRUE(logger->acceptOne());
    }
    logger.reset();

    auto lost = (*writer)->write("lost");
    ASSERT_FALSE(lost.ok()) << type;
    EXPECT_EQ(lost.error().message, "Unix syslog delivery error");

    logger = std::make_unique<Listener>(type, dir / "dev-log");
    ASSERT_TRUE((*writer)->write("found").ok()) << type;
    const auto message = logger->receive();
    ASSERT_TRUE(message.has_value()) << type;
    EXPECT_TRUE(std::regex_match(*message, std::regex(messageHead("tag") + "found\n"))) << *message;
  }
}

// On a stream, messages follow one another with nothing between them but their line feeds.
TEST(SyslogConnection, StreamCarriesMessagesBackToBack) {
  TempFolder dir;
  Listener logger(SOCK_STREAM, dir / "log");
  auto writer = openSyslogWriter(190, "tag", sixTries(dir));
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->write("one\n").ok());
  ASSERT_TRUE((*writer)->write("two").ok());
  for (const char* body : {"one\n", "two\n"}) {
    const auto message = logger.receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::regex_match(*message, std::regex(messageHead("tag") + body))) << *message;
  }
}

// The last holder closes the socket: a stream listener sees end of file once the process log and
// the opener have both let go.
TEST(SyslogConnection, SocketClosedWhenTheLastHolderLetsGo) {
  DestinationRestorer restore;
  TempFolder dir;
  Listener logger(SOCK_STREAM, dir / "dev-log");
  {
    auto writer = openSyslogWriter(190, "tag", sixTries(dir));
    ASSERT_TRUE(writer.ok());
    ProcessLog::instance().setDestination(*writer);
  }
  ASSERT_TRUE(logger.acceptOne());
  ProcessLog::instance().writeLine(Error{ErrorKind::server, "still open"});
  const auto message = logger.receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(std::regex_search(*message, std::regex(": [0-9/]{10} [0-9:]{8} still open\n$"))) << *message;

  ProcessLog::instance().setDestination(standardError());
  pollfd closed{logger.connection(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::read(logger.connection(), &byte, 1), 0);
}

// Each scrape shows a logger can be reached and makes the process's one writer the log's
// destination: however many lines wait in the queue, they share that writer's connection (and at
// most the one the latest scrape made), and reach the logger in order once the writer is free.
TEST(SyslogConnection, LinesQueuedForTheOneWriterHoldNoConnectionEach) {
  DestinationRestorer restore;
  TempFolder dir;
  Listener logger(SOCK_DGRAM, dir / "dev-log");
  ASSERT_TRUE(logger.ok());
  auto writer = std::make_shared<SyslogWriter>(190, "tag", sixTries(dir));
  auto journal = std::make_shared<testing::Journal>();
  auto holder = std::make_shared<testing::RecordingDestination>("holder", journal, testing::Gate::shut);
  ProcessLog::instance().setDestination(holder);
  ProcessLog::instance().writeLine("hold the writer");
  ASSERT_TRUE(holder->waitUntilEntered(1));

  const auto openDescriptors = [] {
    const std::filesystem::directory_iterator listing("/proc/self/fd");
    return std::distance(std::filesystem::begin(listing), std::filesystem::end(listing));
  };
  const auto before = openDescriptors();
  constexpr int scrapes = 300;
  for (int i = 0; i < scrapes; ++i) {
    ASSERT_TRUE(writer->connectAfresh().ok()) << i;
    ProcessLog::instance().setDestination(writer);
    ProcessLog::instance().writeLine({"scrape", std::to_string(i)});
  }
  EXPECT_LE(openDescriptors(), before + 2);

  holder->open();
  for (int i = 0; i < scrapes; ++i) {
    const auto message = logger.receive();
    ASSERT_TRUE(message.has_value()) << i;
    EXPECT_TRUE(std::regex_search(*message, std::regex(" scrape " + std::to_string(i) + "\n$"))) << *message;
  }
}

// A logger that stops reading (hung, its queue full) costs each write a bounded wait, never a
// write that blocks for good under the log's lock; once it reads again, lines arrive again.
TEST(SyslogConnection, LoggerThatStopsReadingDoesNotHoldWrites) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    TempFolder dir;
    Listener logger(type, dir / "dev-log");
    auto opened = openSyslogWriter(190, "tag", sixTries(dir));
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<SyslogWriter> writer = *opened;

    // Fill the logger's queue on a thread of its own, so a write that never returned fails the
    // test instead of hanging it.
    struct Outcome {
      std::mutex lock;
      std::condition_variable done;
      bool finished = false;
      bool sawFailureOrStall = false;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([writer, outcome] {
      const std::string block(8 << 10, 'x');
      bool stalled = false;
      for (int i = 0; i < 2000 && !stalled; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = writer->write(block).ok();
        stalled = !ok || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
      }
      std::lock_guard guard(outcome->lock);
      outcome->finished = true;
      outcome->sawFailureOrStall = stalled;
      outcome->done.notify_all();
    }).detach();
    {
      std::unique_lock guard(outcome->lock);
      ASSERT_TRUE(outcome->done.wait_for(guard, std::chrono::seconds(60), [&] { return outcome->finished; }))
          << "a write to a logger that stopped reading never returned (type " << type << ")";
      EXPECT_TRUE(outcome->sawFailureOrStall) << "the queue never filled (type " << type << ")";
    }

    if (type == SOCK_DGRAM) {
      // The logger reads again: the queue drains and the next line arrives.
      while (logger.receive(0).has_value()) {
      }
      ASSERT_TRUE(writer->write("recovered").ok());
      std::optional<std::string> message;
      for (int i = 0; i < 100 && !(message && message->find("recovered") != std::string::npos); ++i)
        message = logger.receive();
      ASSERT_TRUE(message.has_value());
      EXPECT_TRUE(std::regex_match(*message, std::regex(messageHead("tag") + "recovered\n"))) << *message;
    }
  }
}

// Non-blocking connects (or datagram sends) to `path` until the kernel refuses one with EAGAIN:
// the stream listener's backlog, or the datagram listener's queue, is then full for as long as
// the returned sockets live. Nothing when it never fills.
std::optional<std::vector<UniqueFd>> fillUp(int type, const std::string& path) {
  std::vector<UniqueFd> held;
  const sockaddr_un address = addressOf(path);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
  if (type == SOCK_DGRAM) {
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(sender.get(), target, sizeof address) != 0) return std::nullopt;
    for (int i = 0; i < 100000; ++i) {
      if (::send(sender.get(), "x", 1, 0) != 1) {
        if (errno != EAGAIN) return std::nullopt;
        held.push_back(std::move(sender));
        return held;
      }
    }
    return std::nullopt;
  }
  for (int i = 0; i < 1000; ++i) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(socket.get(), target, sizeof address) != 0) {
      if (errno != EAGAIN) return std::nullopt;
      return held;
    }
    held.push_back(std::move(socket));
  }
  return std::nullopt;
}

// Opening runs on an event loop. A stream listener with no room in its backlog fails that try at
// once and the next try is made; a datagram listener whose queue is full still connects at once.
// Ten full stream tries that each waited out the one-second send bound would take ten seconds.
TEST(SyslogConnection, FullStreamBacklogFailsItsTryAtOnce) {
  TempFolder dir;
  Listener full(SOCK_STREAM, dir / "full");
  Listener datagram(SOCK_DGRAM, dir / "datagram");
  ASSERT_TRUE(full.ok() && datagram.ok());
  const auto backlog = fillUp(SOCK_STREAM, dir / "full");
  ASSERT_TRUE(backlog.has_value()) << "the backlog never filled";

  {
    auto writer = openSyslogWriter(190, "tag", {{SOCK_STREAM, dir / "full"}});
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().message, "Unix syslog delivery error");
  }
  {
    std::vector<SyslogSocket> tries(10, SyslogSocket{SOCK_STREAM, dir / "full"});
    tries.push_back({SOCK_DGRAM, dir / "datagram"});
    const auto start = std::chrono::steady_clock::now();
    auto writer = openSyslogWriter(190, "tag", tries);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(writer.ok());
    EXPECT_LT(took, std::chrono::seconds(5)) << "the full tries waited for room";
    ASSERT_TRUE((*writer)->write("probe").ok());
    const auto message = datagram.receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::regex_match(*message, std::regex(messageHead("tag") + "probe\n"))) << *message;
  }
  {
    while (datagram.receive(0).has_value()) {
    }
    const auto queue = fillUp(SOCK_DGRAM, dir / "datagram");
    ASSERT_TRUE(queue.has_value()) << "the datagram queue never filled";
    auto writer = openSyslogWriter(190, "tag", {{SOCK_STREAM, dir / "full"}, {SOCK_DGRAM, dir / "datagram"}});
    EXPECT_TRUE(writer.ok());
  }
}

// The stream socket is connected without waiting, but the writer thread's sends wait for a logger
// that reads: a message many times the socket's buffer arrives whole, on the one connection.
TEST(SyslogConnection, StreamOpenedWithoutWaitingSendsLargeMessagesWhole) {
  TempFolder dir;
  Listener logger(SOCK_STREAM, dir / "dev-log");
  auto opened = openSyslogWriter(190, "tag", sixTries(dir));
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<SyslogWriter> writer = *opened;
  ASSERT_TRUE(logger.acceptOne());

  const std::string block(1 << 20, 'x');
  std::optional<Expected<std::size_t>> written;
  std::optional<std::string> message;
  {
    std::jthread sender([&] { written = writer->write(block); });
    message = logger.receive();
  }
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(written->ok()) << written->error().message;
  ASSERT_TRUE(message.has_value()) << "the message did not arrive whole on the first connection";
  const std::size_t head = message->size() - block.size() - 1;
  EXPECT_TRUE(std::regex_match(message->substr(0, head), std::regex(messageHead("tag"))));
  EXPECT_TRUE(message->compare(head, std::string::npos, block + "\n") == 0);
}

}  // namespace
}  // namespace quenlor::log
