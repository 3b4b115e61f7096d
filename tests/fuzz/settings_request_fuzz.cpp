// A settings request is outside input from any local program: whatever its bytes, the checks of its
// origin, the URL mapping, the log copies and the form processing end without a fault, and a log copy
// of a form, cleaned once more, stays as it was.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/qvSocket.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SettingsMan* man = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("qvfuzz-settings-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    return new SettingsMan;
  }();
  static qvSocket unused;
  std::string request(reinterpret_cast<const char*>(data), size);
  IsHostHeaderLocal(request, 3344);
  IsOriginAllowed(request, 3344);
  IsCrossSiteRequest(request, 3344);
  HideRequestSecrets(request);
  HasFormToken(request);
  std::string target;
  man->GetFileNameFromRequest(request, target);
  const std::string hidden = HideFormSecrets(request);
  if (HideFormSecrets(hidden) != hidden) std::abort();
  man->ProcessPostRequest(request, unused);
  return 0;
}
