#pragma once
// Throwaway keys and certificates for the tests, made with OpenSSL in memory, and a temporary
// folder to put them in.

#include <string>

namespace quenlor::web::testing {

struct Identity {
  std::string keyPem;
  std::string certPem;
};

// A P-256 key, unencrypted PEM.
std::string newKey();
// The same key, PEM encrypted with a passphrase.
std::string encryptedKey(const std::string& keyPem, const std::string& passphrase);
// A certificate for the key, named commonName; self-signed without an issuer. A CA may sign.
Identity newIdentity(const std::string& commonName, const Identity* issuer = nullptr, bool isCa = false);
// A certificate for an existing key (a renewed certificate).
std::string newCertificate(const std::string& keyPem, const std::string& commonName,
                           const Identity* issuer = nullptr, bool isCa = false);
// The common name of the first certificate of a PEM text; empty when none.
std::string commonNameOf(const std::string& certPem);

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in place (same inode when it exists); returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  // Writes a new file and renames it over the name, as deployment tools do.
  std::string replace(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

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

// A folder holding server.crt, server.key, other.key (another certificate's key), locked.key (the
// server key under a passphrase), ca.crt, not-pem.txt, a-folder/, and web.yml with the given text.
struct Files {
  TempFolder folder;
  std::string config;
  explicit Files(const std::string& yaml);
};

// The TLS section naming server.crt and server.key.
inline const std::string kTls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

}  // namespace quenlor::web::testing
