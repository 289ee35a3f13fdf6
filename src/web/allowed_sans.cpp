/*
 * Matches a client certificate's alternative names against a configured list. The constructor
 * converts the names that parse as IP addresses to raw bytes once; each handshake then compares
 * text with text and address bytes with address bytes, and one match is enough.
 */
#include "web/allowed_sans.hpp"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

namespace quenlor::web {

namespace {

// An IP address as the bytes a certificate holds for it; empty when the text is not one.
std::string addressBytes(const std::string& text) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return "";
}

// The view borrows the certificate's bytes and carries their length, so an embedded NUL is
// compared like any other byte.
std::string_view textOf(const ASN1_STRING* string) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
          std::size_t(ASN1_STRING_length(string))};
}

}  // namespace

AllowedSans::AllowedSans(std::vector<std::string> names) : names_(std::move(names)) {
  for (const std::string& name : names_) {
    if (std::string bytes = addressBytes(name); !bytes.empty()) addresses_.push_back(std::move(bytes));
  }
}

bool AllowedSans::allowsCertificate(X509* certificate) const {
  const auto free = [](GENERAL_NAMES* names) { GENERAL_NAMES_free(names); };
  const std::unique_ptr<GENERAL_NAMES, decltype(free)> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
      free);
  // A missing or undecodable extension gives null; the subject's common name is no substitute.
  if (!sans) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* san = sk_GENERAL_NAME_value(sans.get(), i);
    std::string_view value;
    const std::vector<std::string>* candidates = &names_;
    switch (san->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI:
        // The three are IA5 strings, the one member of the union they share.
        value = textOf(san->d.ia5);
        break;
      case GEN_IPADD:
        value = textOf(san->d.iPAddress);
        candidates = &addresses_;
        break;
      default:
        continue;
    }
    for (const std::string& allowed : *candidates) {
      if (value == allowed) return true;
    }
  }
  return false;
}

bool AllowedSans::allows(X509_STORE_CTX* step) const {
  // Depth 0 is the client's own certificate; issuers at higher depths pass without needing a
  // listed name.
  if (X509_STORE_CTX_get_error_depth(step) != 0) return true;
  if (allowsCertificate(X509_STORE_CTX_get_current_cert(step))) return true;
  X509_STORE_CTX_set_error(step, X509_V_ERR_APPLICATION_VERIFICATION);
  return false;
}

}  // namespace quenlor::web
