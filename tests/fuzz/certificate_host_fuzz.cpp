// The host of a browser's CONNECT is outside input that becomes a certificate's name: whatever it
// holds, a leaf is minted exactly when the host check takes it, and then names that host alone, in
// the few bytes a DNS name or an IPv4 address is made of.
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/pki.h"

namespace {

const tls::Identity& Authority() {
  static const tls::Identity ca = [] {
    tls::Identity made;
    std::string error;
    if (!tls::MakeAuthority("FUZZ", 1700000000, &made, &error)) std::abort();
    return made;
  }();
  return ca;
}

// The one subjectAltName of the leaf, as its bytes (four for an address).
std::string OnlyAltName(const tls::Certificate& cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  if (names && sk_GENERAL_NAME_num(names) == 1) {
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    out = std::string(type == GEN_IPADD ? "IP:" : "DNS:") +
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string host(reinterpret_cast<const char*>(data), size);
  const bool taken = tls::IsCertificateHost(host);
  tls::Identity leaf;
  std::string error;
  if (tls::MintLeaf(Authority(), host, 1700000000, &leaf, &error) != taken) std::abort();
  if (!taken) return 0;
  const std::string name = tls::CanonicalHost(host);
  if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_") != std::string::npos) std::abort();
  if (!tls::IsCertificateHost(name) || tls::CanonicalHost(name) != name) std::abort();
  const std::string alt = OnlyAltName(leaf.cert);
  if (alt.rfind("IP:", 0) == 0 ? alt.size() != 7 : alt != "DNS:" + name) std::abort();
  return 0;
}
