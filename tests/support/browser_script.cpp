#include "tests/support/browser_script.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/testing.h"

namespace qvtest {

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(QV_TEST_SOURCE_DIR) / "tests" / "e2e";

// A program found on PATH, as a shell would find it; empty when there is none.
fs::path OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir) / name;
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(p, ec)) return p;
  }
  return {};
}

}  // namespace

std::string BrowserScriptUnavailable() {
  if (OnPath("node").empty()) return "node is not installed (apt-get install nodejs npm)";
  if (OnPath("chromium").empty()) return "chromium is not installed (apt-get install chromium)";
  if (!fs::exists(kScripts / "node_modules" / "playwright-core"))
    return "playwright-core is not installed (npm ci --prefix tests/e2e)";
  return "";
}

int RunBrowserScript(const std::string& script, const std::vector<std::string>& args, std::uint32_t timeoutMs) {
  std::vector<std::string> all{(kScripts / script).string()};
  all.insert(all.end(), args.begin(), args.end());
  plat::Process* browser = plat::StartProcess(OnPath("node").string(), all, kScripts.string());
  if (!browser) return -1;
  int status = -1;
  if (!plat::WaitProcess(browser, timeoutMs, &status)) {
    plat::KillProcess(browser);
    status = -1;
  }
  plat::ReleaseProcess(browser);
  return status;
}

}  // namespace qvtest
