#pragma once
// The subject alternative names a client certificate must carry one of (client_allowed_sans):
// a DNS name, e-mail address or URI written exactly as in the certificate, or an IP address in any
// of its textual forms. Checked after the chain has verified, as part of the handshake.

#include <openssl/types.h>

#include <string>
#include <vector>

namespace quenlor::web {

class AllowedSans {
 public:
  explicit AllowedSans(std::vector<std::string> names);

  // Whether the certificate carries one of the names.
  bool allowsCertificate(X509* certificate) const;

  // The verdict at one step of verifying a client's chain: the authorities above the client are
  // OpenSSL's to judge, the client's own certificate must also carry a name. A refusal records
  // X509_V_ERR_APPLICATION_VERIFICATION.
  bool allows(X509_STORE_CTX* step) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> addresses_;  // the names that read as IP addresses, as 4 or 16 bytes
};

}  // namespace quenlor::web
