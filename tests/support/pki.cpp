/*
 * Makes keys and certificates with OpenSSL and hands them around as PEM text, parsing them again
 * wherever an object is needed. An identity is a new key and then a certificate over it, signed
 * with the issuer's key or, without an issuer, with its own. A chain is therefore built from the
 * root down, since an issuer's two texts must exist before it can sign.
 */
#include "support/pki.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace quenlor::testing {

namespace {

// One deleter for both handle kinds: the pointer's type picks the overload.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The BIO owns these bytes and puts no NUL after them, so they are copied by length while it still
// lives.
std::string textOf(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(size));
}

Owned<EVP_PKEY> readKey(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("test key does not parse");
  return key;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  // The certificate takes a copy, placed last for -1, so the extension made here still has to be
  // freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

void FreeCertificate::operator()(X509* certificate) const {
  X509_free(certificate);
}

OwnedCertificate certificateOf(const std::string& certPem) {
  Owned<BIO> bio(BIO_new_mem_buf(certPem.data(), int(certPem.size())));
  return OwnedCertificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string newKey() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return textOf(bio.get());
}

std::string encryptedKey(const std::string& keyPem, const std::string& passphrase) {
  Owned<EVP_PKEY> key = readKey(keyPem);
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // Giving a cipher is what makes the PEM encrypted; newKey passes none.
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), passphrase.data(),
                                int(passphrase.size()), nullptr, nullptr);
  return textOf(bio.get());
}

std::string newCertificate(const std::string& keyPem, const std::string& commonName, const Identity* issuer,
                           bool isCa) {
  // Distinct serials, so a client never takes two certificates of one issuer for the same one.
  static std::atomic<long> serial = 1;
  Owned<EVP_PKEY> key = readKey(keyPem);
  Owned<EVP_PKEY> signingKey = issuer ? readKey(issuer->keyPem) : readKey(keyPem);
  OwnedCertificate issuerCertificate = issuer ? certificateOf(issuer->certPem) : nullptr;
  OwnedCertificate certificate(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  // Valid from a minute ago, so a clock slightly behind does not find it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Self-signed, the certificate is its own signer and its issuer name is read from its own
  // subject, which must be filled in by now.
  X509* signer = issuerCertificate ? issuerCertificate.get() : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  addExtension(certificate.get(), signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCa) addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate.get(), signer, NID_subject_alt_name,
               ("DNS:" + commonName + ",IP:127.0.0.1").c_str());
  // The signature covers all the fields set above, so a change after this would invalidate it.
  X509_sign(certificate.get(), signingKey.get(), EVP_sha256());
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate.get());
  return textOf(bio.get());
}

Identity newIdentity(const std::string& commonName, const Identity* issuer, bool isCa) {
  Identity identity;
  identity.keyPem = newKey();
  identity.certPem = newCertificate(identity.keyPem, commonName, issuer, isCa);
  return identity;
}

std::string commonNameOf(const X509* certificate) {
  if (certificate == nullptr) return "";
  // Stays empty when the subject has no common name; one over 255 bytes is cut to fit.
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

}  // namespace quenlor::testing
