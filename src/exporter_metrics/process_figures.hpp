#pragma once
// The standard process figures of this process (CPU time, memory, descriptors, start time), read
// from /proc and getrlimit. Each read is a few small reads of /proc that never wait, fine on an
// event loop.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlor::exporter_metrics {

struct ProcessFigures {
  double cpuSeconds = 0;  // user and system time
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;     // the soft limit
  double startTimeSeconds = 0;  // since the Unix epoch
};

// The fields of a /proc/PID/stat line the figures need, in the kernel's units.
struct StatFields {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // after boot
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};

// The fields of one /proc/PID/stat line; none when it is not one. The command name, in
// parentheses, may hold blanks and parentheses of its own: the fields start after the last ")".
std::optional<StatFields> parseStatLine(std::string_view line);

// The boot time ("btime" line of /proc/stat) in seconds since the Unix epoch; none without one.
std::optional<std::uint64_t> parseBootTime(std::string_view procStat);

// Reads the figures of the calling process. What never changes (the clock tick, the page size, the
// start time) is read once, at construction; a reader is then safe to use from any thread.
class ProcessReader {
 public:
  ProcessReader();

  // None when /proc/self cannot be read.
  std::optional<ProcessFigures> read() const;

 private:
  double ticksPerSecond_;
  std::uint64_t pageSize_;
  std::optional<double> startTimeSeconds_;
};

}  // namespace quenlor::exporter_metrics
