#pragma once
// A private nginx on loopback for the benchmarks: its own prefix, configuration and pid, serving
// one fixture file as the queue listing, stopped by its PID.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quenlor::bench {

class PrivateNginx {
 public:
  // Serves `fixture` (and `fixture`.gz to clients that accept gzip) at /api/queues, and the
  // connection counters at /nginx_status.
  explicit PrivateNginx(const std::filesystem::path& fixture);
  ~PrivateNginx();
  PrivateNginx(const PrivateNginx&) = delete;
  PrivateNginx& operator=(const PrivateNginx&) = delete;

  bool running() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  // Connections nginx has accepted so far (from its status page; the query itself counts as one).
  long acceptedConnections() const;

 private:
  std::filesystem::path prefix_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quenlor::bench
