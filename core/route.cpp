#include "core/route.h"

#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "platform/desktop.h"
#include "platform/threads.h"

namespace {
constexpr int kOpenAttempts = 6;
constexpr std::uint32_t kOpenRetryMs = 300;
constexpr std::size_t kPiece = 1000;
}  // namespace

void ReadRouteListing(std::FILE* f, std::string* out) {
  char piece[kPiece];
  // The end is noticed only by the read that finds nothing more; a read error ends it too.
  while (!std::feof(f) && !std::ferror(f)) {
    const std::size_t n = std::fread(piece, 1, sizeof piece, f);
    dbgmsg("i=" + IntToStr(static_cast<int>(n)));
    out->append(piece, n);
  }
}

void GetRouteTable(ClientContext& ctx) {
  dbgmsg("void GetRouteTable(void)");
  // A listing left by an earlier run must never be read as this one.
  std::remove(QV_ROUTE_FILE_NAME);
  plat::StartRouteListing(QV_ROUTE_FILE_NAME);
  std::FILE* f = nullptr;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    f = std::fopen(QV_ROUTE_FILE_NAME, "r");
    if (f || attempt == kOpenAttempts) break;
    plat::SleepMs(kOpenRetryMs);
  }
  if (!f) {
    dbgmsg("get sRouteTable failed");
    return;
  }
  ReadRouteListing(f, &ctx.sRouteTable);
  std::fclose(f);
  std::remove(QV_ROUTE_FILE_NAME);
  dbgmsg("sRouteTable=" + ctx.sRouteTable);
}
