// The service protocol's headers at their byte offsets, the authentication code against an
// independent MD5, the clock estimate's wrapping arithmetic, and the bounds of a br packet.
#include <gtest/gtest.h>
#include <brotli/encode.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/hash.h"
#include "protocol/packets.h"
#include "tests/support/log_capture.h"

namespace {

std::vector<unsigned char> Bytes(const qvheader& h) {
  std::vector<unsigned char> b(QV_HEADER_SIZE);
  PackQvHeader(h, b.data());
  return b;
}

std::uint32_t IpNet(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char bytes[4] = {a, b, c, d};
  std::uint32_t ip;
  std::memcpy(&ip, bytes, 4);
  return ip;
}

TEST(QvHeader, RequestForTenZeroZeroOneAtPort8080) {
  qvheader h;
  h.login = 1234;
  h.ip = IpNet(10, 0, 0, 1);
  h.port = 8080;
  h.authCode = 0xBEEF;
  h.jpegLevel = 1;
  h.time = 0x01020304;
  h.size = 320;
  h.realSize = 500;
  const std::vector<unsigned char> expected = {
      0xD2, 0x04, 0x00, 0x00,  // login
      0x0A, 0x00, 0x00, 0x01,  // ip, first address byte first
      0x90, 0x1F,              // port
      0xEF, 0xBE,              // authCode
      0x01, 0x00,              // jpegLevel
      0x00, 0x00,              // reserved
      0x04, 0x03, 0x02, 0x01,  // time
      0x40, 0x01, 0x00, 0x00,  // size
      0xF4, 0x01, 0x00, 0x00,  // realSize
  };
  EXPECT_EQ(Bytes(h), expected);
}

TEST(QvHeader, ReadsBackWhatWasWrittenAtTheExtremes) {
  qvheader h;
  h.login = -2147483647 - 1;
  h.ip = IpNet(255, 254, 253, 252);
  h.port = 65535;
  h.authCode = 65535;
  h.jpegLevel = 4;
  h.time = 0xFFFFFFFF;
  h.size = 0x80000000;
  h.realSize = 1;
  const std::vector<unsigned char> b = Bytes(h);
  const qvheader r = ParseQvHeader(b.data());
  EXPECT_EQ(r.login, h.login);
  EXPECT_EQ(r.ip, h.ip);
  EXPECT_EQ(r.port, h.port);
  EXPECT_EQ(r.authCode, h.authCode);
  EXPECT_EQ(r.jpegLevel, h.jpegLevel);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.time, h.time);
  EXPECT_EQ(r.size, h.size);
  EXPECT_EQ(r.realSize, h.realSize);
  EXPECT_FALSE(IsWatchdogPing(b.data()));
  const std::vector<unsigned char> ping = Bytes(qvheader{});
  EXPECT_EQ(ping, std::vector<unsigned char>(28, 0));
  EXPECT_TRUE(IsWatchdogPing(ping.data()));
}

TEST(ServiceHeader, FieldsAtTheirOffsets) {
  const unsigned char raw[16] = {0x10, 0x00, 0x00, 0x00, 0x40, 0x0D, 0x03, 0x00,
                                 0x02, 0x00, 0xFF, 0xFF, 0x9C, 0xFF, 0xFF, 0xFF};
  const serviceHeader h = ParseServiceHeader(raw);
  EXPECT_EQ(h.size, 16u);
  EXPECT_EQ(h.realSize, 200000u);
  EXPECT_EQ(h.type, QV_PACKET_BZ2);
  EXPECT_EQ(h.reserved, 0xFFFF);
  EXPECT_EQ(h.money, -100);
  unsigned char back[16];
  PackServiceHeader(h, back);
  EXPECT_EQ(std::memcmp(back, raw, 16), 0);
}

// Expected codes computed independently with Python's hashlib:
//   python3 -c 'import hashlib,sys; h,t=sys.argv[1],sys.argv[2]; d=hashlib.md5((h+t).encode()).hexdigest();
//               print(sum(ord(d[i])*256+ord(d[i+1]) for i in range(0,32,2))%65536)' HASH TIME
// with HASH the digest of "secret" (5ebe2294ecd0e0f08eab7690d2a6ee69), cut, lengthened or empty.
TEST(AuthCode, MatchesAnIndependentMd5) {
  const struct {
    const char* hash;
    int time;
    int code;
  } cases[] = {
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", 0, 53958},
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", 1, 12945},
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", 2, 65514},
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", 1190123456, 23516},
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", -1, 37205},
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", -250, 49798},
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", 2147483647, 57769},
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", -2147483647 - 1, 8771},
      {"5ebe2294ecd0e0f08eab7690d2a6ee6", 1190123456, 51086},
      {"5ebe2294ecd0e0f08eab7690d2a6ee6", -250, 24114},
      {"5ebe2294ecd0e0f08eab7690d2a6ee690", 2147483647, 14847},
      {"5ebe2294ecd0e0f08eab7690d2a6ee690", -1, 38238},
      {"", 0, 2372},
      {"", -2147483647 - 1, 15365},
  };
  for (const auto& c : cases) EXPECT_EQ(getAuthCode(c.hash, c.time), c.code) << c.hash << " " << c.time;
}

TEST(AuthCode, WarnsOnceForADigestOfAnotherLengthAndLogsNothingElse) {
  const struct {
    const char* hash;
    std::size_t warnings;
  } cases[] = {
      {"5ebe2294ecd0e0f08eab7690d2a6ee69", 0},
      {"5ebe2294ecd0e0f08eab7690d2a6ee6", 1},
      {"5ebe2294ecd0e0f08eab7690d2a6ee690", 1},
      {"", 1},
  };
  for (const auto& c : cases) {
    qvtest::LogCapture log;
    getAuthCode(c.hash, 77);
    EXPECT_EQ(log.Messages().size(), c.warnings) << c.hash;
    EXPECT_EQ(log.Count("hash.h getAuthCode() Warning: sHash is not a 32 bytes"), c.warnings) << c.hash;
  }
}

TEST(ServiceClock, EstimateAndShiftWrapIn32Bits) {
  const struct {
    std::uint32_t tickMs;
    std::int32_t shift;
    std::uint32_t estimate;
  } estimates[] = {
      {0, 0, 0},
      {1999, 0, 1},  // the remainder of the second is dropped
      {4294967295u, 0, 4294967},
      {4294967295u, 2147483647, 2151778614u},
      {4294967295u, -4294968, 0xFFFFFFFFu},   // below zero wraps to the top
      {1020000, -1016, 4},                    // past the top wraps to the bottom
      {5000, -5, 0},
  };
  for (const auto& e : estimates)
    EXPECT_EQ(ServiceTimeEstimate(e.tickMs, e.shift), e.estimate) << e.tickMs << " " << e.shift;

  const struct {
    std::uint32_t serviceTime;
    std::uint32_t tickMs;
    std::int32_t shift;
  } shifts[] = {
      {1190123456, 1000, 1190123455},
      {5, 4294967295u, -4294962},
      {0xFFFFFFF0u, 1000000, -1016},       // a service time above 2^31 gives a negative shift
      {100, 3000000000u, -2999900},
      {3000000000u, 0, -1294967296},       // wraps to a negative signed shift
  };
  for (const auto& s : shifts) {
    EXPECT_EQ(TimeShiftFor(s.serviceTime, s.tickMs), s.shift) << s.serviceTime << " " << s.tickMs;
    // Right after the correction the estimate is the service time.
    EXPECT_EQ(ServiceTimeEstimate(s.tickMs, TimeShiftFor(s.serviceTime, s.tickMs)), s.serviceTime);
  }
}

// `text` as one brotli stream in a window of 2^lgwin bytes, flushed every `piece` bytes so that it
// is made of many meta-blocks, as a streaming encoder makes it.
std::string BrotliStream(const std::string& text, int lgwin, std::size_t piece) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, 1);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(lgwin));
  std::string out;
  std::uint8_t buf[65536];
  for (std::size_t off = 0; off <= text.size(); off += piece) {
    const bool last = off + piece >= text.size();
    std::size_t inLeft = std::min(piece, text.size() - off);
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data() + off);
    do {
      std::size_t outLeft = sizeof buf;
      std::uint8_t* o = buf;
      BrotliEncoderCompressStream(enc, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH, &inLeft, &in, &outLeft,
                                  &o, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - outLeft);
    } while (inLeft > 0 || BrotliEncoderHasMoreOutput(enc));
    if (last) break;
  }
  BrotliEncoderDestroyInstance(enc);
  return out;
}

// A br packet unpacks whatever window its stream names as long as its content fits the area its
// realSize asks for, within QV_MAX_PACKET_UNPACKED; the decoder's own memory stays bounded with it.
TEST(BrPacket, UnpacksWhatFitsItsAreaInAnyWindow) {
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < QV_MAX_PACKET_UNPACKED - QV_BZ2_ROOM) text += std::to_string(rng() % 1000000) + " words ";
  text.resize(QV_MAX_PACKET_UNPACKED - QV_BZ2_ROOM);
  const std::string big = text + std::string(QV_BZ2_ROOM + 1, 'x');  // one byte past the largest area
  const std::string small = text.substr(0, 12000);
  const struct {
    const char* what;
    const std::string& content;
    int lgwin;
    std::size_t piece;
    std::uint32_t realSize;
    bool unpacks;
  } cases[] = {
      {"the largest content, window 24", text, 24, 1u << 20, static_cast<std::uint32_t>(text.size()), true},
      {"the largest content, window 16", text, 16, 300000, static_cast<std::uint32_t>(text.size()), true},
      {"2000 bytes more than realSize", small, 24, 4000, 10000, true},
      {"2001 bytes more than realSize", small, 24, 4000, 9999, false},
      {"past the bound, whatever realSize says", big, 24, 1u << 20, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    const std::string stream = BrotliStream(c.content, c.lgwin, c.piece);
    unsigned int len = 0;
    const auto area = UnpackBrotliPacket(stream.data(), static_cast<std::uint32_t>(stream.size()), c.realSize, &len);
    ASSERT_EQ(area != nullptr, c.unpacks) << c.what;
    if (!area) continue;
    EXPECT_TRUE(std::string(area.get(), len) == c.content) << c.what;
    EXPECT_EQ(area[len], '\0') << c.what;
  }
}

}  // namespace
