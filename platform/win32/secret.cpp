// The user's secret store on Windows: the data-protection API, sealed for the current user.
#include "platform/secret.h"
#include "platform/win32/win32.h"

#include <wincrypt.h>

namespace plat {

namespace {

// Not a key: it only keeps other programs of the same user from opening this program's secrets
// by accident.
constexpr char kEntropy[] = "QuorvelClient secret";

DATA_BLOB Blob(const std::string& s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

DATA_BLOB EntropyBlob() {
  return DATA_BLOB{static_cast<DWORD>(sizeof kEntropy - 1),
                   reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
}

std::string TakeBlob(DATA_BLOB& b, bool wipe) {
  std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
  if (wipe) ::SecureZeroMemory(b.pbData, b.cbData);
  ::LocalFree(b.pbData);
  return out;
}

}  // namespace

bool ProtectSecret(const std::string& clear, std::string* sealed) {
  DATA_BLOB in = Blob(clear);
  DATA_BLOB entropy = EntropyBlob();
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return false;
  *sealed = TakeBlob(out, false);
  return true;
}

bool UnprotectSecret(const std::string& sealed, std::string* clear) {
  if (sealed.empty()) return false;
  DATA_BLOB in = Blob(sealed);
  DATA_BLOB entropy = EntropyBlob();
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return false;
  *clear = TakeBlob(out, true);
  return true;
}

}  // namespace plat
