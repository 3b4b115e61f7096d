// What sites send the service is outside input: any bytes given as a picture (JPEG, PNG, GIF, told
// by their first bytes) or as a coded body are worked on within their bounds, or refused, without
// a crash, a leak or a hang. The first byte chooses the browser's formats, the level and the coding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/decode.h"
#include "service/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t how = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  qvs::PictureJob job;
  job.iLevel = how & 1 ? 1 : 2;
  job.formats.bWebp = (how & 2) != 0;
  job.formats.bAvif = (how & 4) != 0;
  // A budget that keeps each input small enough to fuzz quickly.
  job.reserve = [](std::size_t n) { return n <= (48u << 20); };
  qvs::Picture out;
  qvs::RecompressPicture(rest, job, &out);
  static const ContentCoding kCodings[] = {ContentCoding::kGzip, ContentCoding::kDeflate, ContentCoding::kBrotli,
                                           ContentCoding::kZstd};
  const ContentCoding coding = kCodings[how >> 3 & 3];
  std::string plain;
  if (qvs::DecoderBytes(coding, rest) != 0) qvs::DecodeBody(coding, rest, 1u << 20, &plain);
  qvs::AcceptedPictures(rest);
  return 0;
}
