// JPEG recompression for the service's image answers.
#pragma once

#include <cstddef>
#include <string>

namespace qvs {

// The quality an image is recompressed at for the client's `jpegLevel`; 0 means "leave it as it is".
int JpegQualityForLevel(int level);

// Recompresses the JPEG `data` at `quality`. False (and `out` untouched) when it is not a JPEG that
// can be decoded, is larger than the service will decode, is CMYK, carries an orientation that
// recompression would lose, or would not come out smaller.
bool RecompressJpeg(const unsigned char* data, std::size_t len, int quality, std::string* out);

}  // namespace qvs
