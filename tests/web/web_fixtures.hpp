#pragma once
// What the web configuration's tests share: one set of keys and certificates made once, a folder
// of the files a configuration names, and a socket where a file belongs.

#include <string>

#include "support/bcrypt_hash.hpp"
#include "support/pki.hpp"
#include "support/temp_folder.hpp"

namespace quenlor::web::testing {

using quenlor::testing::commonNameOf;
using quenlor::testing::encryptedKey;
using quenlor::testing::Identity;
using quenlor::testing::newBcryptHash;
using quenlor::testing::newCertificate;
using quenlor::testing::newIdentity;
using quenlor::testing::TempFolder;

// A Unix socket bound at a path: a file that stat() describes but open() refuses (ENXIO), whoever
// runs the test. Closed on destruction; the file stays for its folder to remove.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path);
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// One server identity, one CA for client certificates and a bcrypt hash of "secret", made once.
struct Pki {
  Identity server = newIdentity("server");
  Identity otherServer = newIdentity("other");
  Identity ca = newIdentity("client-ca", nullptr, true);
  std::string passwordHash;  // bcrypt, cost 4
};
const Pki& pki();

// A client identity that the Pki's CA signs, carrying exactly these subject alternative names,
// written as OpenSSL's configuration writes them ("DNS:a.example,email:ops@example.net,IP:::1").
Identity clientWithSans(const std::string& sans);

// A folder holding server.crt, server.key, other.key (another certificate's key), locked.key (the
// server key under a passphrase), ca.crt, not-pem.txt, a-folder/, and web.yml with the given text.
struct Files {
  TempFolder folder;
  std::string config;
  explicit Files(const std::string& yaml);
};

// The TLS section naming server.crt and server.key.
inline const std::string tlsSection = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

}  // namespace quenlor::web::testing
