// The authentication code: the digest of the password digest followed by the time in decimal,
// folded into 16 bits pair by pair of its hex characters.
#include "protocol/hash.h"

#include <cstdint>
#include <cstring>

#include "foundation/debug.h"
#include "foundation/md5.h"
#include "foundation/qvString.h"

int getAuthCode(const char* sHash, int iTime) {
  if (std::strlen(sHash) != 32) dbgmsg("hash.h getAuthCode() Warning: sHash is not a 32 bytes");
  const std::string text = std::string(sHash) + IntToStr(iTime);
  char digest[33];
  md5str(digest, text.c_str());
  std::uint16_t sum = 0;
  // The byte values of the hex characters themselves count, not the digits' values.
  for (int i = 0; i < 32; i += 2)
    sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(digest[i]) * 256 +
                                     static_cast<unsigned char>(digest[i + 1]));
  return sum;
}
