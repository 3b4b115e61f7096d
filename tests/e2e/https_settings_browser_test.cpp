// HTTPS saving turned on and off on the settings page in a real browser: the real client program in
// a folder of its own, Debian's chromium (tests/e2e/https_settings.mjs) ticks the switch, saves,
// reads the authority's state and downloads its certificate; the options file follows.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/browser_script.h"
#include "tests/support/client_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HttpsSettingsInBrowser, TheSwitchMakesTheAuthorityOffersItsCertificateAndDeletesIt) {
  const std::string unavailable = qvtest::BrowserScriptUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;

  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("SetMan: listening", 20s)) << client.Log();
  const fs::path out = fs::path(QV_TEST_BUILD_DIR) / "e2e";
  fs::create_directories(out);
  const std::string url = "http://127.0.0.1:" + std::to_string(client.settingsPort()) + "/";
  EXPECT_EQ(qvtest::RunBrowserScript("https_settings.mjs",
                                     {url, client.dir().string(), (out / "QuorvelClientCA.crt").string(),
                                      (out / "https_settings.png").string()},
                                     180000),
            0)
      << "see the browser script's output above (-1: it did not start or end)";
  EXPECT_NE(qvtest::ReadFile(client.OptionsFile()).find("\r\nHttpsSaving:0\r\n"), std::string::npos);
  EXPECT_TRUE(client.WaitForLog("HTTPS saving: turned on", 1s));
  EXPECT_TRUE(client.WaitForLog("HTTPS saving: turned off; the local authority's key was deleted", 1s));
  const std::string log = client.Log();
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
