// JPEG helpers for the tests that link TurboJPEG (header only, so that the rest of the test support
// does not need the library).
#pragma once

#include <turbojpeg.h>

#include <random>
#include <string>
#include <vector>

namespace qvtest {

// A photo-like JPEG: smooth shapes with grain, at high quality, as cameras write them.
inline std::string MakeJpeg(int w, int h, int quality) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        px[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>((x * (c + 1) + y * (3 - c)) / 3 % 256 / 2 + rng() % 64);
  tjhandle t = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &buf, &len, TJSAMP_444, quality, 0);
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  tjDestroy(t);
  return out;
}

// True when `jpeg` decodes whole to a picture of w × h.
inline bool DecodesAs(const std::string& jpeg, int w, int h) {
  tjhandle t = tjInitDecompress();
  int dw = 0, dh = 0, ss = 0, cs = 0;
  bool ok = tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &dw, &dh, &ss,
                                &cs) == 0 &&
            dw == w && dh == h;
  if (ok) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    ok = tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), w, 0, h,
                       TJPF_RGB, 0) == 0;
  }
  tjDestroy(t);
  return ok;
}

}  // namespace qvtest
