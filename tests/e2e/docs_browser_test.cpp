// Real documentation pages in Chromium through the real client and the real service: 30 pages of
// Python's documentation with their style sheets, scripts and pictures, from Debian's nginx with
// gzip on, plain and over TLS (tests/support/docs_site.h), each loaded directly and through the
// client by tests/e2e/docs_pages.mjs, which checks that each renders the same, with the same
// sub-resources (pictures, which the service codes again losslessly, with the same pixels), none
// failed, and that the statistics grew with each page where the client sees the traffic. One mode
// of the client a case:
//   plain HTTP, through the service: the statistics grow by what the site sent, and less went over
//     the link;
//   HTTPS, tunnelled (CONNECT): the pages are the same, and nothing is counted, since the client
//     sees only encrypted bytes.
// HTTPS decrypted by the client becomes a third row: its options line turns the mode on, the
// statistics grow, and the client's authority file joins the site's in the browser's trust (the
// client runs with SSL_CERT_FILE naming the site's authority, for its own TLS to the site).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "foundation/md5.h"
#include "foundation/qvString.h"
#include "tests/support/browser_script.h"
#include "tests/support/client_process.h"
#include "tests/support/docs_site.h"
#include "tests/support/service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLogin = 779;

struct Mode {
  const char* name;
  const char* origin;
  const char* options;    // further lines of the client's options file
  bool bCounted;          // the client sees the pages, so its statistics grow
  const char* authority;  // the client's own authority file in its folder, which the browser trusts
};

const Mode kModes[] = {
    {"PlainHttpThroughTheService", "http://docs.test", "", true, ""},
    {"HttpsThroughTheTunnel", "https://docs.test", "", false, ""},
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class DocsInBrowser : public testing::TestWithParam<Mode> {};

TEST_P(DocsInBrowser, EveryPageRendersAsLoadedDirectly) {
  const Mode& mode = GetParam();
  for (const std::string& why : {qvtest::BrowserScriptUnavailable(), qvtest::DocsSite::Unavailable()})
    if (!why.empty()) GTEST_SKIP() << why;
  qvtest::ServiceProcess service({}, QV_E2E_SERVICE_PORT);
  if (!service.listening()) GTEST_SKIP() << "port " << QV_E2E_SERVICE_PORT << " is taken on this machine";
  ASSERT_EQ(service.AddAccount(kLogin, "demo-password", "100"), 0);
  qvtest::DocsSite site(qvtest::DocsSite::AddressFor(QV_E2E_SERVICE_PORT));
  ASSERT_TRUE(site.Start()) << site.ErrorLog();

  char digest[33];
  md5str(digest, "demo-password");
  // The default level (JpgLvl:0): the documentation's pictures are diagrams, screenshots and
  // drawings, which the service makes smaller losslessly, so the pages come as they are; the
  // browser script compares such pictures by their decoded pixels, everything else byte for byte.
  qvtest::ClientProcess client("Login:" + std::to_string(kLogin) + "\r\nPassword:" + digest + "\r\nJpgLvl:0\r\n" +
                                   mode.options,
                               "QuorvelClient-loopback");
  client.SetLauncher(site.Launcher());
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("we is on line", 10s)) << client.Log();

  const fs::path out = fs::path(QV_TEST_BUILD_DIR) / "e2e" / mode.name;
  fs::remove_all(out);
  fs::create_directories(out);
  std::vector<std::string> args = {"--origin", mode.origin, "--pages", site.PagesFile().string(), "--map", site.ip(),
                                   "--proxy", std::to_string(client.port()), "--settings",
                                   std::to_string(client.settingsPort()), "--stats", mode.bCounted ? "grow" : "same",
                                   "--trust", site.AuthorityFile().string(), "--out", out.string()};
  if (*mode.authority) args.insert(args.end(), {"--trust", (client.dir() / mode.authority).string()});
  // Over HTTPS the other way to trust a site is shown working too: its key hash alone.
  if (std::string(mode.origin).rfind("https:", 0) == 0)
    args.insert(args.end(), {"--spki", site.CertificateFile().string()});
  EXPECT_EQ(qvtest::RunBrowserScript("docs_pages.mjs", args, 150000), 0)
      << "see the browser script's output above (-1: it did not start or end in time)";

  // The pages went through the client: each request through the service, or each connection
  // through a tunnel to the site's port 443.
  const std::string log = client.Log();
  if (std::string(mode.origin).rfind("https:", 0) == 0) {
    EXPECT_NE(log.find(" : CONNECT docs.test:443 HTTP/1.1"), std::string::npos);
    EXPECT_NE(log.find(" : tunnel open\n"), std::string::npos);
  } else {
    EXPECT_NE(log.find("send to service qvheader and body OK"), std::string::npos);
  }
  int status = 0;
  ASSERT_TRUE(client.Stop(10s, &status));
  const std::string ini = qvtest::ReadFile(client.OptionsFile());
  const double total = qvtest::OptionValue(ini, "TotalTraffic");
  const double compressed = qvtest::OptionValue(ini, "CompressTraffic");
  if (mode.bCounted) {
    // Before compression counts what the site sent (its gzip), for every resource the browser took
    // through the client, each at least once; after it, less went over the link than that.
    const std::string result = qvtest::ReadFile(out / "result.json");
    const auto figure = [&result](const std::string& key) {
      std::smatch m;
      return std::regex_search(result, m, std::regex("\"" + key + "\": ([0-9]+)")) ? StrToDbl(m[1].str()) : -1.0;
    };
    EXPECT_GT(figure("bytes"), 5e6) << "the 30 pages, their style sheets, scripts and pictures: " << result.substr(0, 300);
    EXPECT_GT(figure("siteBytes"), 0) << result.substr(0, 300);
    // The pictures were made smaller (as lossless WebP for chromium) and still showed the same.
    EXPECT_GT(figure("picturesRecoded"), 0) << result.substr(0, 300);
    EXPECT_GE(total, figure("siteBytes")) << ini;
    EXPECT_GT(compressed, 0) << ini;
    EXPECT_LT(compressed, total) << ini;
  } else {
    EXPECT_EQ(total, 0) << ini;
    EXPECT_EQ(compressed, 0) << ini;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DocsInBrowser, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
