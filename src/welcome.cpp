/*
 * Answers with a plain-text page, whatever the request: a title, the version and the path of the
 * metrics.
 */
#include "welcome.hpp"

#include "base/print_line.hpp"

namespace quenlor {

void rootHandler(http::ResponseWriter& out, const http::Request&) {
  out.setHeader("Content-Type", "text/plain; charset=utf-8");
  out.write(printLineText({"Welcome to Quenlor RabbitMQ exporter", "version: ", version}));
  out.write(printLineText({"The metrics are available here: /metrics "}));
}

}  // namespace quenlor
