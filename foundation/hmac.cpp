#include "foundation/hmac.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace tls {

Mac HmacSha256(const std::string& key, const std::string& data) {
  Mac mac{};
  std::size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), mac.size(), &n) ||
      n != mac.size()) {
    ERR_clear_error();
    mac.fill(0);
  }
  return mac;
}

Mac LinkAuthCode(const std::string& sHash, std::uint32_t iLogin, std::int32_t iTime) {
  std::string message = "QVTL";
  const std::uint32_t time = static_cast<std::uint32_t>(iTime);
  for (const std::uint32_t v : {iLogin, time})
    for (int shift = 0; shift < 32; shift += 8) message += static_cast<char>((v >> shift) & 0xFF);
  return HmacSha256(sHash, message);
}

bool SameMac(const Mac& a, const Mac& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace tls
