// The settings page in a real browser: the real client program in a folder of its own, Debian's
// chromium driven by playwright-core (tests/e2e/settings_browser.mjs) changes and saves settings,
// sees them again with the account's state, and ends the program through the stop address.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/browser_script.h"
#include "tests/support/client_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SettingsPageInBrowser, ChangesSavesAndShowsTheSettingsAndStopsTheProgram) {
  const std::string unavailable = qvtest::BrowserScriptUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  ASSERT_TRUE(fs::exists(fs::path(QV_TEST_BIN_DIR) / "share" / "ClientHtmlGUI.htm"));

  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("SetMan: listening", 20s)) << client.Log();

  const fs::path shots = fs::path(QV_TEST_BUILD_DIR) / "e2e";
  fs::create_directories(shots);
  const std::string url = "http://127.0.0.1:" + std::to_string(client.settingsPort()) + "/";
  EXPECT_EQ(qvtest::RunBrowserScript("settings_browser.mjs",
                                     {url, client.OptionsFile().string(), (shots / "settings_page.png").string()},
                                     180000),
            0)
      << "see the browser script's output above (-1: it did not start or end)";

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
