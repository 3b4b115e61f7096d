// The certificate stores on Windows (CryptoAPI): the Root store that every program trusts, read so
// that OpenSSL trusts the same roots, and the current user's Root store, where the client puts its
// own authority while HTTPS saving is on.
#include "platform/certstore.h"
#include "platform/win32/win32.h"

#include <wincrypt.h>

namespace plat {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Changes are committed before the store is closed: Wine keeps a deletion from the system store in
// memory until then (Windows writes at once, and the commit changes nothing there).
HCERTSTORE OpenUserRoot() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// The store's entry for exactly this certificate, or nullptr; the caller frees it.
PCCERT_CONTEXT FindIn(HCERTSTORE store, PCCERT_CONTEXT wanted) {
  return ::CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
}

// body(store, certificate) with the user's Root store open and der as a certificate context; false
// when der is no certificate or the store does not open.
template <class Body>
bool InUserRoot(const std::string& der, Body body) {
  if (der.empty()) return false;
  PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                         static_cast<DWORD>(der.size()));
  if (!wanted) return false;
  HCERTSTORE store = OpenUserRoot();
  const bool result = store && body(store, wanted);
  if (store) ::CertCloseStore(store, 0);
  ::CertFreeCertificateContext(wanted);
  return result;
}

}  // namespace

std::string ComputerNameUtf8() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &len) || len == 0) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c;
       c = ::CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return out;
}

bool HasUserRootStore() { return true; }

bool AddUserRootCertificate(const std::string& der) {
  return InUserRoot(der, [](HCERTSTORE store, PCCERT_CONTEXT wanted) {
    // Windows shows its own confirmation here and fails the call when the user refuses.
    const bool added = ::CertAddCertificateContextToStore(store, wanted, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    return added;
  });
}

bool RemoveUserRootCertificate(const std::string& der) {
  return InUserRoot(der, [](HCERTSTORE store, PCCERT_CONTEXT wanted) {
    bool gone = true;
    // CertDeleteCertificateFromStore frees the entry it is given, whether it succeeds or not.
    for (PCCERT_CONTEXT found; gone && (found = FindIn(store, wanted)) != nullptr;)
      gone = ::CertDeleteCertificateFromStore(found) != FALSE;
    ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    return gone;
  });
}

bool UserRootHasCertificate(const std::string& der) {
  return InUserRoot(der, [](HCERTSTORE store, PCCERT_CONTEXT wanted) {
    PCCERT_CONTEXT found = FindIn(store, wanted);
    if (found) ::CertFreeCertificateContext(found);
    return found != nullptr;
  });
}

}  // namespace plat
