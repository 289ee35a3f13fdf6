/*
 * Starts an nginx child process on a loopback port picked by the kernel, with a configuration
 * written into a temporary directory named after this process's pid. The constructor writes the
 * configuration, spawns nginx and polls the port until it answers, so a constructed object is
 * either ready to serve or has pid_ at -1. The destructor stops and reaps the child before
 * deleting its directory. Connection counts are read over HTTP from nginx's own status page.
 */
#include "private_nginx.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace quenlor::bench {

namespace {

// Binding with sin_port left at zero makes the kernel choose an unused port, which getsockname
// then reads back in network byte order.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A completed TCP handshake is the whole test; no request is sent. nginx counts each successful
// probe as an accepted connection.
bool accepting(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

// libcurl aborts the transfer if the returned count differs from size * count.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

PrivateNginx::PrivateNginx(const std::filesystem::path& fixture)
    : prefix_(std::filesystem::temp_directory_path() / ("bench-nginx-" + std::to_string(::getpid()))),
      port_(freePort()) {
  std::filesystem::create_directories(prefix_ / "logs");
  const std::string conf = (prefix_ / "nginx.conf").string();
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before nginx is spawned. "daemon off" keeps nginx in the spawned process, which makes
  // pid_ the right one to signal and wait for.
  std::ofstream(conf) << "daemon off;\n"
                         "worker_processes 2;\n"
                         "pid "
                      << (prefix_ / "nginx.pid").string() << ";\n"
                      << "error_log " << (prefix_ / "logs/error.log").string() << " warn;\n"
                      << "events { worker_connections 1024; }\n"
                         "http {\n"
                         "  access_log off;\n"
                         "  keepalive_requests 10000000;\n"
                         "  keepalive_timeout 120s;\n"
                         "  server {\n"
                         "    listen 127.0.0.1:"
                      << port_ << ";\n"
                      << "    root " << fixture.parent_path().string() << ";\n"
                      << "    location = /api/queues {\n"
                         "      default_type application/json;\n"
                         "      gzip_static on;\n"
                         "      try_files /"
                      << fixture.filename().string() << " =404;\n"
                      << "    }\n"
                         "    location = /nginx_status { stub_status; }\n"
                         "  }\n"
                         "}\n";
  const std::string prefix = prefix_.string() + "/";
  const std::string errorLog = (prefix_ / "logs/error.log").string();
  std::vector<std::string> arguments = {"nginx", "-p", prefix, "-c", conf, "-e", errorLog};
  // These pointers refer into the strings of `arguments`, which must stay unchanged until the
  // spawn; the list ends with a null.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return;
  pid_ = pid;
  // Up to 200 tries 25 ms apart give nginx about five seconds to start listening.
  for (int attempt = 0; attempt < 200 && !accepting(port_); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!accepting(port_)) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // The child is already reaped, so its pid must not be signalled again by the destructor.
    pid_ = -1;
  }
}

PrivateNginx::~PrivateNginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload keeps a filesystem error from being thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(prefix_, ignored);
}

long PrivateNginx::acceptedConnections() const {
  CURL* curl = curl_easy_init();
  std::string page;
  const std::string status = url() + "/nginx_status";
  curl_easy_setopt(curl, CURLOPT_URL, status.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // "Active connections: N \nserver accepts handled requests\n A H R \n..."
  const std::size_t counters = page.find("requests\n");
  if (counters == std::string::npos) return -1;
  // "requests\n" is 9 characters long, and stol skips the space after it and stops at the next
  // one: " 12 12 40" gives 12, the accepts. An unreachable server leaves the page empty and gives
  // -1 above.
  return std::stol(page.substr(counters + 9));
}

}  // namespace quenlor::bench
