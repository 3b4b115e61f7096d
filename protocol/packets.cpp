// Assembling and reading the service protocol's headers at their fixed offsets.
#include "protocol/packets.h"

#include <brotli/decode.h>
#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void Put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The unpacked area of a packet that declares `realSize`: the declared length and some room, within
// the bound, and a byte for the terminating zero.
std::unique_ptr<char[]> UnpackArea(std::uint32_t realSize, unsigned int* room) {
  *room = static_cast<unsigned int>(
      std::min<std::uint64_t>(std::uint64_t{realSize} + QV_BZ2_ROOM, QV_MAX_PACKET_UNPACKED));
  return std::unique_ptr<char[]>(new (std::nothrow) char[*room + 1]);
}

// Brotli's decoder allocates through these, so that what it holds stays within a budget; each block
// carries its size in front of it for the count.
struct BrotliBudget {
  std::size_t left = QV_MAX_BROTLI_STATE;
};
constexpr std::size_t kBlockHead = alignof(std::max_align_t);

void* BudgetAlloc(void* opaque, std::size_t n) {
  auto* budget = static_cast<BrotliBudget*>(opaque);
  if (n > budget->left) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kBlockHead));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  budget->left -= n;
  return p + kBlockHead;
}

void BudgetFree(void* opaque, void* block) {
  if (!block) return;
  unsigned char* p = static_cast<unsigned char*>(block) - kBlockHead;
  std::size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  static_cast<BrotliBudget*>(opaque)->left += n;
  std::free(p);
}

}  // namespace

void PackQvHeader(const qvheader& h, unsigned char out[QV_HEADER_SIZE]) {
  Put32(out + 0, static_cast<std::uint32_t>(h.login));
  std::memcpy(out + 4, &h.ip, 4);  // already in network order
  Put16(out + 8, h.port);
  Put16(out + 10, h.authCode);
  Put16(out + 12, h.jpegLevel);
  Put16(out + 14, h.reserved);
  Put32(out + 16, h.time);
  Put32(out + 20, h.size);
  Put32(out + 24, h.realSize);
}

qvheader ParseQvHeader(const unsigned char in[QV_HEADER_SIZE]) {
  qvheader h;
  h.login = static_cast<std::int32_t>(Get32(in + 0));
  std::memcpy(&h.ip, in + 4, 4);
  h.port = Get16(in + 8);
  h.authCode = Get16(in + 10);
  h.jpegLevel = Get16(in + 12);
  h.reserved = Get16(in + 14);
  h.time = Get32(in + 16);
  h.size = Get32(in + 20);
  h.realSize = Get32(in + 24);
  return h;
}

void PackServiceHeader(const serviceHeader& h, unsigned char out[QV_SERVICE_HEADER_SIZE]) {
  Put32(out + 0, h.size);
  Put32(out + 4, h.realSize);
  Put16(out + 8, h.type);
  Put16(out + 10, h.reserved);
  Put32(out + 12, static_cast<std::uint32_t>(h.money));
}

serviceHeader ParseServiceHeader(const unsigned char in[QV_SERVICE_HEADER_SIZE]) {
  serviceHeader h;
  h.size = Get32(in + 0);
  h.realSize = Get32(in + 4);
  h.type = Get16(in + 8);
  h.reserved = Get16(in + 10);
  h.money = static_cast<std::int32_t>(Get32(in + 12));
  return h;
}

bool IsWatchdogPing(const unsigned char in[QV_HEADER_SIZE]) {
  for (int i = 0; i < QV_HEADER_SIZE; ++i)
    if (in[i] != 0) return false;
  return true;
}

std::uint32_t ServiceTimeEstimate(std::uint32_t tickMs, std::int32_t iServTimeShift) {
  return tickMs / 1000 + static_cast<std::uint32_t>(iServTimeShift);
}

std::int32_t TimeShiftFor(std::uint32_t serviceTime, std::uint32_t tickMs) {
  return static_cast<std::int32_t>(serviceTime - tickMs / 1000);
}

std::unique_ptr<char[]> UnpackBz2Packet(const char* body, std::uint32_t size, std::uint32_t realSize,
                                        unsigned int* outLen) {
  unsigned int room = 0;
  std::unique_ptr<char[]> area = UnpackArea(realSize, &room);
  if (!area) return nullptr;
  unsigned int len = room;
  // bzip2 stops with BZ_OUTBUFF_FULL once the area is full, so the work is bounded by it too.
  if (BZ2_bzBuffToBuffDecompress(area.get(), &len, const_cast<char*>(body), size, 0, 0) != BZ_OK) return nullptr;
  area[len] = '\0';
  *outLen = len;
  return area;
}

std::unique_ptr<char[]> UnpackBrotliPacket(const char* body, std::uint32_t size, std::uint32_t realSize,
                                           unsigned int* outLen) {
  unsigned int room = 0;
  std::unique_ptr<char[]> area = UnpackArea(realSize, &room);
  if (!area) return nullptr;
  BrotliBudget budget;
  const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
      BrotliDecoderCreateInstance(BudgetAlloc, BudgetFree, &budget), BrotliDecoderDestroyInstance);
  if (!decoder) return nullptr;
  std::size_t inLeft = size;
  const auto* in = reinterpret_cast<const std::uint8_t*>(body);
  std::size_t outLeft = room;
  auto* out = reinterpret_cast<std::uint8_t*>(area.get());
  // The area full before the stream ends (more output wanted), a stream cut short or followed by
  // more bytes: none of it is delivered. The work is bounded by the area, as bzip2's is.
  if (BrotliDecoderDecompressStream(decoder.get(), &inLeft, &in, &outLeft, &out, nullptr) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      inLeft != 0)
    return nullptr;
  const auto len = static_cast<unsigned int>(room - outLeft);
  area[len] = '\0';
  *outLen = len;
  return area;
}
