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
//   HTTPS decrypted by the client: the mode turned on by the settings page's form, the service
//     reached over its TLS link; the statistics grow, and the client's authority file joins the
//     site's in the browser's trust (the client runs with SSL_CERT_FILE naming the site's
//     authority, for its own TLS to the site, as does the service). The authority's key is
//     owner-only, and the log holds no key and no page bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "foundation/authority_files.h"
#include "foundation/md5.h"
#include "foundation/qvString.h"
#include "tests/support/browser_script.h"
#include "tests/support/client_process.h"
#include "tests/support/docs_site.h"
#include "tests/support/service_process.h"
#include "tests/support/tls_pair.h"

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
  bool bDecrypted;        // HTTPS saving on: the service over TLS, the browser's HTTPS decrypted
};

const Mode kModes[] = {
    {"PlainHttpThroughTheService", "http://docs.test", "", true, "", false},
    {"HttpsThroughTheTunnel", "https://docs.test", "", false, "", false},
    {"HttpsDecrypted", "https://docs.test", "", true, tls::kAuthorityCertFile, true},
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class DocsInBrowser : public testing::TestWithParam<Mode> {};

// As the user does it: the settings page's form with its token turns the mode on; the watchdog
// then holds the TLS link to the service.
void TurnHttpsSavingOn(const qvtest::ClientProcess& client) {
  const std::string settings = "127.0.0.1:" + std::to_string(client.settingsPort());
  const std::string page = qvtest::Exchange(client.settingsPort(), "GET / HTTP/1.1\r\nHost: " + settings + "\r\n\r\n");
  const std::size_t at = page.find("name=\"idFormToken\" value=\"");
  ASSERT_NE(at, std::string::npos) << page.substr(0, 300);
  const std::string body = "idHttpsSaving=1&idFormToken=" + page.substr(at + 26, 32);
  qvtest::Exchange(client.settingsPort(), "POST / HTTP/1.1\r\nHost: " + settings + "\r\nOrigin: http://" + settings +
                                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(fs::exists(client.dir() / tls::kAuthorityCertFile)) << client.Log().substr(0, 2000);
  ASSERT_TRUE(client.WaitForLog("watchdog: the service's certificate is verified", 20s)) << "no TLS link to the service";
}

TEST_P(DocsInBrowser, EveryPageRendersAsLoadedDirectly) {
  const Mode& mode = GetParam();
  for (const std::string& why : {qvtest::BrowserScriptUnavailable(), qvtest::DocsSite::Unavailable()})
    if (!why.empty()) GTEST_SKIP() << why;
  qvtest::DocsSite site(qvtest::DocsSite::AddressFor(QV_E2E_SERVICE_PORT));
  // First: it makes the authority the service trusts.
  ASSERT_TRUE(site.Start()) << site.ErrorLog();
  // The service's TLS certificate, from an authority the client is told to trust; the service
  // checks the site against the site's authority.
  const qvtest::TestAuthority serviceAuthority;
  const auto serviceFiles = serviceAuthority.LeafFiles("127.0.0.1", "service");
  qvtest::ServiceProcess service =
      mode.bDecrypted ? qvtest::ServiceProcess({},
                                               qvtest::ServiceTls{serviceFiles.first, serviceFiles.second,
                                                                  site.AuthorityFile().string(), QV_E2E_SERVICE_TLS_PORT},
                                               QV_E2E_SERVICE_PORT)
                      : qvtest::ServiceProcess({}, QV_E2E_SERVICE_PORT);
  if (!service.listening()) GTEST_SKIP() << "port " << QV_E2E_SERVICE_PORT << " is taken on this machine";
  ASSERT_EQ(service.AddAccount(kLogin, "demo-password", "100"), 0);

  char digest[33];
  md5str(digest, "demo-password");
  // The default level (JpgLvl:0): the documentation's pictures are diagrams, screenshots and
  // drawings, which the service makes smaller losslessly, so the pages come as they are; the
  // browser script compares such pictures by their decoded pixels, everything else byte for byte.
  const std::string serviceTrust = mode.bDecrypted ? "ServiceCertificate:" + serviceAuthority.trustFile + "\r\n" : "";
  qvtest::ClientProcess client("Login:" + std::to_string(kLogin) + "\r\nPassword:" + digest + "\r\nJpgLvl:0\r\n" +
                                   serviceTrust + mode.options,
                               "QuorvelClient-loopback");
  client.SetLauncher(site.Launcher());
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("we is on line", 10s)) << client.Log();
  if (mode.bDecrypted) TurnHttpsSavingOn(client);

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
  if (mode.bDecrypted) {
    EXPECT_NE(log.find(" : https: decrypting docs.test\n"), std::string::npos);
    EXPECT_EQ(log.find(" : tunnel open\n"), std::string::npos);
    EXPECT_NE(log.find("send to service qvheader and body OK"), std::string::npos);
    // The key is owner-only; no log line holds it, nor a byte of the pages' text.
    EXPECT_EQ(fs::status(client.dir() / tls::kAuthorityKeyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(log.find(qvtest::ReadFile(client.dir() / tls::kAuthorityKeyFile).substr(0, 24)), std::string::npos);
    // (The settings server logs its own page; the documentation's pages and scripts are not ours.)
    for (const char* text : {"headerlink", "Sphinx", "function(", "<html lang=\"en\""})
      EXPECT_EQ(log.find(text), std::string::npos) << text << ": " << log.substr(log.rfind('\n', log.find(text)) + 1, 300);
  } else if (std::string(mode.origin).rfind("https:", 0) == 0) {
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
