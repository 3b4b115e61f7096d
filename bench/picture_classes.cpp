// Driver of bench/picture_classes.sh: which way the service's image code sends each PNG or GIF named
// on standard input (one path a line): "photo" (encoded again with loss), "lossless", or "skip"
// (not decoded, transparent or animated: lossless whatever it looks like), with the picture's
// pixels and the CPU nanoseconds its classification took. Built with the image code of a commit
// included whole (QV_IMAGE_CPP), so that the same driver measures today's rule and the new one.
#include QV_IMAGE_CPP

#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

// Today's rule took the picture alone, the new one also whether it is a palette picture.
template <typename I>
bool Photo(const I& img, bool palette) {
  if constexpr (requires { qvs::LooksLikePhoto(img, palette); })
    return qvs::LooksLikePhoto(img, palette);
  else
    return qvs::LooksLikePhoto(img);
}

// The picture's kind as RecompressPng and RecompressGif decide it.
const char* Classify(const std::string& data, std::size_t* pixels, double* ns) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  qvs::Image img;
  bool palette = true;
  if (data.size() > 8 && d[0] == 0x89 && d[1] == 'P') {
    png_uint_32 w = 0, h = 0;
    bool animated = false;
    if (!qvs::PngHeader(d, data.size(), &w, &h, &animated) || animated) return "skip";
    qvs::PngReader reader;
    qvs::PngRaw raw;
    if (!reader.Begin(d, data.size(), &raw)) return "skip";
    raw.rows.resize(raw.rowBytes * raw.h);
    if (!reader.Read(&raw)) return "skip";
    img = qvs::PngToRgba(raw);
    palette = raw.colorType == PNG_COLOR_TYPE_PALETTE;
    if (!qvs::Opaque(img)) return "skip";
  } else if (data.size() > 8 && data.compare(0, 3, "GIF") == 0) {
    qvs::GifShape shape;
    if (!qvs::ReadGifShape(d, data.size(), &shape) || shape.frames != 1 || shape.transparent) return "skip";
    if (!qvs::ReadGifFrames(d, data.size(), shape, [&](const qvs::Image& c, int) { return img = c, true; }))
      return "skip";
  } else {
    return "skip";
  }
  *pixels = qvs::Pixels(img.w, img.h);
  const std::clock_t start = std::clock();
  const bool photo = Photo(img, palette);
  *ns = static_cast<double>(std::clock() - start) * 1e9 / CLOCKS_PER_SEC;
  return photo ? "photo" : "lossless";
}

}  // namespace

int main() {
  std::string path;
  while (std::getline(std::cin, path)) {
    std::ifstream f(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t pixels = 0;
    double ns = 0;
    const char* kind = Classify(data, &pixels, &ns);
    std::cout << path << '\t' << kind << '\t' << pixels << '\t' << static_cast<long long>(ns) << '\n';
  }
  return 0;
}
