// The settings page in a real browser: the real client program in a folder of its own, Debian's
// chromium driven by playwright-core (tests/e2e/settings_browser.mjs) changes and saves settings,
// sees them again with the account's state, and ends the program through the stop address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/client_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

TEST(SettingsPageInBrowser, ChangesSavesAndShowsTheSettingsAndStopsTheProgram) {
  const fs::path e2e = fs::path(QV_TEST_SOURCE_DIR) / "tests" / "e2e";
  const fs::path node = OnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed (apt-get install nodejs npm)";
  if (OnPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  if (!fs::exists(e2e / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (npm ci --prefix tests/e2e)";
  ASSERT_TRUE(fs::exists(fs::path(QV_TEST_BIN_DIR) / "share" / "ClientHtmlGUI.htm"));

  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("SetMan: listening", 20s)) << client.Log();

  const fs::path shots = fs::path(QV_TEST_BUILD_DIR) / "e2e";
  fs::create_directories(shots);
  const std::string url = "http://127.0.0.1:" + std::to_string(client.settingsPort()) + "/";
  plat::Process* browser = plat::StartProcess(
      node.string(),
      {(e2e / "settings_browser.mjs").string(), url, client.OptionsFile().string(),
       (shots / "settings_page.png").string()},
      e2e.string());
  ASSERT_NE(browser, nullptr);
  int status = -1;
  if (!plat::WaitProcess(browser, 180000, &status)) {
    plat::KillProcess(browser);
    ADD_FAILURE() << "the browser script did not end";
  }
  plat::ReleaseProcess(browser);
  EXPECT_EQ(status, 0) << "see the browser script's output above";

  const std::string options = qvtest::ReadFile(client.OptionsFile());
  EXPECT_NE(options.find("\r\nBlockingFlash:1\r\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\r\nJpgLvl:1\r\n"), std::string::npos) << options;

  int exitStatus = -1;
  ASSERT_TRUE(client.WaitForExit(10s, &exitStatus)) << "the stop address did not end the program";
  EXPECT_EQ(exitStatus, 0);
  EXPECT_TRUE(client.WaitForLog("RET int ProgramDeinit()", 5s));
  // The form went through the log, its token and the password did not.
  const std::string log = client.Log();
  EXPECT_NE(log.find("SetMan: POST params:"), std::string::npos);
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{32}"))) << "a token or digest in the log";
  for (const char* piece : {"Secr", "Leaked", "Part +%", "Part+%25"}) EXPECT_EQ(log.find(piece), std::string::npos) << piece;
}

}  // namespace
