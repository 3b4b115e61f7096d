// The certificate stores on Windows (CryptoAPI): the Root store that every program trusts, read so
// that OpenSSL trusts the same roots, and the current user's Root store, where the client puts its
// own authority while HTTPS saving is on.
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <wincrypt.h>

namespace plat {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenUserRoot() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// Wine keeps a deletion from the system store in memory until the store is told to commit it;
// Windows writes at once, and the commit changes nothing there.
void CommitAndClose(HCERTSTORE store) {
  ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  ::CertCloseStore(store, 0);
}

// The store's entry for exactly this certificate, or nullptr; the caller frees it.
PCCERT_CONTEXT FindIn(HCERTSTORE store, PCCERT_CONTEXT wanted) {
  return ::CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
}

PCCERT_CONTEXT ContextOf(const std::string& der) {
  if (der.empty()) return nullptr;
  return ::CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                        static_cast<DWORD>(der.size()));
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

bool AddUserRootCertificate(const std::string& der) {
  if (der.empty()) return false;
  HCERTSTORE store = OpenUserRoot();
  if (!store) return false;
  // Windows shows its own confirmation here and fails the call when the user refuses.
  const BOOL ok = ::CertAddEncodedCertificateToStore(store, kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CommitAndClose(store);
  return ok != FALSE;
}

bool RemoveUserRootCertificate(const std::string& der) {
  PCCERT_CONTEXT wanted = ContextOf(der);
  if (!wanted) return false;
  HCERTSTORE store = OpenUserRoot();
  bool gone = false;
  if (store) {
    gone = true;
    // CertDeleteCertificateFromStore frees the entry it is given, whether it succeeds or not.
    for (PCCERT_CONTEXT found; gone && (found = FindIn(store, wanted)) != nullptr;)
      gone = ::CertDeleteCertificateFromStore(found) != FALSE;
    CommitAndClose(store);
  }
  ::CertFreeCertificateContext(wanted);
  return gone;
}

bool UserRootHasCertificate(const std::string& der) {
  PCCERT_CONTEXT wanted = ContextOf(der);
  if (!wanted) return false;
  HCERTSTORE store = OpenUserRoot();
  bool present = false;
  if (store) {
    PCCERT_CONTEXT found = FindIn(store, wanted);
    present = found != nullptr;
    if (found) ::CertFreeCertificateContext(found);
    ::CertCloseStore(store, 0);
  }
  ::CertFreeCertificateContext(wanted);
  return present;
}

}  // namespace plat
