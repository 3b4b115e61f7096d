// The traffic history file is outside input: whatever it holds, loading ends with definite days,
// and what is then written loads back to the same days.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/history.h"
#include "core/qvcKernel.h"
#include "tests/fuzz/input_file.h"

namespace {
constexpr std::int64_t kNow = 1749988800;  // 2025-06-15 12:00 UTC

std::vector<TrafficDay> Days(ClientContext& ctx) {
  std::vector<TrafficDay> days;
  GetProgramOptionsAndHistory(ctx, kNow, &days);
  return days;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!WriteInputFile("history", kHistoryFileName, data, size)) return 0;
  ClientContext ctx;
  ctx.ProgramOptions.dStatSince = 1;
  ctx.ProgramOptions.dTotalTraffic = 1e12;
  ctx.ProgramOptions.dCompressTraffic = 1e12;
  LoadTrafficHistory(ctx, kNow);
  const std::vector<TrafficDay> first = Days(ctx);
  for (const TrafficDay& d : first)
    if (!(d.dTotalTraffic >= 0 && d.dCompressTraffic >= 0)) std::abort();
  if (!SaveTrafficHistory(ctx, kNow)) return 0;
  LoadTrafficHistory(ctx, kNow);
  const std::vector<TrafficDay> second = Days(ctx);
  for (std::size_t i = 0; i < first.size(); ++i)
    if (first[i].iDay != second[i].iDay || first[i].dTotalTraffic != second[i].dTotalTraffic ||
        first[i].dCompressTraffic != second[i].dCompressTraffic)
      std::abort();
  return 0;
}
