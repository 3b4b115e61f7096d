// zstd frames made for the service's tests (header only: the tests that use it link libzstd, which
// the Windows build of the client's tests does not have).
#pragma once

#include <zstd.h>

#include <string>

namespace qvtest {

// A zstd frame (level 3) whose header asks for a window of 2^windowLog bytes: streamed, so that
// the size of the text does not shrink the window.
inline std::string ZstdWithWindow(const std::string& text, int windowLog) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  std::string out(ZSTD_compressBound(text.size()) + 64, '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) > 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

}  // namespace qvtest
