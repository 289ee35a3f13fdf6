#pragma once
// TLS towards the broker, as the operator set it: which authorities are trusted, the client
// certificate presented, and whether the broker's certificate is checked at all.

#include <curl/curl.h>

#include <string>

namespace quenlor::broker {

struct BrokerTls {
  std::string caFile;    // PEM authorities trusted instead of the system's; empty: the system's
  std::string certFile;  // PEM client certificate, with keyFile; empty: none
  std::string keyFile;
  // The name the broker's certificate must hold (and SNI sends) when the URL names an address; a
  // URL that names a host is checked against that name. libcurl takes both from the URL's host, so
  // the fetch puts the name there and connects to the address (CURLOPT_CONNECT_TO); applyBrokerTls
  // leaves it alone.
  std::string serverName;
  bool insecureSkipVerify = false;
};

// Sets the broker's TLS options on `easy`. libcurl keeps the paths and reads the files for every
// new connection (no store of authorities kept, no TLS session resumed when a file is given), so a
// renewed certificate or CA file is used without a restart; a connection already open keeps what
// it was made with. Only the broker's own TLS: a proxy's (CURLOPT_PROXY_*) keeps libcurl's
// defaults.
void applyBrokerTls(CURL* easy, const BrokerTls& tls);

}  // namespace quenlor::broker
