// Request framing and header fields: the rules the kernel, the filters and the settings server rely
// on, as tables of the cases they were written for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "tests/support/log_capture.h"

namespace {

using qvtest::ContainsInOrder;
using qvtest::LogCapture;
using Lines = std::vector<std::string>;

// The field lookup exactly as its algorithm reads, made of the real string helpers: the fast scan
// must give the same value and write the same trace lines.
bool ReferenceLookup(const std::string& name, std::string* value, const std::string& request) {
  dbgmsg("bool getParameterFromHttpHeader(char* name, char* value, char* request)");
  const int len = getHeaderLen(request.c_str());
  const std::vector<std::string> lines = StrExplode(request.substr(0, len), "\r\n", true);
  dbgmsg("vsHttpHeaderLines.size=");
  dbgmsg(static_cast<double>(lines.size()));
  if (lines.size() < 2) {
    dbgmsg("vsHttpHeaderLines.size() < 2");
    dbgmsg("RET bool getParameterFromHttpHeader(char* name, char* value, char* request)");
    return false;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> parts = StrExplode(lines[i], ":", true);
    if (parts.size() < 2) continue;
    const std::string field = StrTrim(parts[0]);
    std::string v = StrTrim(parts[1]);
    for (std::size_t k = 2; k < parts.size(); ++k) v += ":" + StrTrim(parts[k]);
    if (StrLCase(field) == StrLCase(name)) {
      *value = v;
      dbgmsg("RET bool getParameterFromHttpHeader(char* name, char* value, char* request)");
      return true;
    }
  }
  dbgmsg("RET bool getParameterFromHttpHeader(char* name, char* value, char* request)");
  return false;
}

std::string Lookup(const char* name, const std::string& request, bool* found) {
  char value[QV_HTTP_VALUE_SIZE] = "untouched";
  *found = getParameterFromHttpHeader(name, value, request.c_str());
  return value;
}

TEST(IsHttpHeaderExists, NeedsAKnownBeginningAndAWholeHeaderWithinTheSize) {
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  const struct {
    std::string text;
    int size;
    bool result;
  } cases[] = {
      {get, 18, true},
      {get, 17, false},
      {get, 0, false},
      {get, -5, false},
      {"HEAD / HTTP/1.0\r\n\r\n", 19, false},
      {"PUT / HTTP/1.0\r\n\r\n", 18, false},
      {"CONNECT a:443 HTTP/1.0\r\n\r\n", 26, false},
      {"OPTIONS * HTTP/1.0\r\n\r\n", 22, false},
      {"get / HTTP/1.0\r\n\r\n", 18, false},
      {"GETX / HTTP/1.0\r\n\r\n", 19, true},
      {"POST /f HTTP/1.0\r\n\r\nbody", 24, true},
      {"HTTP/1.0 200 OK\r\n\r\n", 19, true},
      {"HTTP/1.1 404 Not Found\r\n\r\n", 26, true},
      {"HTTP/2 200\r\n\r\n", 14, false},
      {"GET / HTTP/1.0\r\n\n\r\n", 19, false},
      {std::string("GET /\0x HTTP/1.0\r\n\r\n", 20), 20, true},  // raw bytes: a zero does not stop it
      {"GE", 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isHttpHeaderExists(c.text.data(), c.size), c.result) << c.text << " / " << c.size;
}

TEST(GetHeaderLen, CountsTheEmptyLineOrGivesThree) {
  EXPECT_EQ(getHeaderLen("GET / HTTP/1.0\r\n\r\nbody"), 18);
  EXPECT_EQ(getHeaderLen("GET / HTTP/1.0\r\nHost: a\r\n"), 3);
  EXPECT_EQ(getHeaderLen(""), 3);
}

// A POST whose header has exactly `headerLen` bytes and announces `contentLength`.
std::string PostHeader(std::size_t headerLen, const std::string& contentLength) {
  std::string h = "POST /form HTTP/1.0\r\nContent-Length: " + contentLength + "\r\nX-Pad: ";
  h += std::string(headerLen - h.size() - 4, 'p');
  h += "\r\n\r\n";
  return h;
}

TEST(GetRequestSize, FramesRequestsAndAnswers) {
  const std::string post = PostHeader(100, "50");
  ASSERT_EQ(post.size(), 100u);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nServer: x";
  answer += std::string(60 - answer.size() - 4, 'y') + "\r\n\r\n";
  ASSERT_EQ(answer.size(), 60u);
  const std::string get = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  constexpr int kWhole = -100;  // the whole text
  const struct {
    std::string text;
    int size;
    int result;
  } cases[] = {
      {"GET /", 4, -1},                                    // too short to tell
      {"GET / HTTP/1.0\r\n", 16, -1},                      // header not complete yet
      {get, static_cast<int>(get.size()), static_cast<int>(get.size())},
      {get + "trailing bytes", static_cast<int>(get.size()) + 14, static_cast<int>(get.size())},
      {post + std::string(20, 'b'), 120, 150},             // waiting for the rest of the body
      {post + std::string(60, 'b'), 160, 160},             // never less than what arrived
      {answer, 60, 70},
      {"POST /f HTTP/1.0\r\n\r\n", 20, 20},                // POST without Content-Length
      {PostHeader(100, "-500"), 100, -1},                  // a negative sum cannot be framed
      {PostHeader(100, "abc"), 100, 100},                  // no digits count as 0
      {"GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", kWhole, -1},  // a GET with a body
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", kWhole, 2147483647},
      {"HELLO\r\n\r\n", kWhole, -1},
  };
  for (const auto& c : cases) {
    const int size = c.size == kWhole ? static_cast<int>(c.text.size()) : c.size;
    EXPECT_EQ(getRequestSize(c.text.data(), size), c.result) << c.text;
  }
}

TEST(GetRequestSize, ReadsNothingBeyondTheSize) {
  // The framing runs on the receive buffer before any zero byte is put after the data.
  const std::string get = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<char> exact(get.begin(), get.end());  // no terminating zero
  EXPECT_EQ(getRequestSize(exact.data(), static_cast<int>(exact.size())), static_cast<int>(get.size()));
  const std::string post = PostHeader(100, "50");
  std::vector<char> postBytes(post.begin(), post.end());
  EXPECT_EQ(getRequestSize(postBytes.data(), 100), 150);
}

TEST(GetRequestSize, LogsAnUnknownRequestWithoutItsSecrets) {
  LogCapture log;
  const std::string req =
      "GET /a HTTP/1.1\r\nContent-Length: 5\r\nCookie: sid=SECRET1\r\nAuthorization: Basic SECRET2\r\n"
      "Proxy-Authorization: Basic SECRET3\r\nHost: a\r\n\r\n";
  EXPECT_EQ(getRequestSize(req.data(), static_cast<int>(req.size())), -1);
  EXPECT_TRUE(ContainsInOrder(log.Messages(),
                              {"int getRequestSize(char* request, int iSize)", "unknow request",
                               "GET /a HTTP/1.1\r\nContent-Length: 5\r\nCookie:\r\nAuthorization:\r\n"
                               "Proxy-Authorization:\r\nHost: a\r\n\r\n",
                               "RET int getRequestSize(char* request, int iSize)"}));
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
}

TEST(GetRequestSize, LogsWhyItCannotTellYet) {
  LogCapture log;
  getRequestSize("GET", 3);
  getRequestSize("GET / HTTP/1.0\r\n", 16);
  const std::string post = "POST /f HTTP/1.0\r\nContent-Length: 1\r\n\r\n";
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n";
  getRequestSize(post.data(), static_cast<int>(post.size()));
  getRequestSize(answer.data(), static_cast<int>(answer.size()));
  const Lines messages = log.Messages();
  EXPECT_TRUE(ContainsInOrder(messages, {"int getRequestSize(char* request, int iSize)", "iSize < 5! exit",
                                         "RET int getRequestSize(char* request, int iSize)"}));
  EXPECT_TRUE(ContainsInOrder(messages, {"isHttpHeaderExists(request, iSize) == false! exit", "its POST req",
                                         "HTTP answ"}));
  log.Clear();
  getRequestSize("GET / HTTP/1.0\r\n\r\n", 18);
  EXPECT_TRUE(ContainsInOrder(log.Messages(), {"bool isHttpHeaderExists(char* request, int iSize)",
                                               "RET bool isHttpHeaderExists(char* request, int iSize)",
                                               "bool getParameterFromHttpHeader(char* name, char* value, char* request)",
                                               "its GET req", "int getHeaderLen(char* request)"}));
}

TEST(GetParameterFromHttpHeader, TakesTheFirstWordOfTheFirstMatchingLine) {
  const struct {
    const char* name;
    std::string header;  // field lines after the request line
    bool found;
    std::string value;
  } cases[] = {
      {"Host", "Host: server1:8080\r\n", true, "server1:8080"},
      {"Content-Length", "Content-Length:  1234 \r\n", true, "1234"},
      {"User-Agent", "User-Agent: Mozilla/4.0 (compatible)\r\n", true, "Mozilla/4.0"},
      {"Referer", "Referer: http://site/path/page.html\r\n", true, "http://site/path/page.html"},
      {"Date", "Date: Tue, 04 Sep 2007 12:34:56 GMT\r\n", true, "Tue,:34:56"},
      {"host", "HOST: a\r\n", true, "a"},
      {"Host", "Host: first\r\nHost: second\r\n", true, "first"},
      {"Host", "Host junk: x\r\n", true, "x"},         // only the first word before the colon counts
      {"Host", "Host:\r\nHost: b\r\n", true, "b"},     // an empty value never matches
      {"Host", "Host:   \r\n", true, ""},              // blanks are a value whose first word is empty
      {"Host", "Hostx: a\r\n", false, "untouched"},
      {"Host", "\tHost: a\r\n", false, "untouched"},   // a tab belongs to the name
      {"Host", "X: Host: a\r\n", false, "untouched"},
      {"Host", "Host: a: :b\r\n", true, "a::b"},
      {"Host", "", false, "untouched"},
  };
  for (const auto& c : cases) {
    bool found = false;
    const std::string value = Lookup(c.name, "GET /x HTTP/1.0\r\n" + c.header + "\r\nBody: no\r\n", &found);
    EXPECT_EQ(found, c.found) << c.header;
    EXPECT_EQ(value, c.value) << c.header;
  }
  bool found = true;
  Lookup("Host", "Host: a HTTP/1.0\r\n\r\n", &found);  // the first line is never searched
  EXPECT_FALSE(found);
  Lookup("Host", "GET / HTTP/1.0\r\nHost: a\r\n", &found);  // no empty line: no field lines
  EXPECT_FALSE(found);
}

TEST(GetParameterFromHttpHeader, CutsALongValueToItsBuffer) {
  struct {
    char value[QV_HTTP_CONTLEN_SIZE];
    char guard[16];
  } out;
  std::memset(out.guard, 'G', sizeof out.guard);
  const std::string req = "POST / HTTP/1.0\r\nContent-Length: " + std::string(500, '7') + "\r\n\r\n";
  ASSERT_TRUE(getParameterFromHttpHeader("Content-Length", out.value, req.c_str()));
  EXPECT_EQ(std::string(out.value), std::string(QV_HTTP_CONTLEN_SIZE - 1, '7'));
  EXPECT_EQ(std::string(out.guard, sizeof out.guard), std::string(sizeof out.guard, 'G'));
}

TEST(GetParameterFromHttpHeader, WritesTheTraceLinesOfTheStringHelpers) {
  const std::string requests[] = {
      "GET /x HTTP/1.0\r\nHost: a:1\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; X)\r\n\r\n",
      "GET /x HTTP/1.0\r\nAccept: */*\r\n\r\n",
      "GET /x HTTP/1.0\r\nno colon\r\n::\r\n:a\r\nDate: Tue, 04 Sep 2007 12:34:56 GMT\r\nhost:  z \r\n\r\n",
      "GET /x HTTP/1.0\r\n\r\n",
      "GET /x HTTP/1.0\r\nHost: a\r\n",
      "ab",
      "",
  };
  for (const auto& req : requests) {
    for (const char* name : {"Host", "Content-Length"}) {
      std::string expectedValue;
      bool expectedFound;
      Lines expectedLog;
      {
        LogCapture log;
        expectedFound = ReferenceLookup(name, &expectedValue, req);
        expectedLog = log.Messages();
      }
      LogCapture log;
      char value[QV_HTTP_VALUE_SIZE] = "";
      EXPECT_EQ(getParameterFromHttpHeader(name, value, req.c_str()), expectedFound) << req;
      if (expectedFound) {
        EXPECT_EQ(std::string(value), expectedValue) << req;
      }
      EXPECT_EQ(log.Messages(), expectedLog) << req << " / " << name;
    }
  }
}

TEST(GetHostAndPort, ComeFromTheHostFieldOrTheUrl) {
  const struct {
    std::string request;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: server1:8080\r\n\r\n", true, "server1", 8080},
      {"GET /x HTTP/1.1\r\nHost: site\r\n\r\n", true, "site", 80},
      {"GET http://ab:81/c HTTP/1.0\r\n\r\n", true, "ab", 80},  // the port never comes from the URL
      {"GET http://ab/c HTTP/1.0\r\nAccept: */*\r\n\r\n", true, "ab", 80},
      {"GET x\r\nReferer: /a/b\r\n\r\n", false, "", 80},         // a line feed before the slash
      {"GET http:/\nab/c HTTP/1.0\r\n\r\n", true, "ab", 80},     // two skipped bytes are not looked at
      {"GET http://ab\r\n\r\n", false, "", 80},
      {"GET nothing", true, "", 80},
      {"GET /x HTTP/1.1\r\nHost: a:xyz\r\n\r\n", true, "a", 0},
      {"GET /x HTTP/1.1\r\nHost: a:99999\r\n\r\n", true, "a", 99999},  // the caller keeps 16 bits
  };
  for (const auto& c : cases) {
    char host[QV_HTTP_VALUE_SIZE] = "";
    EXPECT_EQ(getHostFromRequest(host, c.request.c_str()), c.ok) << c.request;
    if (c.ok) {
      EXPECT_EQ(std::string(host), c.host) << c.request;
    }
    EXPECT_EQ(getPortFromRequest(c.request.c_str()), c.port) << c.request;
  }
}

TEST(GetHostFromRequest, CutsAnOverlongHostToItsBuffer) {
  const std::string longName(3000, 'h');
  char host[QV_HTTP_VALUE_SIZE];
  std::string req = "GET /x HTTP/1.1\r\nHost: " + longName + ":81\r\n\r\n";
  ASSERT_TRUE(getHostFromRequest(host, req.c_str()));
  EXPECT_EQ(std::string(host), std::string(QV_HTTP_VALUE_SIZE - 1, 'h'));
  req = "GET http://" + longName + "/x HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(getHostFromRequest(host, req.c_str()));
  EXPECT_EQ(std::string(host), std::string(QV_HTTP_VALUE_SIZE - 1, 'h'));
  char tiny[4];
  ASSERT_TRUE(getHostFromRequest(tiny, "GET / HTTP/1.0\r\nHost: abcdef\r\n\r\n"));
  EXPECT_STREQ(tiny, "abc");
}

TEST(Instr, FindsFromAPosition) {
  EXPECT_EQ(instr(0, "GET /x\r\n", "\r"), 6);
  EXPECT_EQ(instr(7, "a\rb\rc\r", "\r"), -1);
  EXPECT_EQ(instr(2, "a\rb\rc\r", "\r"), 3);
  EXPECT_EQ(instr(0, "abc", "z"), -1);
  EXPECT_EQ(instr(99, "abc", "a"), -1);
  LogCapture log;
  instr(0, "abcd\r", "\r");
  EXPECT_EQ(log.Messages(), (Lines{"int instr(int pos, char* src, char* find)", "find OK", "iPos=", "4",
                                   "RET int instr(int pos, char* src, char* find)"}));
}

TEST(GetUrlFromRequest, TakesTheSecondPartOfThreeOnTheRequestLine) {
  const struct {
    std::string request;
    bool ok;
    std::string url;
  } cases[] = {
      {"GET http://site/a?b=c HTTP/1.1\r\n\r\n", true, "http://site/a?b=c"},
      {"GET   /x    HTTP/1.0\r\n", true, "/x"},
      {"GET /x HTTP/1.0 extra\r\n", true, "/x"},
      {"GET /x\r\n\r\n", false, ""},                 // two parts are no request line
      {"GET\t/x HTTP/1.0\r\n", false, ""},           // a tab belongs to a part
      {"GET /x\tHTTP/1.0 y\r\n", true, "/x\tHTTP/1.0"},
      {" GET /x HTTP/1.0\r\n", false, ""},
      {"GET\r\n", false, ""},                        // the carriage return must lie after position 3
      {"GET /x HTTP/1.0", false, ""},                // no carriage return
      {"GET /" + std::string(9993, 'a') + " H\r\n", false, ""},  // a line of 10000 characters
      {"GET /" + std::string(9992, 'a') + " H\r\n", true, "/" + std::string(9992, 'a')},
  };
  for (const auto& c : cases) {
    char url[QV_HTTP_LINE_SIZE] = "";
    EXPECT_EQ(getUrlFromRequest(url, c.request.c_str()), c.ok) << c.request.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(std::string(url), c.url);
    }
  }
  // The settings server reads URLs into a smaller buffer.
  char small[4096];
  const std::string req = "GET /" + std::string(5000, 'u') + " HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(getUrlFromRequest(small, req.c_str()));
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(GetFileExtensionFromRequest, IsTheLastThreeCharactersBeforeTheQuery) {
  const struct {
    const char* url;
    bool ok;
    const char* ext;
  } cases[] = {
      {"/photo.jpeg", true, "peg"}, {"/a.gif", true, "gif"},   {"/a.js", true, ".js"},
      {"/dir/", true, "ir/"},       {"/A.JPG", true, "JPG"},   {"/A.JPG?1", true, "jpg"},
      {"?x", false, ""},            {"/?x", true, "/"},        {"/a.GIF?x", true, "gif"},
      {"/a.GIF", true, "GIF"},      {"/a", true, "/a"},        {"http://s/f.swf?a?b", true, "swf"},
  };
  for (const auto& c : cases) {
    char ext[QV_HTTP_EXT_SIZE] = "";
    const std::string req = std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n";
    EXPECT_EQ(getFileExtensionFromRequest(ext, req.c_str()), c.ok) << c.url;
    if (c.ok) {
      EXPECT_STREQ(ext, c.ext) << c.url;
    }
  }
  char ext[QV_HTTP_EXT_SIZE];
  EXPECT_FALSE(getFileExtensionFromRequest(ext, "GET /x\r\n\r\n"));
}

TEST(GetFileExtensionFromRequest, LogsTheQueryAndTheExtension) {
  LogCapture log;
  char ext[QV_HTTP_EXT_SIZE];
  getFileExtensionFromRequest(ext, "GET /a.GIF?xy HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(ContainsInOrder(log.Messages(),
                              {"bool getFileExtensionFromUrl(char* ext, char* request)", "url=", "/a.GIF?xy",
                               "hP=", "?xy", "strlen(url)=", "9", "strlen(hP)=", "3",
                               "string StrLCase(string sMain)", "ext=", "gif",
                               "RET bool getFileExtensionFromUrl(char* ext, char* request)"}));
}

TEST(IpInt2Str, WritesTheLowestOrderByteFirst) {
  char sip[QV_HTTP_IP_SIZE];
  EXPECT_STREQ(ip_int2str(16777343u, sip), "127.0.0.1");
  EXPECT_STREQ(ip_int2str(0xFFFFFFFFu, sip), "255.255.255.255");
  EXPECT_STREQ(ip_int2str(0x0500000Au, sip), "10.0.0.5");
  EXPECT_STREQ(ip_int2str(0, sip), "0.0.0.0");
}

TEST(UndecorateHttpString, DecodesEscapesAgainFromTheDecodedByte) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a%20b", "a b"},   {"%2541", "A"},        {"%zz", ""},       {"x%", "x"},
      {"%D0", "\xD0"},    {"a+b", "a+b"},        {"%00x", "x"},     {"%4", "\x04"},
      {"%%41", "1"},      {"%4g", "\x04"},      {"%-1", "\xFF"},   {"%252525", ""},
      {"", ""},           {"100%", "100"},       {"%C2%A0", "\xC2\xA0"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    UndecorateHttpString(&s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  LogCapture log;
  std::string secret = "pw%3Dx";
  UndecorateHttpString(&secret);
  EXPECT_EQ(log.Messages(), (Lines{"void UndecorateHttpString(string *dstr)", "RET void UndecorateHttpString(string *dstr)"}));
}

TEST(HttpTextForLog, LeavesOutTheValuesOfHiddenFieldsAndTheBody) {
  const std::string text =
      "GET / HTTP/1.1\r\nHost: a\r\ncookie: x=1\r\n  Cookie junk : y\r\nSet-Cookie: z\r\nAuthorization: "
      "Basic QQ==\r\n\r\nCookie: in the body";
  EXPECT_EQ(RequestTextForLog(text),
            "GET / HTTP/1.1\r\nHost: a\r\ncookie:\r\n  Cookie junk :\r\nSet-Cookie: z\r\nAuthorization:\r\n\r\n"
            "(body of 19 bytes)");
  EXPECT_EQ(HttpTextForLog("HTTP/1.1 200 OK\r\nSet-Cookie: sid=1\nX: y\r\n\r\n", {"Set-Cookie"}),
            "HTTP/1.1 200 OK\r\nSet-Cookie:\nX: y\r\n\r\n");
  EXPECT_EQ(RequestTextForLog("GET http://u:pw@a/ HTTP/1.1\r\nReferer: https://pw@b:8\r\n"),
            "GET http://@a/ HTTP/1.1\r\nReferer: https://@b:8\r\n");
}

TEST(UrlTextForLog, LeavesOutTheUserPartOfEveryUrl) {
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"http://user:pass@site/", "http://@site/"},
      {"http://user:p@ss@site:81/x?a=b@c", "http://@site:81/x?a=b@c"},  // the last "@" before the path
      {"http://site/path@x", "http://site/path@x"},
      {"ftp://a:b@h", "ftp://@h"},
      {"GET http://u:p@h/ HTTP/1.1 and http://v:q@i?x", "GET http://@h/ HTTP/1.1 and http://@i?x"},
      {"no url here: user:pass@host", "no url here: user:pass@host"},
      {"ends with ://", "ends with ://"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlTextForLog(c.text), c.logged) << c.text;
}

}  // namespace
