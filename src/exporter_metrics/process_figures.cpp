#include "exporter_metrics/process_figures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/unique_fd.hpp"
#include "base/whole_file.hpp"

namespace quenlor::exporter_metrics {

namespace {

// The next blank-separated decimal number of `text`, taken off its front.
std::optional<std::uint64_t> nextNumber(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || (end != text.data() + text.size() && *end != ' ' && *end != '\n'))
    return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Skips one blank-separated field of any text.
bool skipField(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  const std::size_t end = text.find_first_of(" \n", start);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return true;
}

// /proc/self/stat is one short line (the command name is at most 16 bytes): one read into a buffer
// on the stack, no allocation.
std::optional<StatFields> readOwnStat() {
  const UniqueFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::array<char, 1024> buffer;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return parseStatLine(std::string_view(buffer.data(), filled));
}

// Descriptors open now, less the one that lists them. The entries are read straight into a
// buffer on the stack: opendir's allocation and fstat would cost as much as the listing.
std::optional<std::uint64_t> countOpenFds() {
  const UniqueFd listing(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return std::nullopt;
  alignas(dirent64) std::array<char, 8192> buffer;
  std::uint64_t entries = 0;
  for (;;) {
    const long got = ::getdents64(listing.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      if (entry->d_name[0] != '.') ++entries;
      at += entry->d_reclen;
    }
  }
  return entries > 0 ? entries - 1 : 0;
}

}  // namespace

std::optional<StatFields> parseStatLine(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // After the command: state (field 3), then numbers; utime and stime are fields 14 and 15,
  // starttime, vsize and rss 22 to 24.
  StatFields fields;
  const auto skip = [&rest](int count) {
    for (int i = 0; i < count; ++i) {
      if (!skipField(rest)) return false;
    }
    return true;
  };
  const auto take = [&rest](std::uint64_t& into) {
    const auto value = nextNumber(rest);
    if (value) into = *value;
    return value.has_value();
  };
  if (!skip(11) || !take(fields.userTicks) || !take(fields.systemTicks) || !skip(6) ||
      !take(fields.startTicks) || !take(fields.virtualBytes) || !take(fields.residentPages))
    return std::nullopt;
  return fields;
}

std::optional<std::uint64_t> parseBootTime(std::string_view procStat) {
  for (std::size_t at = 0; at < procStat.size();) {
    std::size_t end = procStat.find('\n', at);
    if (end == std::string_view::npos) end = procStat.size();
    std::string_view line = procStat.substr(at, end - at);
    if (line.starts_with("btime ")) {
      line.remove_prefix(5);
      auto value = nextNumber(line);
      if (value && line.find_first_not_of(' ') == std::string_view::npos) return value;
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

ProcessReader::ProcessReader()
    : ticksPerSecond_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      pageSize_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
  // /proc/stat has a line per processor and interrupt: read once, at start.
  const auto procStat = readWholeFile("/proc/stat", 4 << 20);
  const auto bootTime = procStat ? parseBootTime(*procStat) : std::nullopt;
  const auto own = readOwnStat();
  if (bootTime && own && ticksPerSecond_ > 0)
    startTimeSeconds_ =
        static_cast<double>(*bootTime) + static_cast<double>(own->startTicks) / ticksPerSecond_;
}

std::optional<ProcessFigures> ProcessReader::read() const {
  const auto stat = readOwnStat();
  const auto openFds = countOpenFds();
  rlimit limit{};
  if (!stat || !openFds || !startTimeSeconds_ || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return ProcessFigures{
      .cpuSeconds = static_cast<double>(stat->userTicks + stat->systemTicks) / ticksPerSecond_,
      .residentBytes = stat->residentPages * pageSize_,
      .virtualBytes = stat->virtualBytes,
      .openFds = *openFds,
      .maxFds = static_cast<std::uint64_t>(limit.rlim_cur),
      .startTimeSeconds = *startTimeSeconds_,
  };
}

}  // namespace quenlor::exporter_metrics
