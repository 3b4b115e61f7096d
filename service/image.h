// Photo recompression for the service's image answers: JPEG in, JPEG or WebP out.
#pragma once

#include <cstddef>
#include <string>

namespace qvs {

enum class PhotoFormat { kJpeg, kWebp };

// The quality a photo is encoded at for the client's `jpegLevel` in `format`; 0 means "leave it as
// it is" (level 4). Levels the client does not send are taken as 2.
int PhotoQualityForLevel(int level, PhotoFormat format);

// Encodes the JPEG `data` again in `format` at `quality`: progressive with optimised Huffman tables
// for JPEG; for WebP the Exif orientation is applied to the pixels. Of the metadata only the
// orientation (JPEG) and the colour profile survive. False, with `out` untouched, when it is not a
// JPEG that can be decoded, is larger than the service decodes, is CMYK, or would not come out
// smaller than it came.
bool RecompressPhoto(const unsigned char* data, std::size_t len, PhotoFormat format, int quality, std::string* out);

}  // namespace qvs
