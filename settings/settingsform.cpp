// The settings form: a submitted body, already decoded by the server, applied field by field to a
// copy of the options, which is then installed and saved.
#include <vector>

#include "core/options.h"
#include "foundation/debug.h"
#include "foundation/md5.h"
#include "foundation/qvString.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"

namespace {

// What the form sends for a password field that the user left as the page showed it.
const char kPasswordMask[] = "********";

struct FormValue {
  bool bHasValue = false;              // a non-empty value followed the name
  std::string sValue;
  std::vector<std::string> vsEntries;  // the value's lines, empty ones dropped
};

std::string Md5Hex(const std::string& s) {
  char out[33];
  md5str(out, s.c_str());
  return out;
}

void SetInt(int& field, const FormValue& v) {
  if (v.bHasValue) field = DblToInt(StrToDbl(v.sValue));
}
void SetFlag(bool& field, const FormValue& v) {
  if (v.bHasValue) field = StrToDbl(v.sValue) != 0;
}
void SetText(std::string& field, const FormValue& v) { field = v.bHasValue ? v.sValue : std::string(); }
void SetList(std::vector<std::string>& field, const FormValue& v) { field = v.vsEntries; }

struct FormField {
  const char* name;
  void (*apply)(Program_Options& po, const FormValue& v);
};

// Tested in this order for every field of the body.
const FormField kFormFields[] = {
    {"idJpgLvl", [](Program_Options& po, const FormValue& v) { SetInt(po.iJpegLvl, v); }},
    {"idBlockFlash", [](Program_Options& po, const FormValue& v) { SetFlag(po.bBlockFlash, v); }},
    {"idBlockActiveX", [](Program_Options& po, const FormValue& v) { SetFlag(po.bBlockActiveX, v); }},
    {"idBlockBanners", [](Program_Options& po, const FormValue& v) { SetFlag(po.bBlockBanners, v); }},
    {"idPort", [](Program_Options& po, const FormValue& v) { SetInt(po.iPort, v); }},
    {"idLogin", [](Program_Options& po, const FormValue& v) { SetInt(po.iLogin, v); }},
    {"idPassword",
     [](Program_Options& po, const FormValue& v) {
       if (v.bHasValue && v.sValue != kPasswordMask) po.sPassword = Md5Hex(v.sValue);
     }},
    {"idTrafficCost",
     [](Program_Options& po, const FormValue& v) {
       if (v.bHasValue) po.dTrafficCost = StrToDbl(v.sValue);
     }},
    {"idRemoteLogin", [](Program_Options& po, const FormValue& v) { SetText(po.sRemoteLogin, v); }},
    {"idRemotePassword",
     [](Program_Options& po, const FormValue& v) {
       if (!v.bHasValue)
         po.sRemotePassword.clear();
       else if (v.sValue != kPasswordMask)
         po.sRemotePassword = Md5Hex(v.sValue);
     }},
    {"idForbiddenContent", [](Program_Options& po, const FormValue& v) { SetList(po.vsBlockingContent, v); }},
    {"idForbiddenUrls", [](Program_Options& po, const FormValue& v) { SetList(po.vsBlockingUrls, v); }},
    {"idChildClients", [](Program_Options& po, const FormValue& v) { SetList(po.vsAllowHosts, v); }},
    {"idProxyName", [](Program_Options& po, const FormValue& v) { SetText(po.sProxyName, v); }},
    {"idProxyPort", [](Program_Options& po, const FormValue& v) { SetText(po.sProxyPort, v); }},
    {"idProxyLogin", [](Program_Options& po, const FormValue& v) { SetText(po.sProxyLogin, v); }},
    // Kept in clear: the upstream proxy needs it for Basic authorisation.
    {"idProxyPassword",
     [](Program_Options& po, const FormValue& v) {
       if (v.bHasValue && v.sValue != kPasswordMask) po.sProxyPassword = v.sValue;
     }},
};

}  // namespace

int SettingsMan::ProcessPostRequest(std::string& settings, qvSocket& /*Socket*/) {
  dbgmsg("int SettingsMan::ProcessPostRequest(string &settings, qvSocket &Socket)");
  Program_Options po = GetProgramOptions();
  for (const std::string& field : StrExplode(settings, "&", true)) {
    const std::vector<std::string> parts = StrExplode(field, "=", true);
    if (parts.empty()) continue;
    const std::string& name = parts[0];
    dbgmsg(name);
    FormValue v;
    if (parts.size() >= 2) {
      v.bHasValue = true;
      if (!IsSecretFormField(name)) dbgmsg(parts[1]);
      v.sValue = StrReplace(StrReplace(parts[1], "\r", "+"), "\n", "+");
      v.vsEntries = StrExplode(v.sValue, "++", true);
    }
    for (const FormField& f : kFormFields) {
      if (name == f.name) {
        f.apply(po, v);
        break;
      }
    }
  }
  dbgmsg("po.iJpegLvl=" + IntToStr(po.iJpegLvl));
  SetProgramOptions(po);
  SaveProgramOptions();
  dbgmsg("RET int SettingsMan::ProcessPostRequest(string &settings, qvSocket &Socket)");
  return 0;
}
