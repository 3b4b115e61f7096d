// Header correction and the upstream proxy's CONNECT request: what a web server or the user's
// proxy receives from the client, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/cp1251.h"
#include "http/qvHttp.h"
#include "http/tunnel.h"
#include "tests/support/log_capture.h"

namespace {

using qvtest::ContainsInOrder;
using qvtest::LogCapture;

TEST(CorrectingHeader, RewritesProxyRequestsIntoWhatAServerExpects) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"absolute URI, Proxy-Connection",
       "GET http://site/a/b.html HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: site\r\n\r\nBODY",
       "GET /a/b.html HTTP/1.1\r\nConnection: keep-alive\r\nHost: site\r\n\r\nBODY"},
      {"second form", "GET /http://site/x.gif HTTP/1.1\r\nHost: localhost:4321\r\n\r\n",
       "GET /x.gif HTTP/1.1\r\nHost: site\r\n\r\n"},
      {"second form keeps the site's port", "GET /http://site:8080/x HTTP/1.1\r\nhost: localhost:4321\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: site:8080\r\n\r\n"},
      {"request-URI of exactly 10 bytes", "GET /http://a/ HTTP/1.1\r\nHost: localhost:4321\r\n\r\n",
       "GET /http://a/ HTTP/1.1\r\nHost: localhost:4321\r\n\r\n"},
      {"second form without a path", "GET /http://siteonly HTTP/1.1\r\nHost: localhost:4321\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: localhost:4321\r\n\r\n"},
      {"absolute URI without a path", "GET http://siteonly HTTP/1.1\r\nHost: siteonly\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: siteonly\r\n\r\n"},
      {"absolute URI with a query but no path", "GET http://site?q=1 HTTP/1.1\r\nHost: site\r\n\r\n",
       "GET /?q=1 HTTP/1.1\r\nHost: site\r\n\r\n"},
      {"http:// only in the query", "GET /go?to=http://x/y HTTP/1.1\r\nHost: s\r\n\r\n",
       "GET /go?to=http://x/y HTTP/1.1\r\nHost: s\r\n\r\n"},
      {"other case of the field name", "GET /a HTTP/1.0\r\nproxy-connection: close\r\n\r\n",
       "GET /a HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"blank before the colon", "GET /a HTTP/1.0\r\nProxy-Connection : close\r\n\r\n",
       "GET /a HTTP/1.0\r\nProxy-Connection : close\r\n\r\n"},
      {"three pieces", "GET /a HTTP/1.0\r\nProxy-Connection: a:b\r\n\r\n",
       "GET /a HTTP/1.0\r\nProxy-Connection: a:b\r\n\r\n"},
      {"origin form", "GET /a.html HTTP/1.0\r\nHost: s\r\nAccept: */*\r\n\r\n",
       "GET /a.html HTTP/1.0\r\nHost: s\r\nAccept: */*\r\n\r\n"},
      {"an absolute URI names the Host", "GET http://s/x HTTP/1.0\r\nHost: other:81\r\n\r\n",
       "GET /x HTTP/1.0\r\nHost: s\r\n\r\n"},
      {"an absolute URI's port goes into the Host", "GET http://s:8080/x HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: s:8080\r\n\r\n"},
      {"an absolute URI without a Host field gets one", "GET http://s:81/x HTTP/1.0\r\nAccept: */*\r\n\r\n",
       "GET /x HTTP/1.0\r\nHost: s:81\r\nAccept: */*\r\n\r\n"},
      {"an empty Host field takes the absolute URI's site", "GET http://s/x HTTP/1.1\r\nHost:\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: s\r\n\r\n"},
      {"the user part never reaches the Host", "GET http://u:pw@s/x HTTP/1.1\r\nHost: u:pw@s\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: s\r\n\r\n"},
      {"nor the second form's", "GET /http://u:pw@site/x HTTP/1.1\r\nHost: localhost:4321\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: site\r\n\r\n"},
      {"a body with an empty line and colons",
       "POST http://s/f HTTP/1.0\r\nContent-Length: 12\r\n\r\na:b\r\n\r\nc::d\r\n",
       "POST /f HTTP/1.0\r\nHost: s\r\nContent-Length: 12\r\n\r\na:b\r\n\r\nc::d\r\n"},
      {"pieces without a name vanish", "GET /a HTTP/1.0\r\nX::y\r\n\r\n", "GET /a HTTP/1.0\r\nX::y\r\n\r\n"},
      {"a request line of two parts", "GET /x\r\nHost: a\r\n\r\n", "GET /x\r\nHost: a\r\n\r\n"},
      {"another method the proxy forwards", "PUT http://s/x HTTP/1.0\r\nProxy-Connection: close\r\n\r\nbody",
       "PUT /x HTTP/1.0\r\nHost: s\r\nConnection: close\r\n\r\nbody"},
      {"not a request", "TRACE /x HTTP/1.0\r\n\r\nbody", "TRACE /x HTTP/1.0\r\n\r\nbody"},
      {"no header", "GET /x HTTP/1.0\r\n", "GET /x HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CorrectingHeader(c.in), c.out) << c.what;
}

TEST(CorrectingHeader, CutsSeventeenBytesFromATypicalProxyRequest) {
  const std::string in =
      "GET http://site/a/b.html HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: site\r\n\r\nBODY";
  EXPECT_EQ(CorrectingHeader(in).size(), in.size() - 17);
}

TEST(CorrectingHeader, KeepsZeroBytesOfTheBody) {
  const std::string body("a\0b\0\r\n\r\n", 8);
  const std::string in = "POST http://s/f HTTP/1.0\r\nHost: s\r\nContent-Length: 8\r\n\r\n" + body;
  EXPECT_EQ(CorrectingHeader(in), "POST /f HTTP/1.0\r\nHost: s\r\nContent-Length: 8\r\n\r\n" + body);
}

// The user part of a URL is a password: no line of the rewrite shows it, in either form.
TEST(CorrectingHeader, NoLineShowsTheUserPartOfTheUrl) {
  for (const char* request :
       {"GET /http://alice:s3cret@site/x.gif?q=1 HTTP/1.1\r\nHost: localhost:4321\r\n\r\n",
        "GET /http://alice:s3cret@siteonly HTTP/1.1\r\nHost: localhost:4321\r\n\r\n",
        "GET http://alice:s3cret@site/x HTTP/1.1\r\nHost: site\r\n\r\n"}) {
    LogCapture log;
    const std::string out = CorrectingHeader(request);
    EXPECT_EQ(out.find("alice"), std::string::npos) << out;
    EXPECT_GT(log.Messages().size(), 3u);
    for (const auto& m : log.Messages()) {
      EXPECT_EQ(m.find("alice"), std::string::npos) << m;
      EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    }
  }
}

TEST(CorrectingHeader, LogsEachStepOfTheSecondForm) {
  LogCapture log;
  CorrectingHeader("GET /http://site/x.gif HTTP/1.1\r\nHost: localhost:4321\r\nCookie: sid=SECRET\r\n\r\n");
  EXPECT_TRUE(ContainsInOrder(
      log.Messages(),
      {"bool CorrectingHeader(string sHttpRequest)", "void getHeader(char* header, char* request, long iSize)",
       "header before modification: GET /http://site/x.gif HTTP/1.1\r\nHost: localhost:4321\r\nCookie:\r\n\r\n",
       "vector<string> StrExplode(string sMain, string sBr, bool bSkipVoid)", "/http: found",
       "sHost N1=site/x.gif", "i=4", "sHost.substr(i)=/x.gif", "vsParams.at(1)=/http://site/x.gif",
       "sHost N2=site", "vsHttpHeaderParams.at(0)=GET http://site/x.gif HTTP/1.1", "sHost=site",
       "string StrLCase(string sMain)",
       "header after modification: GET /x.gif HTTP/1.1\r\nHost: site\r\nCookie:\r\n"}));
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;

  log.Clear();
  CorrectingHeader("GET /http://siteonly HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(ContainsInOrder(log.Messages(), {"/http: found", "sHost N1=siteonly", "i=-1", "sHost.substr(i)=",
                                               "vsParams.at(1)=/http://siteonly", "sHost N2=", "sHost="}));
  log.Clear();
  CorrectingHeader("GET /long/enough/path HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(log.Contains("/http: NOT found"));
  log.Clear();
  CorrectingHeader("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(log.Contains("/http: NOT found"));
  EXPECT_FALSE(log.Contains("/http: found"));
}

TEST(GetHttpHeader, CutsTheHeaderOffAKnownMessage) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\nbody", "GET / HTTP/1.0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nx", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
      {"GET /\r\n\r\n", ""},                        // nine bytes
      {"GET / HTTP/1.0\r\nHost: a\r\n", ""},        // no empty line
      {"PUT / HTTP/1.0\r\n\r\n", "PUT / HTTP/1.0\r\n\r\n"},
      {"TRACE / HTTP/1.0\r\n\r\n", ""},
      {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHttpHeader(c.in), c.out) << c.in;
}

TEST(IpIntToStr, WritesMemoryOrder) {
  EXPECT_EQ(IpIntToStr(16777343u), "127.0.0.1");
  EXPECT_EQ(IpIntToStr(0x1401A8C0u), "192.168.1.20");
}

TEST(ProxyConnectRequest, IsTheExactTunnelRequest) {
  const std::string credentials = Base64::encode("user:secret");
  ASSERT_EQ(credentials, "dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(ProxyConnectRequest("10.0.0.5", 80, "user", "secret"),
            "CONNECT 10.0.0.5:80 HTTP/1.0\r\nUser-Agent: Mozilla/4.08 [en] (WinNT; U)\r\n"
            "Authorization: Basic dXNlcjpzZWNyZXQ=\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  EXPECT_EQ(ProxyConnectRequest("service.example", 443, "", ""),
            "CONNECT service.example:443 HTTP/1.0\r\nUser-Agent: Mozilla/4.08 [en] (WinNT; U)\r\n"
            "Authorization: Basic Og==\r\nProxy-Authorization: Basic Og==\r\n\r\n");
  // windows-1251 bytes are encoded as they are: "Иван:пароль".
  const std::string login = "Иван"_w1251.str(), password = "пароль"_w1251.str();
  EXPECT_NE(ProxyConnectRequest("1.2.3.4", 80, login, password).find("Basic yOLg7Trv4PDu6/w=\r\n"),
            std::string::npos);
}

TEST(ProxyPortFromText, TakesTheLeadingNumberCutToSixteenBits) {
  const struct {
    const char* text;
    int port;
  } cases[] = {{"3128", 3128}, {"81.7", 81}, {"", 0}, {"abc", 0}, {" 8080x", 8080}, {"70000", 4464}, {"-1", 65535}};
  for (const auto& c : cases) EXPECT_EQ(ProxyPortFromText(c.text), c.port) << c.text;
}

}  // namespace
