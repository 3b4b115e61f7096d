// The settings server's checks of where a request comes from, the form token, and the copies of
// requests that go to the log.
#include <gtest/gtest.h>

#include <string>

#include "settings/settingsguard.h"

namespace {

constexpr int kPort = 3344;

std::string Request(const std::string& headers, const std::string& body = "") {
  return "POST / HTTP/1.1\r\n" + headers + "\r\n" + body;
}

TEST(SettingsGuard, HostMustNameThisMachineAtTheSettingsPort) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},          {"localhost:3344", true},        {"127.0.0.1", true},
      {"127.0.0.1:3344", true},     {"LocalHost:3344", true},        {"localhost:3345", false},
      {"127.0.0.1:80", false},      {"127.0.0.1:03344", false},      {"evil.example", false},
      {"evil.example:3344", false}, {"localhost.evil.example", false}, {"127.0.0.1.nip.io:3344", false},
      {"127.0.0.2:3344", false},    {"", false},                     {"localhost:3344:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalAuthority(c.host, kPort), c.local) << c.host;
    EXPECT_EQ(IsHostHeaderLocal(Request(std::string("Host: ") + c.host + "\r\n"), kPort), c.local && *c.host)
        << c.host;
  }
  EXPECT_FALSE(IsHostHeaderLocal(Request("User-Agent: x\r\n"), kPort)) << "no Host header";
}

TEST(SettingsGuard, FormOriginMustBeAbsentOrTheSettingsPage) {
  const struct {
    const char* headers;
    bool allowed;
  } cases[] = {
      {"Host: localhost:3344\r\n", true},
      {"Origin: http://localhost:3344\r\n", true},
      {"Origin: http://127.0.0.1:3344\r\n", true},
      {"Origin: https://localhost:3344\r\n", false},
      {"Origin: http://localhost:8080\r\n", false},
      {"Origin: http://evil.example\r\n", false},
      {"Origin: null\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOriginAllowed(Request(c.headers), kPort), c.allowed) << c.headers;
}

TEST(SettingsGuard, StopIsRefusedWhenAnotherSiteAsksForIt) {
  const struct {
    const char* headers;
    bool crossSite;
  } cases[] = {
      {"Host: localhost:3344\r\n", false},                        // typed by an older browser
      {"Sec-Fetch-Site: none\r\n", false},                        // typed into the address bar
      {"Sec-Fetch-Site: same-origin\r\nReferer: http://localhost:3344/\r\n", false},
      {"Referer: http://127.0.0.1:3344/page?x=1\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site: same-site\r\n", true},                    // another program on localhost
      {"Origin: http://evil.example\r\n", true},
      {"Origin: null\r\n", true},
      {"Referer: http://evil.example/stop\r\n", true},
      {"Referer: http://localhost:8080/\r\n", true},
      {"Referer: http://localhost:3344.evil.example/\r\n", true},
  };
  for (const auto& c : cases) {
    const std::string get = "GET /stop HTTP/1.1\r\n" + std::string(c.headers) + "\r\n";
    EXPECT_EQ(IsCrossSiteRequest(get, kPort), c.crossSite) << c.headers;
  }
}

TEST(SettingsGuard, TheTokenIsRandomHexAndOnlyTheExactOneIsAccepted) {
  const std::string token = FormToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FormToken(), token) << "one token for the life of the process";

  const std::string wrong = std::string(token.rbegin(), token.rend()) == token ? "x" : std::string(token.rbegin(), token.rend());
  const struct {
    std::string body;
    bool accepted;
  } cases[] = {
      {"idJpgLvl=1&idFormToken=" + token, true},
      {"idJpgLvl=1&idFormToken=" + token + "&idPort=1", true},
      {"idJpgLvl=1&idFormToken=" + wrong, false},
      {"idJpgLvl=1&idFormToken=" + token.substr(0, 31), false},
      {"idJpgLvl=1&idFormToken=" + token + "0", false},
      {"idJpgLvl=1&idFormToken=", false},
      {"idJpgLvl=1&idFormToken", false},
      {"idJpgLvl=1", false},
      {"idJpgLvl=1&xidFormToken=" + token, false},
      // The last field of a name counts, as in the form processing.
      {"idFormToken=" + wrong + "&idFormToken=" + token, true},
      {"idFormToken=" + token + "&idFormToken=" + wrong, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasFormToken(c.body), c.accepted) << c.body;
}

TEST(SettingsGuard, FormCopiesForTheLogLeaveSecretsOut) {
  const struct {
    const char* body;
    const char* logged;
  } cases[] = {
      {"idJpgLvl=1&idPassword=secret&idPort=8080", "idJpgLvl=1&idPassword=&idPort=8080"},
      {"idRemotePassword=a+b&idProxyPassword=p=q&idFormToken=abc",
       "idRemotePassword=&idProxyPassword=&idFormToken="},
      {"idProxyName=idPassword=x", "idProxyName=idPassword=x"},  // a value, not the field
      {"=idPassword=secret", "=idPassword="},                    // the name the processing sees
      {"idPassword", "idPassword"},
      {"idPasswordX=1&&idPassword=", "idPasswordX=1&&idPassword="},
  };
  for (const auto& c : cases) EXPECT_EQ(HideFormSecrets(c.body), c.logged) << c.body;
}

TEST(SettingsGuard, RequestCopiesForTheLogLeaveSecretsOut) {
  const std::string request =
      "POST / HTTP/1.1\r\nHost: localhost:3344\r\nCookie: session=abc\r\n"
      "authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic eA==\r\nReferer: x\r\n\r\n"
      "idJpgLvl=0&idPassword=s%65cret&id%50roxyPassword=pw&idForbiddenContent=a%26idPassword%3Dpw2"
      "&idFormToken=0123&idPort=1";
  EXPECT_EQ(HideRequestSecrets(request),
            "POST / HTTP/1.1\r\nHost: localhost:3344\r\nCookie:\r\n"
            "authorization:\r\nProxy-Authorization:\r\nReferer: x\r\n\r\n"
            "idJpgLvl=0&idPassword=&id%50roxyPassword=&idForbiddenContent="
            "&idFormToken=&idPort=1");
  // A request whose header has not ended is still cleaned line by line.
  EXPECT_EQ(HideRequestSecrets("GET / HTTP/1.1\r\nCookie: a=b\r\nHost: x"),
            "GET / HTTP/1.1\r\nCookie:\r\nHost: x");
}

TEST(SettingsGuard, HtmlEscapeMakesAnyTextInert) {
  EXPECT_EQ(HtmlEscape("</textarea><script>alert('x')</script>"),
            "&lt;/textarea&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;");
  EXPECT_EQ(HtmlEscape("\" onfocus=\"x\" a&b"), "&quot; onfocus=&quot;x&quot; a&amp;b");
  EXPECT_EQ(HtmlEscape("casino\npoker\n\xe0\xe1"), "casino\npoker\n\xe0\xe1");
}

}  // namespace
