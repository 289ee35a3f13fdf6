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
  }
  if (!tls.certFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, tls.certFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY, tls.keyFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, tls.insecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, tls.insecureSkipVerify ? 0L : 2L);
}

}  // namespace quenlor::broker
