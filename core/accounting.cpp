// Traffic and money accounting. The counters live in the options record, so every addition holds
// its lock; the save runs after the lock is released because SaveProgramOptions takes it itself.
#include "core/accounting.h"

#include "core/qvcKernel.h"
#include "foundation/debug.h"

namespace {

constexpr double kSaveEveryBytes = 100000;

// Uncompressed bytes counted since the last periodic save; shared by all request threads, guarded
// by mtxProgramOptions, never stored.
double _dTotalTraffic = 0;

}  // namespace

void saveMoneyInfo(int money) {
  dbgmsg("void saveMoneyInfo(int money)");
  qvLock lock(mtxProgramOptions);
  ProgramOptions.dMoney = money / 100;  // integer division: hundredths are dropped toward zero
}

void CountServiceTraffic(std::uint32_t size, std::uint32_t realSize) {
  bool bSaveDue = false;
  {
    qvLock lock(mtxProgramOptions);
    ProgramOptions.dTotalTraffic += realSize;
    ProgramOptions.dCompressTraffic += size;
    _dTotalTraffic += realSize;
    if (_dTotalTraffic > kSaveEveryBytes) {
      _dTotalTraffic = 0;
      bSaveDue = true;
    }
  }
  if (bSaveDue) SaveProgramOptions();
}

void CountSiteSize(std::uint32_t siteBytes, std::uint64_t iPlainCounted) {
  qvLock lock(mtxProgramOptions);
  // The plain bytes were added packet by packet; the answer as a whole never counts less than zero.
  ProgramOptions.dTotalTraffic += static_cast<double>(siteBytes) - static_cast<double>(iPlainCounted);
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
