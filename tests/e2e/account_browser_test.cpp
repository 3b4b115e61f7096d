// The account's state on the settings page, with the real client (built with the service aimed at
// loopback) and the real quorvel-service: a wrong password is refused by the service, and the page
// says so in Chromium (tests/e2e/settings_account.mjs) instead of showing compression as on; the
// right password typed there brings pages through the service again and the balance to the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "foundation/cp1251.h"
#include "foundation/md5.h"
#include "tests/support/client_process.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"

#ifndef QV_E2E_SERVICE_PORT
#define QV_E2E_SERVICE_PORT 48443
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLogin = 778;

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

TEST(AccountStateInBrowser, ARefusedPasswordIsToldAndTheRightOneTakesOver) {
  const fs::path e2e = fs::path(QV_TEST_SOURCE_DIR) / "tests" / "e2e";
  const fs::path node = OnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed (apt-get install nodejs npm)";
  if (OnPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  if (!fs::exists(e2e / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (npm ci --prefix tests/e2e)";
  qvtest::ServiceProcess service({}, QV_E2E_SERVICE_PORT);
  if (!service.listening()) GTEST_SKIP() << "port " << QV_E2E_SERVICE_PORT << " is taken on this machine";
  ASSERT_EQ(service.AddAccount(kLogin, "demo-password", "100"), 0);
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/index.html", "text/html", "<html><body>" + std::string(2000, 'x') + "</body></html>");

  char wrong[33];
  md5str(wrong, "not-the-password");
  qvtest::ClientProcess client("Login:" + std::to_string(kLogin) + "\r\nPassword:" + wrong,
                               "QuorvelClient-loopback");
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("we is on line", 10s)) << client.Log();
  const std::string host = site.ip() + ":" + std::to_string(site.port());
  const std::string get = "GET http://" + host + "/index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  qvtest::Exchange(client.port(), get);

  const std::string url = "http://127.0.0.1:" + std::to_string(client.settingsPort()) + "/";
  plat::Process* browser = plat::StartProcess(
      node.string(), {(e2e / "settings_account.mjs").string(), url, std::to_string(kLogin)}, e2e.string());
  ASSERT_NE(browser, nullptr);
  int status = -1;
  if (!plat::WaitProcess(browser, 120000, &status)) {
    plat::KillProcess(browser);
    ADD_FAILURE() << "the browser script did not end";
  }
  plat::ReleaseProcess(browser);
  EXPECT_EQ(status, 0) << "see the browser script's output above";

  // With the password from the page the service takes the request, and the page shows the balance.
  const std::string answer = qvtest::Exchange(client.port(), get);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  const std::string page = qvtest::Exchange(
      client.settingsPort(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(client.settingsPort()) + "\r\n\r\n");
  EXPECT_NE(page.find("сжатие включено"_w1251.str()), std::string::npos);
  const std::size_t money = page.find("<b id=\"money\">");
  ASSERT_NE(money, std::string::npos);
  // The balance reported with the answer: the account's 100, less at most the charge of that answer.
  const std::string shown = page.substr(money, 21);
  EXPECT_TRUE(shown == "<b id=\"money\">100</b>" || shown.substr(0, 20) == "<b id=\"money\">99</b>") << shown;
  int exitStatus = -1;
  EXPECT_TRUE(client.Stop(10s, &exitStatus));
}

}  // namespace
