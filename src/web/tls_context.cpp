#include "web/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

#include "base/system_error_text.hpp"
#include "web/allowed_sans.hpp"

namespace quenlor::web {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A protected key would make OpenSSL ask on the terminal: there is nobody to answer.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

// Chosen by RequestClientCert and RequireAnyClientCert: any certificate is taken as it is.
int acceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

// OpenSSL's reason for the last failure on this thread, which also empties the thread's queue.
std::string openSslReason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

Error fieldError(const char* field, const std::string& cause) {
  return Error{ErrorKind::config, std::string("tls_server_config.") + field + ": " + cause};
}

BioPtr memoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
}

// Every certificate in a PEM text, in order (blocks of other kinds are passed over); the error is
// the cause without the path.
Expected<std::vector<X509Ptr>> readCertificates(const std::string& pem) {
  std::vector<X509Ptr> certificates;
  const BioPtr bio = memoryBio(pem);
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    certificates.emplace_back(certificate);
  }
  // The loop ends at the end of the text (no further start line) or at a damaged block.
  const unsigned long code = ERR_peek_last_error();
  const bool atEnd = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  const std::string reason = openSslReason("no certificate");
  if (certificates.empty()) return Error{ErrorKind::config, "no PEM certificate (" + reason + ")"};
  if (!atEnd) return Error{ErrorKind::config, "damaged PEM block (" + reason + ")"};
  return certificates;
}

// A PEM input as the operator gave it: an error names the field they wrote, and a file's path;
// inline text is never shown (a key's is a secret).
struct PemInput {
  const PemSource& source;
  const char* fileField;
  const char* textField;

  bool inlined() const { return source.file.empty(); }
  // Where the text came from, for a message: the path, or the inline field's name.
  std::string shown() const {
    return inlined() ? std::string("tls_server_config.") + textField : source.file;
  }
  Error error(const std::string& cause) const {
    return inlined() ? fieldError(textField, cause) : fieldError(fileField, source.file + ": " + cause);
  }
};

Expected<std::string> pemOf(const PemInput& input, WatchedFiles& files) {
  if (input.inlined()) return input.source.text;
  auto read = files.read(input.source.file);
  if (!read) return fieldError(input.fileField, read.error().message);
  return read;
}

// The TLS 1.2 suites in the server's order. Each must be one this system's OpenSSL offers at its
// security level (no RC4 or 3DES), and one at least must suit the certificate's key, or every
// TLS 1.2 handshake would fail.
Expected<void> useCipherSuites(SSL_CTX* native, const std::vector<TlsName>& suites, EVP_PKEY* key) {
  std::string list;
  for (const TlsName& suite : suites) list += (list.empty() ? "" : ":") + std::string(suite.openSsl);
  const auto notOffered = [](const TlsName& suite) {
    return fieldError("cipher_suites",
                      std::string(suite.format) + " is not offered by this system's OpenSSL");
  };
  // OpenSSL passes over names it lacks, and fails only when it has none of them.
  if (SSL_CTX_set_cipher_list(native, list.c_str()) != 1) {
    ERR_clear_error();
    return notOffered(suites.front());
  }
  const std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(native), SSL_free);
  STACK_OF(SSL_CIPHER)* offered = probe ? SSL_get1_supported_ciphers(probe.get()) : nullptr;
  if (offered == nullptr) {
    return fieldError("cipher_suites", openSslReason("the offered suites cannot be listed"));
  }
  const std::unique_ptr<STACK_OF(SSL_CIPHER), void (*)(STACK_OF(SSL_CIPHER)*)> owned(
      offered, [](STACK_OF(SSL_CIPHER) * stack) { sk_SSL_CIPHER_free(stack); });
  const bool rsaKey = EVP_PKEY_is_a(key, "RSA") == 1 || EVP_PKEY_is_a(key, "RSA-PSS") == 1;
  const int keyAuth = rsaKey ? NID_auth_rsa : NID_auth_ecdsa;
  bool suitsKey = false;
  for (const TlsName& suite : suites) {
    const SSL_CIPHER* found = nullptr;
    for (int i = 0; i < sk_SSL_CIPHER_num(offered) && found == nullptr; ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(offered, i);
      if (suite.openSsl == SSL_CIPHER_get_name(cipher)) found = cipher;
    }
    if (found == nullptr) return notOffered(suite);
    suitsKey = suitsKey || SSL_CIPHER_get_auth_nid(found) == keyAuth;
  }
  if (!suitsKey) {
    return fieldError("cipher_suites", std::string("none of them can be used with the certificate's ") +
                                           (rsaKey ? "RSA key (list a suite with RSA in its name)"
                                                   : "key (list a suite with ECDSA in its name)"));
  }
  return {};
}

int protocolVersion(TlsVersion version) {
  switch (version) {
    case TlsVersion::tls12:
      return TLS1_2_VERSION;
    case TlsVersion::tls13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

}  // namespace

Expected<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const TlsSettings& settings,
                                                                    WatchedFiles& files) {
  const PemInput cert{settings.cert, "cert_file", "cert"};
  const PemInput key{settings.key, "key_file", "key"};
  const PemInput clientCa{settings.clientCa, "client_ca_file", "client_ca"};
  auto certPem = pemOf(cert, files);
  if (!certPem) return certPem.error();
  auto keyPem = pemOf(key, files);
  if (!keyPem) return keyPem.error();
  std::string caPem;
  if (clientCa.source.given()) {
    auto caRead = pemOf(clientCa, files);
    if (!caRead) return caRead.error();
    caPem = std::move(*caRead);
  }

  std::shared_ptr<boost::asio::ssl::context> context;
  try {
    context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& error) {
    return Error{ErrorKind::config, std::string("tls_server_config: ") + error.what()};
  }
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_default_passwd_cb(native, noPassphrase);

  auto read = readCertificates(*certPem);
  if (!read) return cert.error(read.error().message);
  std::vector<X509Ptr>& chain = *read;
  if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
    return cert.error(openSslReason("unusable certificate"));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // add0 takes ownership when it succeeds.
    if (SSL_CTX_add0_chain_cert(native, chain[i].get()) != 1) {
      return cert.error(openSslReason("unusable chain certificate"));
    }
    (void)chain[i].release();
  }

  const BioPtr keyBio = memoryBio(*keyPem);
  const KeyPtr privateKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!privateKey) {
    return key.error("no unencrypted PEM private key (" + openSslReason("no key") + ")");
  }
  if (SSL_CTX_use_PrivateKey(native, privateKey.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return key.error("does not match the certificate in " + cert.shown());
  }

  if (SSL_CTX_set_min_proto_version(native, protocolVersion(settings.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(native,
                                    settings.maxVersion ? protocolVersion(*settings.maxVersion) : 0) != 1) {
    return Error{ErrorKind::config, "tls_server_config: " + openSslReason("protocol versions refused")};
  }
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                  (settings.preferServerCipherSuites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  if (!settings.cipherSuites.empty()) {
    if (auto suites = useCipherSuites(native, settings.cipherSuites, privateKey.get()); !suites)
      return suites.error();
  }
  if (!settings.curves.empty()) {
    std::string groups;
    for (const TlsName& curve : settings.curves)
      groups += (groups.empty() ? "" : ":") + std::string(curve.openSsl);
    if (SSL_CTX_set1_groups_list(native, groups.c_str()) != 1) {
      return fieldError("curve_preferences", openSslReason("refused by this system's OpenSSL"));
    }
  }

  if (clientCa.source.given()) {
    auto authorities = readCertificates(caPem);
    if (!authorities) return clientCa.error(authorities.error().message);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const X509Ptr& authority : *authorities) {
      // add_client_CA also names the authority in the certificate request, so a client can choose.
      if (X509_STORE_add_cert(store, authority.get()) != 1 ||
          SSL_CTX_add_client_CA(native, authority.get()) != 1) {
        return clientCa.error(openSslReason("unusable certificate"));
      }
    }
  }

  const ClientAuth kind = settings.clientAuth;
  const bool asks = kind != ClientAuth::none;
  const bool demands = kind == ClientAuth::requireAny || kind == ClientAuth::requireAndVerify;
  const bool checks = kind == ClientAuth::verifyIfGiven || kind == ClientAuth::requireAndVerify;
  SSL_CTX_set_verify(
      native, (asks ? SSL_VERIFY_PEER : SSL_VERIFY_NONE) | (demands ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
      asks && !checks ? acceptAnyCertificate : nullptr);
  if (!settings.clientAllowedSans.empty()) {
    // The context owns the callback; a connection holds the context as long as its TLS stream.
    boost::system::error_code failed;
    context->set_verify_callback(
        [allowed = AllowedSans(settings.clientAllowedSans)](bool verified,
                                                            boost::asio::ssl::verify_context& at) {
          return verified && allowed.allows(at.native_handle());
        },
        failed);
    if (failed) return fieldError("client_allowed_sans", systemErrorText(failed));
  }
  // Resumed sessions of a context that looks at client certificates need an id context.
  static constexpr unsigned char sessionContext[] = "quenlor-exporter";
  SSL_CTX_set_session_id_context(native, sessionContext, sizeof sessionContext - 1);
  return context;
}

}  // namespace quenlor::web
