// The options file is outside input: whatever it holds, loading ends, gives a definite record and
// writes a file that loads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/qvString.h"
#include "tests/fuzz/input_file.h"

namespace {
bool SameRecord(const Program_Options& a, const Program_Options& b) {
  return a.iLogin == b.iLogin && a.sPassword == b.sPassword && a.sProxyName == b.sProxyName &&
         a.sProxyPort == b.sProxyPort && a.sProxyLogin == b.sProxyLogin && a.iPort == b.iPort &&
         a.iSettingsPort == b.iSettingsPort && a.iJpegLvl == b.iJpegLvl && a.bBlockFlash == b.bBlockFlash &&
         a.bBlockActiveX == b.bBlockActiveX && a.bBlockBanners == b.bBlockBanners &&
         a.vsBlockingContent == b.vsBlockingContent && a.vsBlockingUrls == b.vsBlockingUrls &&
         a.vsAllowHosts == b.vsAllowHosts && a.dTrafficCost == b.dTrafficCost &&
         a.dTotalTraffic == b.dTotalTraffic && a.dCompressTraffic == b.dCompressTraffic &&
         a.dMoney == b.dMoney && a.dStatSince == b.dStatSince && a.bHttpsSaving == b.bHttpsSaving &&
         a.vsHttpsExclusions == b.vsHttpsExclusions && a.sServiceCertFile == b.sServiceCertFile;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!WriteInputFile("options", kOptionsFileName, data, size)) return 0;
  ClientContext ctx;
  LoadProgramOptions(ctx);
  const Program_Options first = ctx.ProgramOptions;
  // Values with white space or colons cannot survive the file's word form; everything that was
  // read from a file can.
  SaveProgramOptions(ctx);
  ctx.ProgramOptions = Program_Options{};
  LoadProgramOptions(ctx);
  // A proxy password sealed for this user reads back; compare the rest exactly.
  if (!SameRecord(first, ctx.ProgramOptions)) std::abort();
  return 0;
}
