// A settings request is outside input from any local program: whatever its bytes, the checks of its
// origin, the URL mapping, the log copies and the form processing end without a fault; a log copy of
// a form never holds a byte that could start a line of its own; and the fields of a body, encoded
// again, parse back to themselves.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/qvcKernel.h"
#include "foundation/qvSocket.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SettingsMan* man = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("qvfuzz-settings-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    return new SettingsMan(*new ClientContext, nullptr);
  }();
  static qvSocket unused;
  std::string request(reinterpret_cast<const char*>(data), size);
  IsHostHeaderLocal(request, 3344);
  IsOriginAllowed(request, 3344);
  HideRequestSecrets(request);
  HasFormToken(request);
  std::string target;
  man->GetFileNameFromRequest(request, target);
  for (const char c : HideFormSecrets(request))
    if (c == '\r' || c == '\n') std::abort();
  static const char kHex[] = "0123456789ABCDEF";
  auto encode = [](const std::string& s) {
    std::string out;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  };
  const std::vector<FormPair> pairs = ParseFormBody(request);
  std::string again;
  for (const FormPair& p : pairs) again += encode(p.sName) + "=" + encode(p.sValue) + "&";
  const std::vector<FormPair> back = ParseFormBody(again);
  if (back.size() != pairs.size()) std::abort();
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (back[i].sName != pairs[i].sName || back[i].sValue != pairs[i].sValue) std::abort();
  man->ProcessPostRequest(request, unused);
  return 0;
}
