// The settings form: a submitted body, as the browser sent it, split into fields, each value decoded,
// checked and applied to the options under their lock, which are then saved; the fields the form
// does not hold, the statistics among them, stay as other threads leave them. A value that does not
// fit its field is refused with a text that the page shows, and the others are taken.
#include <cmath>
#include <optional>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/authority.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/md5.h"
#include "foundation/authority_files.h"
#include "foundation/qvString.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"

namespace {

// What the form sends for a password field that the user left as the page showed it.
const char kPasswordMask[] = "********";
constexpr long long kMaxLogin = 2147483647;
constexpr double kMaxTrafficCost = 1000000;

struct FormValue {
  bool bHasValue = false;  // a non-empty value followed the name
  std::string sValue;
};

std::string Md5Hex(const std::string& s) {
  MD5_CTX ctx;
  unsigned char digest[16];
  my_MD5Init(&ctx);
  my_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  my_MD5Final(digest, &ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A tab, carriage return or line feed in a value would start a word or a line of its own in the
// options file; no field needs one.
std::string DropControls(const std::string& s) {
  std::string out;
  for (const char c : s)
    if (!IsControl(c)) out += c;
  return out;
}

// Texts on the page: the refused field, what it takes, then the value as typed.
using Refusals = std::vector<std::string>;

void Refuse(Refusals& refused, std::string_view what, const std::string& value) {
  constexpr std::size_t kShownValue = 60;
  const std::string shown = value.size() > kShownValue ? value.substr(0, kShownValue) + "…"_w1251.str() : value;
  refused.push_back(std::string(what) + "«"_w1251.str() + DropControls(shown) + "»."_w1251.str());
}

// A multi-line field: one entry a line, empty lines dropped.
std::vector<std::string> ListEntries(const std::string& value) {
  std::vector<std::string> entries;
  std::string line;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '\r' || value[i] == '\n') {
      line = DropControls(line);
      if (!line.empty()) entries.push_back(line);
      line.clear();
    } else {
      line += value[i];
    }
  }
  return entries;
}

std::string TrimBlanks(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// A whole number in [lo, hi] written in decimal digits alone (blanks around it allowed).
bool ParseWhole(const std::string& text, long long lo, long long hi, int* out) {
  const std::string t = TrimBlanks(text);
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// A price: digits with at most one decimal point or comma (as Russian users write it).
bool ParsePrice(const std::string& text, double* out) {
  std::string t = TrimBlanks(text);
  const std::size_t comma = t.find(',');
  if (comma != std::string::npos) t[comma] = '.';
  if (t.empty() || t.find_first_not_of("0123456789.") != std::string::npos || t.find('.') != t.rfind('.') ||
      t == ".")
    return false;
  const double v = std::strtod(t.c_str(), nullptr);
  if (!std::isfinite(v) || v < 0 || v > kMaxTrafficCost) return false;
  *out = v;
  return true;
}

void SetFlag(bool& field, const FormValue& v) {
  if (v.bHasValue) field = StrToDbl(v.sValue) != 0;
}
void SetText(std::string& field, const FormValue& v) { field = v.bHasValue ? DropControls(v.sValue) : std::string(); }
void SetList(std::vector<std::string>& field, const FormValue& v) { field = ListEntries(v.sValue); }

// The service's certificate for a self-run service: a file that holds one, or nothing.
bool IsCertificateFile(const std::string& path) {
  std::string text;
  return tls::ReadSmallFile(path, &text) && tls::Certificate::FromPem(text);
}

struct FormField {
  const char* name;
  void (*apply)(Program_Options& po, const FormValue& v, Refusals& refused);
};

// Tested in this order for every field of the body.
const FormField kFormFields[] = {
    {"idJpgLvl",
     [](Program_Options& po, const FormValue& v, Refusals& refused) {
       if (v.bHasValue && !ParseWhole(v.sValue, 0, 2, &po.iJpegLvl))
         Refuse(refused, "Качество картинок не изменено: возможны только значения 0, 1 и 2, а пришло "_w1251,
                v.sValue);
     }},
    {"idBlockFlash", [](Program_Options& po, const FormValue& v, Refusals&) { SetFlag(po.bBlockFlash, v); }},
    {"idBlockActiveX", [](Program_Options& po, const FormValue& v, Refusals&) { SetFlag(po.bBlockActiveX, v); }},
    {"idBlockBanners", [](Program_Options& po, const FormValue& v, Refusals&) { SetFlag(po.bBlockBanners, v); }},
    {"idPort",
     [](Program_Options& po, const FormValue& v, Refusals& refused) {
       if (v.bHasValue && !ParseWhole(v.sValue, 1, 65535, &po.iPort))
         Refuse(refused, "Порт прокси не изменён: нужно целое число от 1 до 65535, а введено "_w1251, v.sValue);
     }},
    {"idLogin",
     [](Program_Options& po, const FormValue& v, Refusals& refused) {
       if (v.bHasValue && !ParseWhole(v.sValue, 0, kMaxLogin, &po.iLogin))
         Refuse(refused, "Номер счёта не изменён: нужно целое число от 0 до 2147483647, а введено "_w1251,
                v.sValue);
     }},
    {"idPassword",
     [](Program_Options& po, const FormValue& v, Refusals&) {
       if (v.bHasValue && v.sValue != kPasswordMask) po.sPassword = Md5Hex(v.sValue);
     }},
    {"idTrafficCost",
     [](Program_Options& po, const FormValue& v, Refusals& refused) {
       if (v.bHasValue && !ParsePrice(v.sValue, &po.dTrafficCost))
         Refuse(refused,
                "Цена 1 МБ трафика не изменена: нужно число от 0 до 1000000, например 2,5, а введено "_w1251,
                v.sValue);
     }},
    {"idRemoteLogin", [](Program_Options& po, const FormValue& v, Refusals&) { SetText(po.sRemoteLogin, v); }},
    {"idRemotePassword",
     [](Program_Options& po, const FormValue& v, Refusals&) {
       if (!v.bHasValue)
         po.sRemotePassword.clear();
       else if (v.sValue != kPasswordMask)
         po.sRemotePassword = Md5Hex(v.sValue);
     }},
    {"idForbiddenContent",
     [](Program_Options& po, const FormValue& v, Refusals&) { SetList(po.vsBlockingContent, v); }},
    {"idForbiddenUrls", [](Program_Options& po, const FormValue& v, Refusals&) { SetList(po.vsBlockingUrls, v); }},
    {"idChildClients", [](Program_Options& po, const FormValue& v, Refusals&) { SetList(po.vsAllowHosts, v); }},
    {"idProxyName", [](Program_Options& po, const FormValue& v, Refusals&) { SetText(po.sProxyName, v); }},
    {"idProxyPort",
     [](Program_Options& po, const FormValue& v, Refusals& refused) {
       int port = 0;
       if (!v.bHasValue || TrimBlanks(v.sValue).empty())
         po.sProxyPort.clear();
       else if (ParseWhole(v.sValue, 1, 65535, &port))
         po.sProxyPort = IntToStr(port);
       else
         Refuse(refused,
                "Порт внешнего прокси-сервера не изменён: нужно целое число от 1 до 65535 или пустое поле, "
                "а введено "_w1251,
                v.sValue);
     }},
    {"idProxyLogin", [](Program_Options& po, const FormValue& v, Refusals&) { SetText(po.sProxyLogin, v); }},
    {"idHttpsExclusions",
     [](Program_Options& po, const FormValue& v, Refusals&) { SetList(po.vsHttpsExclusions, v); }},
    {"idServiceCert",
     [](Program_Options& po, const FormValue& v, Refusals& refused) {
       const std::string path = TrimBlanks(DropControls(v.sValue));
       if (!v.bHasValue || path.empty())
         po.sServiceCertFile.clear();
       else if (IsCertificateFile(path))
         po.sServiceCertFile = path;
       else
         Refuse(refused, "Файл сертификата сервиса не изменён: не удалось прочитать из него сертификат PEM, файл "_w1251,
                v.sValue);
     }},
    // Kept in clear: the upstream proxy needs it for Basic authorisation.
    {"idProxyPassword",
     [](Program_Options& po, const FormValue& v, Refusals&) {
       if (v.bHasValue && v.sValue != kPasswordMask) po.sProxyPassword = v.sValue;
     }},
};

}  // namespace

int SettingsMan::ProcessPostRequest(std::string& settings, qvSocket& /*Socket*/) {
  dbgmsg("int SettingsMan::ProcessPostRequest(string &settings, qvSocket &Socket)");
  // The fields the body holds, in its order; applied afterwards, under the lock, to the options as
  // they are then: traffic and money counted while the body is read are not written over.
  std::vector<std::pair<const FormField*, FormValue>> fields;
  // The HTTPS saving switch makes or deletes the local authority, which is not done under the lock.
  std::optional<bool> bHttpsWanted;
  bool bAskStoreAgain = false;
  for (const FormPair& field : ParseFormBody(settings)) {
    const std::string& name = field.sName;
    // Decoded bytes may hold a line break: the log shows it as "+" and never starts a line with it.
    std::string logged;
    for (const char c : name) logged += IsControl(c) ? '+' : c;
    dbgmsg(logged);
    FormValue v{field.bHasValue, field.sValue};
    if (v.bHasValue && !IsSecretFormField(name)) {
      logged.clear();
      for (const char c : v.sValue) logged += IsControl(c) ? '+' : c;
      dbgmsg(logged);
    }
    if (name == "idHttpsSaving" && v.bHasValue) bHttpsWanted = StrToDbl(v.sValue) != 0;
    if (name == "idHttpsStoreRetry" && v.bHasValue) bAskStoreAgain = true;
    for (const FormField& f : kFormFields) {
      if (name == f.name) {
        fields.emplace_back(&f, std::move(v));
        break;
      }
    }
  }
  Refusals refused;
  int iJpegLvl;
  bool bHttpsWasOn;
  {
    qvLock lock(m_ctx.mtxProgramOptions);
    Program_Options& po = m_ctx.ProgramOptions;
    const int iLogin = po.iLogin;
    const std::string sPassword = po.sPassword;
    for (const auto& [f, v] : fields) f->apply(po, v, refused);
    // The service's last refusal was of the old account; the new one has not been tried yet.
    if (po.iLogin != iLogin || po.sPassword != sPassword) m_ctx.bAuthFailed = false;
    iJpegLvl = po.iJpegLvl;
    bHttpsWasOn = po.bHttpsSaving;
  }
  dbgmsg("po.iJpegLvl=" + IntToStr(iJpegLvl));
  SaveProgramOptions(m_ctx);
  std::string sError;
  if (bHttpsWanted && *bHttpsWanted && !bHttpsWasOn && !EnableHttpsSaving(m_ctx, &sError))
    refused.push_back("Режим «Экономить трафик и на HTTPS-сайтах» не включён: не удалось создать центр "
                      "сертификации в папке программы."_w1251.str());
  if (bHttpsWanted && !*bHttpsWanted && bHttpsWasOn) DisableHttpsSaving(m_ctx);
  if (bAskStoreAgain) RetryAuthorityStore();
  m_formOutcome.bAnswered = true;
  m_formOutcome.bTaken = true;
  m_formOutcome.vsRefused = std::move(refused);
  if (!m_formOutcome.vsRefused.empty())
    dprintf("SetMan: %lu form values refused", static_cast<unsigned long>(m_formOutcome.vsRefused.size()));
  dbgmsg("RET int SettingsMan::ProcessPostRequest(string &settings, qvSocket &Socket)");
  return 0;
}
