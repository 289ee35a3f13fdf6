#include "web/web_policy.hpp"

#include <boost/asio/ssl/context.hpp>

#include "web/tls_context.hpp"

namespace quenlor::web {

namespace {

// A message stays on one line whatever the paths and keys it quotes hold.
std::string oneLine(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += hex[byte >> 4];
      line += hex[byte & 0xf];
    } else {
      line += c;
    }
  }
  return line;
}

Error configError(const std::string& path, const Error& cause) {
  return Error{ErrorKind::config, oneLine("web config " + path + ": " + cause.message)};
}

}  // namespace

WebPolicy::WebPolicy(std::shared_ptr<boost::asio::ssl::context> tls, std::vector<BasicAuthUser> users,
                     http::HeaderFields headers, BasicAuthOptions options)
    : tls_(std::move(tls)), gate_(std::move(users), std::move(options)), headers_(std::move(headers)) {}

LoadedWebPolicy loadWebPolicy(const std::string& path) {
  LoadedWebPolicy loaded{Error{ErrorKind::config, ""}, {}};
  auto text = loaded.files.read(path);
  if (!text) {
    loaded.policy = configError(path, text.error());
    return loaded;
  }
  auto config = parseWebConfig(*text, path);
  if (!config) {
    loaded.policy = configError(path, config.error());
    return loaded;
  }
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (config->tls) {
    auto context = makeTlsContext(*config->tls, loaded.files);
    if (!context) {
      loaded.policy = configError(path, context.error());
      return loaded;
    }
    tls = std::move(*context);
  }
  loaded.policy = std::shared_ptr<const WebPolicy>(
      std::make_shared<WebPolicy>(std::move(tls), std::move(config->users), std::move(config->headers)));
  return loaded;
}

}  // namespace quenlor::web
