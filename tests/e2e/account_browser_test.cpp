// The account's state on the settings page, with the real client (built with the service aimed at
// loopback) and the real quorvel-service: a wrong password is refused by the service, and the page
// says so in Chromium (tests/e2e/settings_account.mjs) instead of showing compression as on; the
// right password typed there brings pages through the service again and the balance to the page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "foundation/cp1251.h"
#include "foundation/md5.h"
#include "tests/support/browser_script.h"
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

TEST(AccountStateInBrowser, ARefusedPasswordIsToldAndTheRightOneTakesOver) {
  const std::string unavailable = qvtest::BrowserScriptUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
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
  EXPECT_EQ(qvtest::RunBrowserScript("settings_account.mjs", {url, std::to_string(kLogin)}, 120000), 0)
      << "see the browser script's output above (-1: it did not start or end)";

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
