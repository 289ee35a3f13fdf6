// The welcome page on 127.0.0.1:PORT (first argument, default 9291) until killed.

#include <string>

#include "http/server.hpp"
#include "log/process_log.hpp"
#include "welcome.hpp"

int main(int argc, char** argv) {
  using namespace quenlor;
  log::ProcessLog& processLog = log::ProcessLog::instance();
  const std::string port = argc > 1 ? argv[1] : "9291";
  http::RouteTable routes;
  routes.handleSubtree("/", rootHandler);
  auto server = http::Server::listen("127.0.0.1:" + port, std::move(routes));
  if (!server) {
    processLog.writeLine(server.error());
    return 1;
  }
  processLog.writeLine((*server)->serve());
  return 0;
}
