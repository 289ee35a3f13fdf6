// The welcome page on 127.0.0.1:PORT (first argument, default 9291) until killed; over TLS when a
// certificate and its key (PEM files) follow the port.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/listener_policy.hpp"
#include "http/server.hpp"
#include "log/process_log.hpp"
#include "welcome.hpp"

namespace {

// TLS with one certificate; every request authorized, nothing added.
class TlsOnly final : public quenlor::http::ListenerPolicy {
 public:
  explicit TlsOnly(std::shared_ptr<boost::asio::ssl::context> context) : context_(std::move(context)) {}
  std::shared_ptr<boost::asio::ssl::context> tls() const override { return context_; }
  // An empty optional means no refusal, so the request goes through.
  std::optional<quenlor::http::Refusal> authorize(const quenlor::http::Request&) const override { return {}; }
  bool slowToAuthorize(const quenlor::http::Request&) const override { return false; }
  const quenlor::http::HeaderFields& extraHeaders() const override { return none_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
  // Stays empty; a member because extraHeaders() returns a reference, which must not outlive what
  // it names.
  quenlor::http::HeaderFields none_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlor;
  log::ProcessLog& processLog = log::ProcessLog::instance();
  const std::string port = argc > 1 ? argv[1] : "9291";
  http::PolicySource policy;
  // Both files are needed: with "9291 cert.pem" alone argc is 3, and the policy source stays
  // empty.
  if (argc > 3) {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->use_certificate_chain_file(argv[2], ec);
    // Tried only after the certificate loaded, since a second call would overwrite the first error
    // in ec.
    if (!ec) context->use_private_key_file(argv[3], boost::asio::ssl::context::pem, ec);
    if (ec) {
      processLog.writeLine({"bench: certificate or key:", ec.message()});
      return 1;
    }
    std::shared_ptr<const http::ListenerPolicy> tlsOnly = std::make_shared<TlsOnly>(std::move(context));
    // The capture by value shares ownership, so the policy and its TLS context live as long as
    // this source, and each call returns the same one.
    policy = [tlsOnly] { return tlsOnly; };
  }
  http::RouteTable routes;
  routes.handleSubtree("/", rootHandler);
  auto server = http::Server::listen("127.0.0.1:" + port, std::move(routes), std::move(policy));
  if (!server) {
    processLog.writeLine(server.error());
    return 1;
  }
  // Whatever serve() returns is logged, and the exit status is then 0.
  processLog.writeLine((*server)->serve());
  return 0;
}
