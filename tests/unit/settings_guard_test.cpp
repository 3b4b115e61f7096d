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

// The settings form and the stop form alike.
TEST(SettingsGuard, FormsNeedTheSettingsPagesOwnOriginOrRefererPortIncluded) {
  const struct {
    const char* headers;
    bool allowed;
  } cases[] = {
      {"Origin: http://127.0.0.1:3344\r\nReferer: http://127.0.0.1:3344/stop\r\n", true},
      {"Origin: http://LOCALHOST:3344\r\n", true},
      {"Referer: http://localhost:3344/stop\r\n", true},  // a browser that sends no Origin
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:3344\r\n", true},
      {"Origin: http://localhost:3344\r\n", true},
      {"Host: localhost:3344\r\n", false},  // neither header: an older browser, a fetching program
      {"Sec-Fetch-Site: none\r\n", false},
      {"Origin: http://127.0.0.1\r\n", false},
      {"Referer: http://localhost/attacker.html\r\n", false},
      {"Referer: http://127.0.0.1:80/\r\n", false},
      {"Origin: http://evil.example\r\nReferer: http://localhost:3344/\r\n", false},
      {"Origin: null\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\nReferer: http://localhost:3344/\r\n", false},
      {"Sec-Fetch-Site: same-site\r\nOrigin: http://localhost:3344\r\n", false},
      {"Referer: http://evil.example/stop\r\n", false},
      {"Referer: http://localhost:8080/\r\n", false},
      {"Referer: http://localhost:3344.evil.example/\r\n", false},
      {"Referer: http://localhost:33445/\r\n", false},
      {"Origin: https://localhost:3344\r\n", false},
  };
  for (const auto& c : cases) {
    for (const char* url : {"/", "/stop"}) {
      const std::string post = "POST " + std::string(url) + " HTTP/1.1\r\n" + c.headers + "\r\n";
      EXPECT_EQ(IsOriginAllowed(post, kPort), c.allowed) << url << " " << c.headers;
    }
  }
  // A settings port of 80 is written without a port, as browsers write it.
  EXPECT_TRUE(IsOriginAllowed("POST /stop HTTP/1.1\r\nOrigin: http://127.0.0.1\r\n\r\n", 80));
}

TEST(SettingsGuard, AFormBodyIsSplitBeforeItIsDecoded) {
  const struct {
    const char* body;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value
  } cases[] = {
      {"idProxyPassword=Secr%26LeakedPart%3DAlsoLeaked&idPort=1",
       {{"idProxyPassword", "Secr&LeakedPart=AlsoLeaked"}, {"idPort", "1"}}},
      {"a=1+2%2B3%25&&b=&c", {{"a", "1 2+3%"}, {"b", ""}, {"c", ""}}},
      {"u=x%3Dy%26z=w", {{"u", "x=y&z=w"}}},  // a raw "=" in a value belongs to the value
      {"bad=%G1%4", {{"bad", "%G1%4"}}},
      {"id%4Aa=%E0%0D%0A", {{"idJa", "\xe0\r\n"}}},
  };
  for (const auto& c : cases) {
    const auto pairs = ParseFormBody(c.body);
    ASSERT_EQ(pairs.size(), c.fields.size()) << c.body;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].sName, c.fields[i].first) << c.body;
      EXPECT_EQ(pairs[i].sValue, c.fields[i].second) << c.body;
      EXPECT_EQ(pairs[i].bHasValue, !c.fields[i].second.empty()) << c.body;
    }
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
      {"idRemotePassword=a+b&idProxyPassword=Secr%26LeakedPart%3DAlsoLeaked&idFormToken=abc",
       "idRemotePassword=&idProxyPassword=&idFormToken="},
      {"idProxyName=idPassword%3Dx", "idProxyName=idPassword=x"},  // a value, not the field
      {"id%50assword=secret", "idPassword="},                      // the name the processing sees
      {"idPassword", "idPassword"},
      {"idPasswordX=1&&idPassword=", "idPasswordX=1&idPassword="},
      {"idForbiddenContent=a%0D%0Ab+c%09d", "idForbiddenContent=a++b c+d"},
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
            "idJpgLvl=0&idPassword=&idProxyPassword=&idForbiddenContent=a&idPassword=pw2"
            "&idFormToken=&idPort=1");
  // A request whose header has not ended is still cleaned line by line.
  EXPECT_EQ(HideRequestSecrets("GET / HTTP/1.1\r\nCookie: a=b\r\nHost: x"),
            "GET / HTTP/1.1\r\nCookie:\r\nHost: x");
}

}  // namespace
