// How the service codes content for the link: which answers are text (always coded), which came
// compressed already (sent as they are: coding them again only costs CPU), and the packing of one
// block of content as bzip2, for every client, or as brotli, for clients that unpack it.
//
// Brotli at quality 9 in a window of at most 64 KiB packs blocks of that size smaller than bzip2
// does, in a third of bzip2's time and less; on larger blocks bzip2 packs smaller than any brotli
// quality that costs less than four times as much (bench/service_compression.sh measures both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvs {

enum class BodyKind {
  kText,        // HTML, CSS, JavaScript, SVG, JSON, XML, plain text, web manifests
  kCompressed,  // pictures, web fonts, audio, video, archives, and any body still content-coded
  kOther,       // coded when that makes it smaller
};

// The kind of a body of this Content-Type value (parameters, blanks and case do not matter).
BodyKind BodyKindOfType(std::string_view contentType);

// The kind of the answer whose header starts `block`, by its Content-Type and Content-Encoding, and
// in `*headerLen` the length of that header. kOther with 0 when `block` does not start with a whole
// answer header.
BodyKind BodyKindOfAnswer(std::string_view block, std::size_t* headerLen);

// One block of content packed for one packet: as brotli (`*type` QV_PACKET_BROTLI) when the client
// unpacks it and the block fits brotli's 64 KiB window, as bzip2 (QV_PACKET_BZ2) otherwise. False
// when packing does not make the block smaller.
bool PackBlock(const char* data, std::size_t len, BodyKind kind, bool brotli, std::uint16_t* type, std::string* out);

}  // namespace qvs
