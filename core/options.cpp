// Loading and saving the options file. The file is read back as white-space separated words of the
// form key:value, so a value ends at its first blank or colon; it is written in one fixed order of
// twenty lines. A save never leaves a half-written file behind: it writes a temporary file beside
// the old one, pushes it to the disk and puts it in the old one's place.
#include "core/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/qvcKernel.h"
#include "foundation/base64.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "platform/platform.h"

namespace {

// The proxy password is stored sealed for the current user: this prefix, then the Base64 of the
// sealed bytes (one word, no blank or colon). A value without it is a clear password from an older
// file.
constexpr const char* kSealedPrefix = "qvsealed-";

int LeadingInt(const std::string& s) {
  errno = 0;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return v < 0 ? INT_MIN : INT_MAX;
  return static_cast<int>(v);
}

std::string OpenProxyPassword(const std::string& value) {
  if (value.compare(0, std::char_traits<char>::length(kSealedPrefix), kSealedPrefix) != 0) return value;
  std::string sealed, clear;
  if (Base64::decode(value.substr(std::char_traits<char>::length(kSealedPrefix)), &sealed) &&
      plat::UnprotectSecret(sealed, &clear))
    return clear;
  dbgmsg("ProxyPassword: the stored value cannot be opened by this user on this machine; it is left empty");
  return std::string();
}

std::string SealProxyPassword(const std::string& clear) {
  if (clear.empty()) return std::string();
  std::string sealed;
  if (!plat::ProtectSecret(clear, &sealed)) {
    dbgmsg("ProxyPassword: the secret store is not available; the password is not written to the file");
    return std::string();
  }
  return kSealedPrefix + Base64::encode(sealed);
}

std::string Flag(bool b) { return b ? "1" : "0"; }

std::string List(const std::vector<std::string>& vs) {
  std::string out;
  for (const auto& s : vs) out += s + ";";
  return out;
}

// Reads the words of the file as stream extraction into a string would, and tells whether the last
// read found nothing but white space.
std::vector<std::string> ReadWords(std::FILE* f, bool* lastReadFailed) {
  std::vector<std::string> words;
  *lastReadFailed = false;
  auto isSpace = [](int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  int c = std::fgetc(f);
  while (true) {
    while (c != EOF && isSpace(c)) c = std::fgetc(f);
    std::string word;
    while (c != EOF && !isSpace(c)) {
      word += static_cast<char>(c);
      c = std::fgetc(f);
    }
    const bool failedRead = word.empty();
    const std::size_t colon = word.find(':');
    const std::string key = word.substr(0, colon);
    dbgmsg((key == "Password" || key == "ProxyPassword") ? key : word);
    words.push_back(word);
    if (failedRead) {
      *lastReadFailed = true;
      break;
    }
    if (c == EOF) break;
  }
  return words;
}

void Assign(Program_Options& po, const std::string& key, const std::string& value) {
  auto toInt = [&](int& field) { field = DblToInt(StrToDbl(value)); };
  auto toList = [&](std::vector<std::string>& field) { field = StrExplode(value, ";", true); };
  if (key == "Login") toInt(po.iLogin);
  else if (key == "Port") toInt(po.iPort);
  else if (key == "SettingsPort") toInt(po.iSettingsPort);
  else if (key == "JpgLvl") toInt(po.iJpegLvl);
  else if (key == "BlockingActiveX") po.bBlockActiveX = LeadingInt(value) == 1;
  else if (key == "BlockingFlash") po.bBlockFlash = LeadingInt(value) == 1;
  else if (key == "BlockingBanners") po.bBlockBanners = LeadingInt(value) == 1;
  else if (key == "BlockingContent") toList(po.vsBlockingContent);
  else if (key == "BlockingUrls") toList(po.vsBlockingUrls);
  else if (key == "AllowHosts") toList(po.vsAllowHosts);
  else if (key == "TrafficCost") po.dTrafficCost = StrToDbl(value);
  else if (key == "TotalTraffic") po.dTotalTraffic = StrToDbl(value);
  else if (key == "CompressTraffic") po.dCompressTraffic = StrToDbl(value);
  else if (key == "Money") po.dMoney = StrToDbl(value);
  else if (key == "StatSince") po.dStatSince = StrToDbl(value);
  else if (key == "Password") po.sPassword = value;
  else if (key == "ProxyName") po.sProxyName = value;
  else if (key == "ProxyPort") po.sProxyPort = value;
  else if (key == "ProxyLogin") po.sProxyLogin = value;
  else if (key == "ProxyPassword") po.sProxyPassword = OpenProxyPassword(value);
}

std::string FileText(const Program_Options& po) {
  const std::pair<const char*, std::string> lines[] = {
      {"Login", IntToStr(po.iLogin)},
      {"Password", po.sPassword},
      {"Port", IntToStr(po.iPort)},
      {"SettingsPort", IntToStr(po.iSettingsPort)},
      {"BlockingActiveX", Flag(po.bBlockActiveX)},
      {"BlockingFlash", Flag(po.bBlockFlash)},
      {"BlockingBanners", Flag(po.bBlockBanners)},
      {"JpgLvl", IntToStr(po.iJpegLvl)},
      {"BlockingContent", List(po.vsBlockingContent)},
      {"BlockingUrls", List(po.vsBlockingUrls)},
      {"AllowHosts", List(po.vsAllowHosts)},
      {"TrafficCost", DblToExactStr(po.dTrafficCost)},
      {"TotalTraffic", DblToExactStr(po.dTotalTraffic)},
      {"CompressTraffic", DblToExactStr(po.dCompressTraffic)},
      {"Money", DblToExactStr(po.dMoney)},
      {"StatSince", DblToExactStr(po.dStatSince)},
      {"ProxyName", po.sProxyName},
      {"ProxyPort", po.sProxyPort},
      {"ProxyLogin", po.sProxyLogin},
      {"ProxyPassword", SealProxyPassword(po.sProxyPassword)},
  };
  std::string text;
  for (const auto& [key, value] : lines) text += std::string(key) + ":" + value + "\r\n";
  return text;
}

bool WriteFileReplacing(const std::string& text) {
  const std::string tmp =
      std::string(kOptionsFileName) + "." + std::to_string(plat::CurrentProcessId()) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = plat::SyncFile(f) && ok;
  ok = (std::fclose(f) == 0) && ok;
  ok = ok && plat::ReplaceFile(tmp, kOptionsFileName);
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

}  // namespace

bool LoadProgramOptions() {
  dbgmsg("bool LoadProgramOptions()");
  bool mustSave = true;
  if (std::FILE* f = std::fopen(kOptionsFileName, "rb")) {
    bool lastReadFailed = false;
    const std::vector<std::string> words = ReadWords(f, &lastReadFailed);
    std::fclose(f);
    mustSave = lastReadFailed;
    for (const auto& word : words) {
      const std::vector<std::string> parts = StrExplode(word, ":", true);
      if (parts.size() < 2) continue;
      Assign(ProgramOptions, parts[0], parts[1]);
    }
  }
  Program_Options& po = ProgramOptions;
  if (po.iPort == 0) po.iPort = 4321;
  if (po.iSettingsPort == 0) po.iSettingsPort = 3344;
  if (po.dTrafficCost == 0) po.dTrafficCost = 3;
  if (po.dStatSince == 0) po.dStatSince = static_cast<double>(plat::UtcNow());
  if (mustSave) SaveProgramOptions();
  dbgmsg("RET bool LoadProgramOptions()");
  return true;
}

bool SaveProgramOptions() {
  dbgmsg("bool SaveProgramOptions()");
  // The crash handler saves too, and the crashed thread may be the one that holds the lock.
  constexpr std::uint32_t kCrashWaitMs = 2000;
  if (bCrashing ? !mtxProgramOptions.LockFor(kCrashWaitMs) : !mtxProgramOptions.Lock()) {
    dbgmsg("RET bool SaveProgramOptions()");
    return false;
  }
  const bool ok = WriteFileReplacing(FileText(ProgramOptions));
  mtxProgramOptions.Unlock();
  dbgmsg("RET bool SaveProgramOptions()");
  return ok;
}

Program_Options GetProgramOptions() {
  dbgmsg("Program_Options GetProgramOptions()");
  qvLock lock(mtxProgramOptions);
  dbgmsg("RET Program_Options* GetProgramOptions()");
  return ProgramOptions;
}

UpstreamProxyOptions GetUpstreamProxyOptions() {
  qvLock lock(mtxProgramOptions);
  return {ProgramOptions.sProxyName, ProgramOptions.sProxyPort, ProgramOptions.sProxyLogin,
          ProgramOptions.sProxyPassword};
}

void SetProgramOptions(Program_Options po) {
  dbgmsg("void SetProgramOptions(Program_Options po)");
  mtxProgramOptions.Lock();
  ProgramOptions = std::move(po);
  mtxProgramOptions.Unlock();
  dbgmsg("RET void SetProgramOptions(Program_Options po)");
}
