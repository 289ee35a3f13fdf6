#pragma once
// Throwaway keys and certificates for the tests, made with OpenSSL in memory as PEM texts: written
// to a TempFolder where a test needs files, handed to OpenSSL as they are where it needs objects.

#include <openssl/types.h>

#include <memory>
#include <string>

namespace quenlor::testing {

struct Identity {
  std::string keyPem;
  std::string certPem;
};

// A P-256 key, unencrypted PEM.
std::string newKey();
// The same key, PEM encrypted with a passphrase.
std::string encryptedKey(const std::string& keyPem, const std::string& passphrase);
// A certificate for the key, named commonName (also its DNS name, beside IP 127.0.0.1), valid for an
// hour; self-signed without an issuer. A CA may sign.
std::string newCertificate(const std::string& keyPem, const std::string& commonName,
                           const Identity* issuer = nullptr, bool isCa = false);
// A new key and a certificate for it.
Identity newIdentity(const std::string& commonName, const Identity* issuer = nullptr, bool isCa = false);
// The common name a certificate names (the one a peer showed, say); empty when none.
std::string commonNameOf(const X509* certificate);

// The first certificate of a PEM text as OpenSSL's object, for calls that take one; null when none.
struct FreeCertificate {
  void operator()(X509* certificate) const;
};
using OwnedCertificate = std::unique_ptr<X509, FreeCertificate>;
OwnedCertificate certificateOf(const std::string& certPem);

}  // namespace quenlor::testing
