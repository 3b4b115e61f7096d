// Loading and saving the options file. The file is read back as white-space separated words of the
// form key:value, so a value ends at its first blank or colon; it is written in one fixed order of
// twenty-three lines, with the bytes that would end a word or a list entry written as %XX. A save never
// leaves a half-written file behind: it writes a temporary file beside the old one, pushes it to the
// disk and puts it in the old one's place; and it writes nothing when the file already says it all.
#include "core/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/qvcKernel.h"
#include "core/savefile.h"
#include "foundation/base64.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "platform/files.h"
#include "platform/secret.h"
#include "platform/threads.h"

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

// Bytes that the reader would take for the end of a word (white space), of the value (":") or of a
// list entry (";"), the escape itself, and every other control character.
bool MustEscape(unsigned char c) { return c <= ' ' || c == 0x7F || c == ':' || c == ';' || c == '%'; }

std::string EscapeValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (MustEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" without two hex digits after it is taken as it stands, as files of older versions hold it.
std::string UnescapeValue(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 && HexDigit(value[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string OpenProxyPassword(SealedProxyPassword& sealedProxyPassword, const std::string& value) {
  sealedProxyPassword = SealedProxyPassword{};
  if (value.compare(0, std::char_traits<char>::length(kSealedPrefix), kSealedPrefix) != 0)
    return UnescapeValue(value);
  std::string sealed, clear;
  if (Base64::decode(value.substr(std::char_traits<char>::length(kSealedPrefix)), &sealed) &&
      plat::UnprotectSecret(sealed, &clear)) {
    sealedProxyPassword = {clear, value, false};
    return clear;
  }
  // The key may be back later (a key file unreadable for a moment, a backup restored without it):
  // the word stays in the file until the user enters a new password.
  sealedProxyPassword = {std::string(), value, true};
  dbgmsg("ProxyPassword: the stored value cannot be opened by this user on this machine; it is left empty "
         "in memory and kept in the file until a new password is entered");
  return std::string();
}

std::string SealProxyPassword(SealedProxyPassword& kept, const std::string& clear) {
  if (clear.empty()) return kept.bUnopened ? kept.sWord : std::string();
  if (!kept.bUnopened && clear == kept.sClear && !kept.sWord.empty()) return kept.sWord;
  std::string sealed;
  if (!plat::ProtectSecret(clear, &sealed)) {
    dbgmsg("ProxyPassword: the secret store is not available; the password is not written to the file");
    return kept.bUnopened ? kept.sWord : std::string();
  }
  kept = {clear, kSealedPrefix + Base64::encode(sealed), false};
  return kept.sWord;
}

std::string Flag(bool b) { return b ? "1" : "0"; }

std::string List(const std::vector<std::string>& vs) {
  std::string out;
  for (const auto& s : vs)
    if (!s.empty()) out += EscapeValue(s) + ";";
  return out;
}

std::vector<std::string> ReadList(const std::string& value) {
  std::vector<std::string> entries;
  for (const auto& e : StrExplode(value, ";", true)) entries.push_back(UnescapeValue(e));
  return entries;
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

void Assign(ClientContext& ctx, const std::string& key, const std::string& value) {
  Program_Options& po = ctx.ProgramOptions;
  auto toInt = [&](int& field) { field = DblToInt(StrToDbl(value)); };
  auto toList = [&](std::vector<std::string>& field) { field = ReadList(value); };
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
  else if (key == "Password") po.sPassword = UnescapeValue(value);
  else if (key == "ProxyName") po.sProxyName = UnescapeValue(value);
  else if (key == "ProxyPort") po.sProxyPort = UnescapeValue(value);
  else if (key == "ProxyLogin") po.sProxyLogin = UnescapeValue(value);
  else if (key == "ProxyPassword") po.sProxyPassword = OpenProxyPassword(ctx.sealedProxyPassword, value);
  else if (key == "HttpsSaving") po.bHttpsSaving = LeadingInt(value) == 1;
  else if (key == "HttpsExclusions") toList(po.vsHttpsExclusions);
  else if (key == "ServiceCertificate") po.sServiceCertFile = UnescapeValue(value);
}

std::string FileText(ClientContext& ctx) {
  const Program_Options& po = ctx.ProgramOptions;
  const std::pair<const char*, std::string> lines[] = {
      {"Login", IntToStr(po.iLogin)},
      {"Password", EscapeValue(po.sPassword)},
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
      {"ProxyName", EscapeValue(po.sProxyName)},
      {"ProxyPort", EscapeValue(po.sProxyPort)},
      {"ProxyLogin", EscapeValue(po.sProxyLogin)},
      {"ProxyPassword", SealProxyPassword(ctx.sealedProxyPassword, po.sProxyPassword)},
      {"HttpsSaving", Flag(po.bHttpsSaving)},
      {"HttpsExclusions", List(po.vsHttpsExclusions)},
      {"ServiceCertificate", EscapeValue(po.sServiceCertFile)},
  };
  std::string text;
  for (const auto& [key, value] : lines) text += std::string(key) + ":" + value + "\r\n";
  return text;
}

// Ports the program listens on: a hand-edited file may hold one that no socket can take.
void CheckPort(int& port, const char* key) {
  if (port >= 0 && port <= 65535) return;
  dprintf("%s: %d is not a port (1 to 65535); the default is used", key, port);
  port = 0;
}

}  // namespace

bool LoadProgramOptions(ClientContext& ctx) {
  dbgmsg("bool LoadProgramOptions()");
  ctx.sealedProxyPassword = SealedProxyPassword{};
  if (RemoveInterruptedWrite(kOptionsFileName))
    dbgmsg("the temporary file of an interrupted save of the options was removed");
  if (!plat::RestrictToOwner(kOptionsFileName))
    dbgmsg("the options file could not be made readable by its owner only");
  bool mustSave = true;
  // A file of an older version has no exclusions: it gets the default ones. One that has the key
  // with nothing after it holds the list the user emptied.
  bool bExclusionsRead = false;
  if (std::FILE* f = std::fopen(kOptionsFileName, "rb")) {
    bool lastReadFailed = false;
    const std::vector<std::string> words = ReadWords(f, &lastReadFailed);
    std::fclose(f);
    mustSave = lastReadFailed;
    for (const auto& word : words) {
      const std::vector<std::string> parts = StrExplode(word, ":", true);
      if (!parts.empty() && parts[0] == "HttpsExclusions" && word.find(':') != std::string::npos)
        bExclusionsRead = true;
      if (parts.size() < 2) continue;
      Assign(ctx, parts[0], parts[1]);
    }
  }
  Program_Options& po = ctx.ProgramOptions;
  CheckPort(po.iPort, "Port");
  CheckPort(po.iSettingsPort, "SettingsPort");
  if (po.iPort == 0) po.iPort = 4321;
  if (po.iSettingsPort == 0) po.iSettingsPort = 3344;
  if (po.dTrafficCost == 0) po.dTrafficCost = 3;
  if (po.dStatSince == 0) po.dStatSince = static_cast<double>(plat::UtcNow());
  if (!bExclusionsRead) po.vsHttpsExclusions = kDefaultHttpsExclusions;
  if (mustSave) SaveProgramOptions(ctx);
  dbgmsg("RET bool LoadProgramOptions()");
  return true;
}

bool LockProgramOptionsToSave(ClientContext& ctx) {
  // The crash handler saves too, and the crashed thread may be the one that holds the lock.
  constexpr std::uint32_t kCrashWaitMs = 2000;
  return ctx.bCrashing ? ctx.mtxProgramOptions.LockFor(kCrashWaitMs) : ctx.mtxProgramOptions.Lock();
}

bool SaveProgramOptions(ClientContext& ctx) {
  dbgmsg("bool SaveProgramOptions()");
  if (!LockProgramOptionsToSave(ctx)) {
    dbgmsg("RET bool SaveProgramOptions()");
    return false;
  }
  // The file holds the password digest and the sealed proxy password: only its owner may read it.
  const bool ok = WritePrivateFile(kOptionsFileName, FileText(ctx));
  ctx.mtxProgramOptions.Unlock();
  dbgmsg("RET bool SaveProgramOptions()");
  return ok;
}

Program_Options GetProgramOptions(ClientContext& ctx) {
  dbgmsg("Program_Options GetProgramOptions()");
  qvLock lock(ctx.mtxProgramOptions);
  dbgmsg("RET Program_Options* GetProgramOptions()");
  return ctx.ProgramOptions;
}

UpstreamProxyOptions GetUpstreamProxyOptions(ClientContext& ctx) {
  qvLock lock(ctx.mtxProgramOptions);
  const Program_Options& po = ctx.ProgramOptions;
  return {po.sProxyName, po.sProxyPort, po.sProxyLogin, po.sProxyPassword};
}

void SetProgramOptions(ClientContext& ctx, Program_Options po) {
  dbgmsg("void SetProgramOptions(Program_Options po)");
  ctx.mtxProgramOptions.Lock();
  ctx.ProgramOptions = std::move(po);
  ctx.mtxProgramOptions.Unlock();
  dbgmsg("RET void SetProgramOptions(Program_Options po)");
}
