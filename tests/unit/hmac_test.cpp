// HMAC-SHA-256 against the test vectors of RFC 4231, and the TLS link's authentication code against
// values computed outside this code (Python's hmac module and `openssl dgst -mac HMAC`).
#include <gtest/gtest.h>

#include <string>

#include "foundation/hmac.h"

namespace {

std::string Hex(const tls::Mac& mac, std::size_t bytes = 32) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

std::string Bytes(std::size_t n, char c) { return std::string(n, c); }

TEST(Hmac, Rfc4231TestVectors) {
  std::string key4;
  for (char c = 1; c <= 25; ++c) key4 += c;
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::size_t bytes;  // compared; case 5 is truncated to 128 bits
    const char* mac;
  };
  const Case cases[] = {
      {"1", Bytes(20, '\x0b'), "Hi There", 32, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?", 32,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, '\xaa'), Bytes(50, '\xdd'), 32,
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, Bytes(50, '\xcd'), 32, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", Bytes(20, '\x0c'), "Test With Truncation", 16, "a3b6167473100ee06e0c796c2955552b"},
      {"6", Bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", 32,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       32, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(tls::HmacSha256(c.key, c.data), c.bytes), c.mac) << "case " << c.name;
}

TEST(Hmac, TheLinkCodeCoversTheLoginAndTheTimeUnderThePasswordDigest) {
  const std::string digest = "5f4dcc3b5aa765d61d8327deb882cf99";  // MD5 of "password"
  struct Case {
    std::uint32_t login;
    std::int32_t time;
    const char* mac;
  };
  const Case cases[] = {
      {1234, 1700000000, "213a8d305a933ad76ef816fec57f3ddfeaa0ccae93dc432f51fdcb9e7d4fba74"},
      {1234, -1, "df6f95e6cd36bdaa2ae3b2652207e9f3772cb5025d311a35a4d8e142c5065f94"},
      {4294967295u, 0, "6a038eb15d0fa560b11c8d712838067c8af590b1ada0961caed41644f026ec17"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(tls::LinkAuthCode(digest, c.login, c.time)), c.mac) << c.login << " " << c.time;

  const tls::Mac code = tls::LinkAuthCode(digest, 1234, 1700000000);
  EXPECT_TRUE(tls::SameMac(code, tls::LinkAuthCode(digest, 1234, 1700000000)));
  EXPECT_FALSE(tls::SameMac(code, tls::LinkAuthCode(digest, 1234, 1700000001)));
  EXPECT_FALSE(tls::SameMac(code, tls::LinkAuthCode(digest, 1235, 1700000000)));
  EXPECT_FALSE(tls::SameMac(code, tls::LinkAuthCode("5f4dcc3b5aa765d61d8327deb882cf98", 1234, 1700000000)));
  tls::Mac lastByte = code;
  lastByte[31] ^= 1;
  EXPECT_FALSE(tls::SameMac(code, lastByte));
}

}  // namespace
