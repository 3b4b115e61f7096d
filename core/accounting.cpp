// Traffic and money accounting. The counters live in the options record, so every addition holds
// its lock, and the history of the days is fed by the same additions under it.
#include "core/accounting.h"

#include "core/history.h"
#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "platform/threads.h"

namespace {

constexpr double kSaveEveryBytes = 100000;

// The saves run after the counters' lock is released, since they take it themselves. A day that
// ended is written with the options, so that both files tell of the same moment.
void SaveWhenDue(ClientContext& ctx, std::int64_t tNow, bool bOptions, bool bDayEnded) {
  if (bOptions || bDayEnded) SaveProgramOptions(ctx);
  if (bDayEnded) SaveTrafficHistory(ctx, tNow);
}

}  // namespace

void saveMoneyInfo(ClientContext& ctx, int money) {
  dbgmsg("void saveMoneyInfo(int money)");
  qvLock lock(ctx.mtxProgramOptions);
  ctx.ProgramOptions.dMoney = money / 100;  // integer division: hundredths are dropped toward zero
}

void CountServiceTraffic(ClientContext& ctx, std::uint32_t size, std::uint32_t realSize) {
  CountServiceTrafficAt(ctx, plat::UtcNow(), size, realSize);
}

void CountSiteSize(ClientContext& ctx, std::uint32_t siteBytes, std::uint64_t iPlainCounted) {
  CountSiteSizeAt(ctx, plat::UtcNow(), siteBytes, iPlainCounted);
}

void CountServiceTrafficAt(ClientContext& ctx, std::int64_t tNow, std::uint32_t size, std::uint32_t realSize) {
  bool bSaveDue = false;
  bool bDayEnded = false;
  {
    qvLock lock(ctx.mtxProgramOptions);
    ctx.ProgramOptions.dTotalTraffic += realSize;
    ctx.ProgramOptions.dCompressTraffic += size;
    bDayEnded = CountTrafficDay(ctx, tNow, realSize, size);
    ctx._dTotalTraffic += realSize;
    if (ctx._dTotalTraffic > kSaveEveryBytes) {
      ctx._dTotalTraffic = 0;
      bSaveDue = true;
    }
  }
  SaveWhenDue(ctx, tNow, bSaveDue, bDayEnded);
}

void CountSiteSizeAt(ClientContext& ctx, std::int64_t tNow, std::uint32_t siteBytes, std::uint64_t iPlainCounted) {
  bool bDayEnded = false;
  {
    qvLock lock(ctx.mtxProgramOptions);
    // The plain bytes were added packet by packet; the answer as a whole never counts less than zero.
    const double dRecount = static_cast<double>(siteBytes) - static_cast<double>(iPlainCounted);
    ctx.ProgramOptions.dTotalTraffic += dRecount;
    bDayEnded = CountTrafficDay(ctx, tNow, dRecount, 0);
  }
  SaveWhenDue(ctx, tNow, false, bDayEnded);
}

TrafficFigures GetTrafficFigures(const Program_Options& po) {
  TrafficFigures f;
  f.dTotalMb = po.dTotalTraffic / 1024 / 1024;
  f.dCompressMb = po.dCompressTraffic / 1024 / 1024;
  f.dSavedMb = (po.dTotalTraffic - po.dCompressTraffic) / 1024 / 1024;
  f.dRatio = po.dCompressTraffic == 0 ? 1 : po.dTotalTraffic / po.dCompressTraffic;
  f.dCostWithout = f.dTotalMb * po.dTrafficCost;
  f.dCostWith = f.dCompressMb * po.dTrafficCost;
  f.dCostSaved = f.dSavedMb * po.dTrafficCost;
  return f;
}
