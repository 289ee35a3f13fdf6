#include "broker/broker_tls.hpp"

namespace quenlor::broker {

// libcurl copies every text it is given; with the TLS library it is built with here these calls
// fail only when memory runs out, and the transfer that follows then fails too. A path is set only
// when given: a null one would not mean libcurl's default but none at all.
void applyBrokerTls(CURL* easy, const BrokerTls& tls) {
  if (!tls.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, tls.caFile.c_str());
    // The system's folder of authorities would be trusted beside the file: only the file counts.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    // libcurl would keep the authorities it read for a day, for every connection of the loop: a
    // renewed file must count from the next new connection on.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (!tls.certFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, tls.certFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY, tls.keyFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // A resumed TLS session checks no certificate and presents none: a new connection would go on
  // with what an earlier one was made with, not with a renewed file.
  if (!tls.caFile.empty() || !tls.certFile.empty()) curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, tls.insecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, tls.insecureSkipVerify ? 0L : 2L);
}

}  // namespace quenlor::broker
