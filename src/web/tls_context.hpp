#pragma once
// The listener's TLS context, built from the web configuration's TLS settings.

#include <memory>

#include "base/error.hpp"
#include "web/watched_file.hpp"
#include "web/web_config.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quenlor::web {

// Reads the certificate chain, key and client CA through `files`. An error names the field and the
// cause ("tls_server_config.key_file: /k.pem: does not match the certificate in /c.pem").
Expected<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const TlsSettings& settings,
                                                                    WatchedFiles& files);

}  // namespace quenlor::web
