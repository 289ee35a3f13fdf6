#include "web/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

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
  auto certPem = files.read(settings.certFile);
  if (!certPem) return fieldError("cert_file", certPem.error().message);
  auto keyPem = files.read(settings.keyFile);
  if (!keyPem) return fieldError("key_file", keyPem.error().message);
  std::string caPem;
  if (!settings.clientCaFile.empty()) {
    auto caRead = files.read(settings.clientCaFile);
    if (!caRead) return fieldError("client_ca_file", caRead.error().message);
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
  if (!read) return fieldError("cert_file", settings.certFile + ": " + read.error().message);
  std::vector<X509Ptr>& chain = *read;
  if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
    return fieldError("cert_file", settings.certFile + ": " + openSslReason("unusable certificate"));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // add0 takes ownership when it succeeds.
    if (SSL_CTX_add0_chain_cert(native, chain[i].get()) != 1) {
      return fieldError("cert_file", settings.certFile + ": " + openSslReason("unusable chain certificate"));
    }
    (void)chain[i].release();
  }

  const BioPtr keyBio = memoryBio(*keyPem);
  const KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return fieldError(
        "key_file", settings.keyFile + ": no unencrypted PEM private key (" + openSslReason("no key") + ")");
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return fieldError("key_file",
                      settings.keyFile + ": does not match the certificate in " + settings.certFile);
  }

  if (SSL_CTX_set_min_proto_version(native, protocolVersion(settings.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(native,
                                    settings.maxVersion ? protocolVersion(*settings.maxVersion) : 0) != 1) {
    return Error{ErrorKind::config, "tls_server_config: " + openSslReason("protocol versions refused")};
  }
  SSL_CTX_set_options(native,
                      SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);

  if (!settings.clientCaFile.empty()) {
    auto authorities = readCertificates(caPem);
    if (!authorities)
      return fieldError("client_ca_file", settings.clientCaFile + ": " + authorities.error().message);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const X509Ptr& authority : *authorities) {
      // add_client_CA also names the authority in the certificate request, so a client can choose.
      if (X509_STORE_add_cert(store, authority.get()) != 1 ||
          SSL_CTX_add_client_CA(native, authority.get()) != 1) {
        return fieldError("client_ca_file",
                          settings.clientCaFile + ": " + openSslReason("unusable certificate"));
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
  // Resumed sessions of a context that looks at client certificates need an id context.
  static constexpr unsigned char kSessionContext[] = "quenlor-exporter";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  return context;
}

}  // namespace quenlor::web
