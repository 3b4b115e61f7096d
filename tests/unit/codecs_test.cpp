// Base64 against RFC 4648's vectors and MD5 against RFC 1321's test suite.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/base64.h"
#include "foundation/md5.h"

namespace {

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"}, {":", "Og=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64::encode(c.in), c.out) << c.in;
    std::string back;
    ASSERT_TRUE(Base64::decode(c.out, &back)) << c.out;
    EXPECT_EQ(back, c.in);
  }
}

TEST(Base64, EncodesEveryByteWithoutLineBreaks) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += all;  // 512 bytes: longer than any line limit an encoder might apply
  const std::string enc = Base64::encode(all);
  EXPECT_EQ(enc.size(), (all.size() + 2) / 3 * 4);
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  EXPECT_EQ(enc.substr(0, 12), "AAECAwQFBgcI");
  std::string back;
  ASSERT_TRUE(Base64::decode(enc, &back));
  EXPECT_EQ(back, all);
  // Windows-1251 Cyrillic: "Пароль" as bytes CF E0 F0 EE EB FC.
  EXPECT_EQ(Base64::encode("\xCF\xE0\xF0\xEE\xEB\xFC"), "z+Dw7uv8");
}

TEST(Base64, DecodeRejectsWhatIsNotBase64) {
  std::string out = "unchanged";
  EXPECT_FALSE(Base64::decode("Zm9v!", &out));
  EXPECT_FALSE(Base64::decode("Zg=", &out));   // padding without a whole group
  EXPECT_FALSE(Base64::decode("Z", &out));     // a lone sixth of a byte
  EXPECT_FALSE(Base64::decode("Zg==Zg==", &out));
  EXPECT_EQ(out, "unchanged");
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    char out[40];
    std::memset(out, 'x', sizeof out);
    md5str(out, c.in);
    EXPECT_STREQ(out, c.digest) << '"' << c.in << '"';
    EXPECT_EQ(out[32], '\0');
    EXPECT_EQ(out[33], 'x');  // nothing beyond the 33 bytes is written
  }
}

TEST(Md5, IncrementalUpdatesAcrossBlockBorders) {
  // A million 'a' fed in pieces of awkward sizes, the classic long-message check.
  MD5_CTX ctx;
  my_MD5Init(&ctx);
  const std::string chunk(997, 'a');
  std::size_t left = 1000000;
  while (left > 0) {
    const std::size_t n = left < chunk.size() ? left : chunk.size();
    my_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(chunk.data()), n);
    left -= n;
  }
  unsigned char digest[16];
  my_MD5Final(digest, &ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + i * 2, 3, "%02x", digest[i]);
  EXPECT_STREQ(hex, "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
