/*
 * Builds the inputs the web configuration tests run on. The first call to pki() makes the
 * identities, and clientWithSans() and Files both draw on that one set, so a client certificate
 * made here chains to the ca.crt that Files writes. BoundSocket stands apart and uses none of the
 * keys.
 */
#include "web_fixtures.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace quenlor::web::testing {

const Pki& pki() {
  // The member initialisers make the three identities; the lambda adds only the hash.
  // Initialisation of a local static runs once, even with concurrent first callers.
  static const Pki made = [] {
    Pki pki;
    pki.passwordHash = newBcryptHash("secret", 4).value();
    return pki;
  }();
  return made;
}

Identity clientWithSans(const std::string& sans) {
  Identity identity = newIdentity("client", &pki().ca);
  const quenlor::testing::OwnedCertificate certificate = quenlor::testing::certificateOf(identity.certPem);
  const quenlor::testing::OwnedCertificate issuer = quenlor::testing::certificateOf(pki().ca.certPem);
  const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(pki().ca.keyPem.data(), int(pki().ca.keyPem.size())), BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The names the support library gave it make way for these, and the CA signs again.
  X509_EXTENSION_free(
      X509_delete_ext(certificate.get(), X509_get_ext_by_NID(certificate.get(), NID_subject_alt_name, -1)));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer and subject must be set before the extension is built, since values such as
  // "issuer:copy" read them.
  X509V3_set_ctx(&context, issuer.get(), certificate.get(), nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, sans.c_str());
  if (extension == nullptr || caKey == nullptr) throw std::runtime_error("cannot make SANs " + sans);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_add_ext(certificate.get(), extension, -1);
  X509_EXTENSION_free(extension);
  // The signature covers the extensions, so signing has to follow the swap.
  X509_sign(certificate.get(), caKey.get(), EVP_sha256());
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), certificate.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The data belongs to the BIO and has no terminator, hence the copy by length.
  identity.certPem.assign(data, std::size_t(size));
  return identity;
}

BoundSocket::BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminator needs a byte too: with a 108-byte sun_path, 107 characters fit and 108 leave
  // bound() false.
  if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

BoundSocket::~BoundSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Files::Files(const std::string& yaml) {
  folder.write("server.crt", pki().server.certPem);
  folder.write("server.key", pki().server.keyPem);
  folder.write("other.key", pki().otherServer.keyPem);
  folder.write("ca.crt", pki().ca.certPem);
  folder.write("locked.key", encryptedKey(pki().server.keyPem, "passphrase"));
  folder.write("not-pem.txt", "hello\n");
  folder.write("a-folder/.keep", "");
  config = folder.write("web.yml", yaml);
}

}  // namespace quenlor::web::testing
