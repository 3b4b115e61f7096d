// The proxy core end to end inside the test process: a browser on loopback, the real accept loop,
// request threads, direct forwarding and CONNECT tunnels, and scripted web sites on 127.0.0.2.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/qvcKernel.h"
#include "foundation/cp1251.h"
#include "foundation/qvString.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/client_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns_site.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/scripted_site.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_site.h"

namespace {

using qvtest::ContainsInOrder;
using qvtest::Fetch;
using qvtest::LogCapture;
using qvtest::ProxyGet;
using qvtest::ScriptedSite;
using qvtest::SiteScript;
using Lines = std::vector<std::string>;

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string Text(std::size_t n, char fill = 'x') { return std::string(n, fill); }

std::string Answer(const std::string& fields, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body;
}

// The header of a request, read byte by byte so that nothing of the body is taken with it.
std::string ReadHeaderOnly(plat::Socket s) {
  std::string header;
  char c;
  while (header.find("\r\n\r\n") == std::string::npos && plat::Recv(s, &c, 1) == 1) header += c;
  return header;
}

class Proxy : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(proxy.WaitIdle()) << "request threads or browser sockets left over";
  }

  std::string Get(const std::string& path, const std::string& extra = "") {
    return Fetch(proxy.port(), ProxyGet(site.hostPort(), path, extra));
  }

  // What the first request thread logged.
  Lines RequestLog() const {
    for (const auto& line : log.Lines())
      if (line.message == "void processRequest(IN PVOID lpSocket)") return log.MessagesOf(line.thread);
    return {};
  }
  std::size_t CountInRequest(const std::string& message) const {
    const Lines lines = RequestLog();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
  }

  LogCapture log;  // outlives the proxy, whose threads log to the end
  ScriptedSite site;
  qvtest::InProcessProxy proxy;
  ClientContext& ctx = proxy.ctx;
};

TEST_F(Proxy, APageInOnePacketArrivesWholeAndTheSiteGetsTheCorrectedRequest) {
  const std::string body = Text(500, 'p');
  site.Page("/dir/page.html", "text/html", body);
  EXPECT_EQ(Get("/dir/page.html", "Cookie: sid=SECRET\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 500\r\n\r\n" + body);
  ASSERT_EQ(site.Requests().size(), 1u);
  EXPECT_EQ(site.Requests()[0], "GET /dir/page.html HTTP/1.1\r\nHost: " + site.hostPort() +
                                    "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n"
                                    "Cookie: sid=SECRET\r\nConnection: close\r\n\r\n");
  const std::string port = std::to_string(site.port());
  // The browser has the page before the request thread has written its last lines.
  ASSERT_TRUE(log.WaitFor("RET void processRequest(IN PVOID lpSocket)", std::chrono::seconds(5)));
  EXPECT_TRUE(ContainsInOrder(
      RequestLog(),
      {"void processRequest(IN PVOID lpSocket)", "threadMap[index].sckBrowser",
       "accept http-header part from browser. iRecvDataSize=", "Host=", "127.0.0.2", "Port=", port,
       "bool isBanner(char* request)", "bool isBlockFileExtension(char* request)",
       "bool CorrectingHeader(string sHttpRequest)", "ip=127.0.0.2", "iRequestSize=", "iSize=",
       "if: !bOnLine", "void processRequestDirect(ThreadArgs* thArgs)", "ip, port = 127.0.0.2:" + port,
       "part of http-header is accepted. iRecvDataSize=", "bContentType = true", "bContentLength = true",
       "iContLen", "accept full file from service. send to browser", "bool BadKeywordsInContent(char* content)",
       "send from site to browser OK", "processRequest OK", "iAmountThread=", "0",
       "RET void processRequest(IN PVOID lpSocket)"}));
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
}

TEST_F(Proxy, LargeSlowAndUnframedAnswersArriveAsTheSiteSentThem) {
  const std::string binary = Bytes(1500000, 1);
  const std::string text = Text(300000, 't');
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const struct {
    const char* what;
    std::string answer;     // what the site sends
    std::size_t piece;      // in pieces of this size
    std::string expected;   // what the browser must get (the answer when empty)
  } cases[] = {
      {"1.5 MB binary with Content-Length",
       Answer("Content-Type: application/octet-stream\r\nContent-Length: 1500000\r\n", binary), 65536, ""},
      {"without Content-Length, until the site closes", Answer("Content-Type: text/plain\r\n", text), 7000, ""},
      {"chunked coding, until the site closes", chunked, 20, ""},
      {"the site closes early", Answer("Content-Type: text/plain\r\nContent-Length: 1000\r\n", Text(400)), 100, ""},
      {"more than Content-Length in one packet",
       Answer("Content-Type: text/plain\r\nContent-Length: 10\r\n", "0123456789EXTRA"), 1 << 20,
       Answer("Content-Type: text/plain\r\nContent-Length: 10\r\n", "0123456789")},
      {"a redirect without Content-Type", "HTTP/1.1 302 Found\r\nLocation: http://x/\r\nContent-Length: 0\r\n\r\n",
       1 << 20, ""},
      {"a download without Content-Type", Answer("Content-Length: 500000\r\n", Bytes(500000, 2)), 30000, ""},
      {"no Content-Type and no Content-Length", Answer("Server: x\r\n", Bytes(300000, 3)), 30000, ""},
      {"a header that arrives byte by byte", Answer("Content-Type: text/plain\r\nContent-Length: 3\r\n", "abc"), 1,
       ""},
      {"a negative Content-Length, until the site closes", Answer("Content-Type: text/plain\r\nContent-Length: -1\r\n", text),
       7000, ""},
      {"two Content-Lengths that differ, until the site closes",
       Answer("Content-Type: text/plain\r\nContent-Length: 10\r\nContent-Length: 20\r\n", text), 7000, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/case" + std::to_string(n++);
    site.Chunked(path, c.answer, c.piece, 1);
    EXPECT_EQ(Get(path), c.expected.empty() ? c.answer : c.expected) << c.what;
  }
}

TEST_F(Proxy, AKeepAliveSiteSendsLongAnswersWholeAndClosesUnframedOnes) {
  // Such a site stops sending when the proxy shuts its sending side down, and closes after an
  // answer without Content-Length only then.
  const std::string download =
      Answer("Content-Type: application/octet-stream\r\nContent-Length: 1500000\r\n", Bytes(1500000, 5));
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  site.Chunked("/download.bin", download, 50000, 2, true);
  site.Chunked("/dynamic.html", chunked, chunked.size(), 0, true);
  EXPECT_TRUE(Get("/download.bin") == download);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/dynamic.html"), chunked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Proxy, ALargeAnswerTravelsInBlocksOf200000Bytes) {
  const std::string answer =
      Answer("Content-Type: application/octet-stream\r\nContent-Length: 1500000\r\n", Bytes(1500000, 4));
  site.Chunked("/big.bin", answer, 100000, 0);
  EXPECT_EQ(Get("/big.bin"), answer);
  // 1500000 bytes and the header fill seven whole blocks and part of an eighth.
  EXPECT_EQ(CountInRequest("send from site to browser OK"), 8u);
  EXPECT_TRUE(ContainsInOrder(RequestLog(), {"accept file part. send to browser", "send data from site to browser",
                                             "send from site to browser OK"}));
}

TEST_F(Proxy, PostsReachTheSiteByteForByte) {
  const struct {
    const char* what;
    std::size_t size;
    bool large;
  } cases[] = {{"a form", 40, false}, {"a 300 kB upload", 300000, true}};
  unsigned seed = 10;
  for (const auto& c : cases) {
    const std::string body = Bytes(c.size, seed++);
    site.Page("/upload", "text/plain", "stored");
    const std::string header = "POST http://" + site.hostPort() + "/upload HTTP/1.1\r\nHost: " + site.hostPort() +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(c.size) + "\r\n\r\n";
    log.Clear();
    const std::size_t before = site.Requests().size();
    EXPECT_EQ(Fetch(proxy.port(), header + body),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nstored")
        << c.what;
    ASSERT_EQ(site.Requests().size(), before + 1) << c.what;
    const std::string received = site.Requests().back();
    EXPECT_EQ(received.substr(0, received.find("\r\n\r\n") + 4),
              "POST /upload HTTP/1.1\r\nHost: " + site.hostPort() +
                  "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(c.size) +
                  "\r\nConnection: close\r\n\r\n")
        << c.what;
    EXPECT_TRUE(received.substr(received.find("\r\n\r\n") + 4) == body) << c.what;
    EXPECT_EQ(CountInRequest("if: iRequestSize >= QV_CLIENT_MAX_PACKET_SIZE"), c.large ? 1u : 0u) << c.what;
  }
}

// Whatever the browser and the site send, the log keeps the header lines and the lengths only: no
// body of a request or an answer, no password of a URL's user part, no cookie.
TEST_F(Proxy, NoBodyAndNoPasswordOfAUrlReachesTheLog) {
  const std::string form = "login=me&password=FORMSECRET";
  const std::string page = "<html>PAGESECRET " + Text(3000, 'p') + "</html>";
  const std::string big = "BIGSECRET" + Text(250000, 'b');
  site.Page("/login", "text/html", page);
  site.Page("/big", "application/octet-stream", big);
  site.Chunked("/unframed", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nFIRSTSECRET" + Text(300000, 'u') + "LASTSECRET",
               65536, 1);
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"a form posted to a URL with a password",
       "POST http://user:URLSECRET@" + site.hostPort() + "/login HTTP/1.1\r\nHost: " + site.hostPort() +
           "\r\nReferer: http://user:URLSECRET@" + site.hostPort() + "/\r\nCookie: sid=COOKIESECRET\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form},
      {"a large answer", ProxyGet(site.hostPort(), "/big")},
      {"an answer without a length", ProxyGet(site.hostPort(), "/unframed")},
  };
  for (const auto& c : cases) {
    log.Clear();
    EXPECT_NE(Fetch(proxy.port(), c.request), "") << c.what;
    ASSERT_TRUE(proxy.WaitIdle()) << c.what;
    std::string all;
    for (const auto& line : log.Lines()) all += line.raw;
    for (const char* secret : {"URLSECRET", "FORMSECRET", "PAGESECRET", "BIGSECRET", "FIRSTSECRET", "LASTSECRET",
                               "COOKIESECRET", "pppppppppp", "bbbbbbbbbb", "uuuuuuuuuu"})
      EXPECT_EQ(all.find(secret), std::string::npos) << c.what << ": " << secret << " is in the log";
    // The header lines stay.
    EXPECT_NE(all.find("Host: " + site.hostPort()), std::string::npos) << c.what;
  }
  EXPECT_EQ(site.Requests().front().substr(site.Requests().front().size() - form.size()), form);
}

TEST_F(Proxy, AForbiddenKeywordEndsTheAnswerAtItsBlock) {
  ctx.ProgramOptions.vsBlockingContent = {"casino"};
  std::string big = Text(400000);
  big.replace(250000, 6, "casino");  // in the second block
  const std::string bigAnswer = Answer("Content-Type: text/html\r\nContent-Length: 400000\r\n", big);
  std::string across = Text(400000);
  const std::size_t border = 200000 - (bigAnswer.size() - big.size());
  across.replace(border - 3, 6, "casino");  // split between the first two blocks: not found
  const std::string acrossAnswer = Answer("Content-Type: text/html\r\nContent-Length: 400000\r\n", across);
  const struct {
    const char* what;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"in a page that came in one packet", Answer("Content-Type: text/html\r\nContent-Length: 13\r\n", "casino royale"),
       ""},
      {"in the second block", bigAnswer, bigAnswer.substr(0, 200000)},
      {"across the border of two blocks", acrossAnswer, acrossAnswer},
      {"with another case", Answer("Content-Type: text/html\r\nContent-Length: 6\r\n", "Casino"),
       Answer("Content-Type: text/html\r\nContent-Length: 6\r\n", "Casino")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/k" + std::to_string(n++);
    site.Chunked(path, c.answer, 50000, 0);
    EXPECT_TRUE(Get(path) == c.expected) << c.what;
  }
  EXPECT_EQ(log.Count("badkeywords is found. blocking"), 2u);
}

TEST_F(Proxy, BannersFlashAndActiveXAreBlockedAsTheOptionsSay) {
  const struct {
    const char* path;
    bool banners, flash, activeX;
    const char* blockLine;  // null: served
  } cases[] = {
      {"/ads/top.gif", true, false, false, "request blocked. banner"},
      {"/ads/top.gif", false, false, false, nullptr},
      {"/movie.swf", false, true, false, "request blocked. ext"},
      {"/movie.swf", false, false, false, nullptr},
      {"/control.ocx", false, false, true, "request blocked. ext"},
      {"/control.ocx", false, false, false, nullptr},
      {"/CONTROL.OCX", true, true, true, nullptr},
  };
  ctx.ProgramOptions.vsBlockingUrls = {"/ads/"};
  for (const auto& c : cases) {
    site.Page(c.path, "application/octet-stream", "content");
    ctx.ProgramOptions.bBlockBanners = c.banners;
    ctx.ProgramOptions.bBlockFlash = c.flash;
    ctx.ProgramOptions.bBlockActiveX = c.activeX;
    log.Clear();
    const int before = site.Connections();
    const std::string answer = Get(c.path);
    if (c.blockLine) {
      EXPECT_EQ(answer, "") << c.path;
      EXPECT_EQ(site.Connections(), before) << c.path;
      EXPECT_TRUE(log.Contains(c.blockLine)) << c.path;
    } else {
      EXPECT_NE(answer.find("content"), std::string::npos) << c.path;
    }
  }
}

TEST_F(Proxy, AConditionalJpegRequestIsAnsweredNotModifiedAtOnce) {
  const struct {
    const char* path;
    const char* field;
    bool notModified;
  } cases[] = {
      {"/picture.jpg", "If-None-Match: \"abc\"\r\n", true},
      {"/photo.jpeg", "If-Range: \"abc\"\r\n", true},
      {"/picture.jpg", "", false},
      {"/picture.gif", "If-None-Match: \"abc\"\r\n", false},
  };
  for (const auto& c : cases) {
    site.Page(c.path, "image/jpeg", "JFIF");
    const int before = site.Connections();
    const std::string answer = Get(c.path, c.field);
    if (c.notModified) {
      EXPECT_EQ(answer, "HTTP/1.1 304 Not Modified\r\n\r\n") << c.path;
      EXPECT_EQ(site.Connections(), before) << c.path;
    } else {
      EXPECT_NE(answer.find("JFIF"), std::string::npos) << c.path;
    }
  }
}

TEST_F(Proxy, EveryMethodIsAnsweredAtOnceAndAnswersWithoutABodyEndAtTheirHeader) {
  // The site keeps every connection open after its answer, and the browser never half-closes: only
  // the framing can end an exchange.
  auto holding = [](const std::string& answer) {
    SiteScript script;
    script.steps = {{answer}, {"", 0, true}};
    return script;
  };
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
  const std::string headOnly = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n";
  const std::string noContent = "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n";
  const std::string notModified = "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n";
  const std::string hp = site.hostPort();
  const struct {
    const char* method;
    const char* path;
    std::string body;     // sent with a Content-Length when not empty
    std::string answer;   // the site's, held open after
    std::string expected;
  } cases[] = {
      {"HEAD", "/head", "", headOnly, headOnly},
      {"PUT", "/put", "put body", page, page},
      {"OPTIONS", "/options", "", page, page},
      {"DELETE", "/delete", "", page, page},
      {"PATCH", "/patch", "patch body", page, page},
      {"GET", "/empty-body", "", page, page},
      {"GET", "/no-content", "", noContent + "stray", noContent},
      {"GET", "/not-modified", "", notModified + "stray", notModified},
  };
  for (const auto& c : cases) {
    site.On(c.path, holding(c.answer));
    const std::string length = c.body.empty() && std::string(c.path) != "/empty-body"
                                   ? ""
                                   : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    const std::string request = std::string(c.method) + " http://" + hp + c.path + " HTTP/1.1\r\nHost: " + hp +
                                "\r\n" + length + "\r\n" + c.body;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(proxy.port(), request), c.expected) << c.method << " " << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.method << " " << c.path;
    const std::string received = site.Requests().back();
    EXPECT_EQ(received.substr(0, received.find(' ') + 1 + std::strlen(c.path)), std::string(c.method) + " " + c.path)
        << c.method;
    EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), c.body) << c.method;
  }
  EXPECT_EQ(log.Count("if: method HEAD"), 1u);
  EXPECT_EQ(log.Count("if: method PUT"), 1u);
}

TEST_F(Proxy, RequestsThatCannotBeFramedOrNameNoPortAreRefused) {
  const std::string hp = site.hostPort();
  auto post = [&](const std::string& fields) {
    return "POST http://" + hp + "/f HTTP/1.1\r\nHost: " + hp + "\r\n" + fields + "\r\nabcde";
  };
  auto get = [&](const std::string& hostPort) {
    return "GET http://" + hostPort + "/ HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  };
  // A port past 65535 would wrap to another port of the site.
  const std::string wrapped = site.ip() + ":" + std::to_string(65536 + site.port());
  const std::string requests[] = {
      post("Content-Length: -5\r\n"),
      post("Content-Length: 5\r\nContent-Length: 6\r\n"),
      post("Content-Length: 5abc\r\n"),
      post("Transfer-Encoding: gzip\r\n"),
      get(wrapped),
      get(site.ip() + ":99999"),
      get(site.ip() + ":0"),
  };
  for (const auto& r : requests) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(proxy.port(), r).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << r;
  }
  EXPECT_EQ(site.Connections(), 0);
}

TEST_F(Proxy, OnlyTheOneRequestGoesOnAndAChunkedBodyPassesWhole) {
  site.Page("/a", "text/plain", "first");
  site.Page("/b", "text/plain", "second");
  site.Page("/chunked", "text/plain", "stored");
  const std::string hp = site.hostPort();
  // Two requests in one packet: the second never reaches the site.
  const std::string first = "GET http://" + hp + "/a HTTP/1.1\r\nHost: " + hp + "\r\n\r\n";
  const std::string second = "GET http://" + hp + "/b HTTP/1.1\r\nHost: " + hp + "\r\n\r\n";
  EXPECT_NE(Fetch(proxy.port(), first + second).find("first"), std::string::npos);
  ASSERT_EQ(site.Requests().size(), 1u);
  EXPECT_EQ(site.Requests()[0], "GET /a HTTP/1.1\r\nHost: " + hp + "\r\nConnection: close\r\n\r\n");

  // A chunked body, part with the header and the rest later, then bytes that are no part of it.
  const std::string header = "POST http://" + hp + "/chunked HTTP/1.1\r\nHost: " + hp +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "5\r\nhello\r\n1a;ext=1\r\n" + Text(26, 'z') + "\r\n0\r\n\r\n";
  const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(s.ok());
  qvtest::SendAll(s.get(), header + chunks.substr(0, 9));
  plat::SleepMs(200);
  qvtest::SendAll(s.get(), chunks.substr(9) + "GET /junk HTTP/1.1\r\n\r\n");
  EXPECT_NE(qvtest::RecvUntilClosed(s.get()).find("stored"), std::string::npos);
  ASSERT_EQ(site.Requests().size(), 2u);
  EXPECT_EQ(site.Requests()[1], "POST /chunked HTTP/1.1\r\nHost: " + hp +
                                    "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks);
}

TEST_F(Proxy, BrokenRequestsAreClosedWithoutAnAnswer) {
  qvtest::ShortenTimeouts(ctx, 1000, 500, 1000, 1000);
  const std::string hp = site.hostPort();
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"binary junk", "\x16\x03\x01 binary junk"},
      {"no host", "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
      {"a method the proxy does not serve", "TRACE http://" + hp + "/ HTTP/1.1\r\nHost: " + hp + "\r\n\r\n"},
      {"a header that never ends", "GET http://" + hp + "/ HTTP/1.1\r\nHost: " + hp + "\r\n"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(proxy.port(), c.request), "") << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
  }
  EXPECT_EQ(site.Connections(), 0);
  EXPECT_EQ(log.Count("time-out: the browser's request is not complete"), 1u);
}

// The header's time-out is a deadline for the whole header, not for the pause between its bytes.
TEST_F(Proxy, ABrowserThatTricklesItsHeaderIsEndedAtTheDeadline) {
  qvtest::ShortenTimeouts(ctx, 1000, 1000, 1000, 1000);
  const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(s.ok());
  // Sent a byte every 100 ms, this header would take over 6 s: never 1 s without a byte.
  const std::string header = "GET http://" + site.hostPort() + "/ HTTP/1.1\r\nHost: " + site.hostPort() + "\r\n";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (log.Contains("time-out: the browser's request is not complete")) break;
    plat::Send(s.get(), header.data() + i, 1);
    plat::SleepMs(100);
  }
  EXPECT_TRUE(log.Contains("time-out: the browser's request is not complete"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(site.Connections(), 0);
}

// The deadline is the header's alone: a body that keeps coming, piece by piece, passes whole even
// when the header took most of the deadline and the body takes longer than it.
TEST_F(Proxy, ASlowBodyAfterASlowHeaderPassesWhole) {
  qvtest::ShortenTimeouts(ctx, 1000, 1000, 2000, 1000);
  site.Page("/upload", "text/plain", "stored");
  const std::string body(5, 'b');
  const std::string header = "POST http://" + site.hostPort() + "/upload HTTP/1.1\r\nHost: " + site.hostPort() +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(s.ok());
  // The header in three pieces that take 950 of its 1000 ms.
  const std::size_t third = header.size() / 3;
  qvtest::SendAll(s.get(), header.substr(0, third));
  plat::SleepMs(500);
  qvtest::SendAll(s.get(), header.substr(third, third));
  plat::SleepMs(450);
  qvtest::SendAll(s.get(), header.substr(2 * third));
  for (const char c : body) {  // 600 ms apart: 3 s in all, never 1 s without a byte
    plat::SleepMs(600);
    plat::Send(s.get(), &c, 1);
  }
  plat::SetRecvLimit(s.get(), plat::Deadline::EachWait(5000));
  EXPECT_NE(qvtest::RecvUntilClosed(s.get()).find("stored"), std::string::npos);
  ASSERT_FALSE(site.Requests().empty());
  const std::string received = site.Requests().back();
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), body);
}

TEST_F(Proxy, OtherMachinesAreServedOnlyWhenListed) {
  site.Page("/", "text/plain", "hi");
  const struct {
    std::vector<std::string> allow;
    const char* from;
    bool served;
  } cases[] = {
      {{}, "127.0.0.1", true},
      {{}, "127.0.0.2", false},
      {{"127.0.0.3"}, "127.0.0.2", false},
      {{"127.0.0.2"}, "127.0.0.2", true},
      {{"127.0.0.*"}, "127.0.0.9", true},
  };
  for (const auto& c : cases) {
    ctx.ProgramOptions.vsAllowHosts = c.allow;
    log.Clear();
    // A site of this machine answers this machine alone: an admitted peer is told so.
    const std::string answer = Fetch(proxy.port(), ProxyGet(site.hostPort(), "/"), c.from);
    const std::string expected = std::string(c.from) == "127.0.0.1" ? "hi" : "HTTP/1.1 403 Forbidden\r\n";
    EXPECT_EQ(answer.find(expected) != std::string::npos, c.served) << c.from;
    EXPECT_EQ(log.Contains("access for this IP is forbidden"), !c.served) << c.from;
    // A refused connection starts no request thread.
    EXPECT_EQ(log.Contains("void processRequest(IN PVOID lpSocket)"), c.served) << c.from;
  }
}

TEST_F(Proxy, TheSettingsPortServesOnlyThisMachine) {
  site.Page("/", "text/plain", "settings");
  ctx.ProgramOptions.iSettingsPort = site.port();
  ctx.ProgramOptions.vsAllowHosts = {"127.0.0.*"};
  EXPECT_EQ(Fetch(proxy.port(), ProxyGet(site.hostPort(), "/"), "127.0.0.3"), "");
  EXPECT_TRUE(log.Contains("blocking of remote connection at settings port."));
  EXPECT_NE(Fetch(proxy.port(), ProxyGet(site.hostPort(), "/"), "127.0.0.1").find("settings"), std::string::npos);
  // With the settings page at the HTTPS port a tunnel would lead there, token and all.
  ctx.iTunnelPort = site.port();
  const std::string connect = "CONNECT " + site.hostPort() + " HTTP/1.1\r\nHost: " + site.hostPort() +
                              "\r\n\r\nGET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(Fetch(proxy.port(), connect, "127.0.0.3").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  EXPECT_EQ(site.Connections(), 1);
  EXPECT_NE(Fetch(proxy.port(), connect, "127.0.0.1").find("settings"), std::string::npos);
}

TEST_F(Proxy, EveryConditionForTheDirectRouteIsLogged) {
  ScriptedSite local("127.0.0.1");
  local.Page("/song.zip", "application/zip", "PK");
  const std::string hp = "localhost:" + std::to_string(local.port());
  EXPECT_NE(Fetch(proxy.port(), ProxyGet(hp, "/song.zip")).find("PK"), std::string::npos);
  EXPECT_TRUE(ContainsInOrder(RequestLog(), {"ip=127.0.0.1", "if: !bOnLine", "bool isFreeOfChargeIP(unsigned int ip)",
                                             "bool isFileCantCompress(char* sExt)", "if: isFileCantCompress(sTmp)",
                                             "ip != 16777343, ip = 127.0.0.1",
                                             "void processRequestDirect(ThreadArgs* thArgs)"}));
}

TEST_F(Proxy, TheSecondFormReachesTheSiteInOnePass) {
  site.Page("/x.html", "text/html", "second");
  const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string answer =
      Fetch(proxy.port(), "GET /http://" + site.hostPort() + "/x.html HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
  EXPECT_NE(answer.find("second"), std::string::npos);
  ASSERT_EQ(site.Requests().size(), 1u);
  EXPECT_EQ(site.Requests()[0], "GET /x.html HTTP/1.1\r\nHost: " + site.hostPort() + "\r\nConnection: close\r\n\r\n");
  // In one pass: the proxy never connected to itself.
  EXPECT_EQ(log.Count("void processRequest(IN PVOID lpSocket)"), 1u);
}

// The site a request goes to, and the Host it gets: an absolute request line names it whatever the
// Host field says (its port too); an origin-form request goes where its Host field says, and the
// second form where its URL says. No user part of a URL reaches the site's Host field or the log.
TEST_F(Proxy, TheRequestLinesSiteWinsOverTheHostField) {
  ScriptedSite other("127.0.0.3");
  ScriptedSite samePlace;  // 127.0.0.2 too, at another port
  ScriptedSite* const sites[] = {&site, &other, &samePlace};
  const char* const bodies[] = {"from a", "from b", "from c"};
  for (int i = 0; i < 3; ++i) sites[i]->Page("/x", "text/plain", bodies[i]);
  const std::string a = site.hostPort(), b = other.hostPort(), c = samePlace.hostPort();
  const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
  const struct {
    const char* what;
    std::string request;
    int goesTo;        // index in sites
    std::string host;  // the Host field the site gets
  } cases[] = {
      {"absolute, another site in Host", "GET http://" + a + "/x HTTP/1.1\r\nHost: " + b + "\r\n\r\n", 0, a},
      {"absolute, another port in Host", "GET http://" + a + "/x HTTP/1.1\r\nHost: " + c + "\r\n\r\n", 0, a},
      {"absolute, Host field among others",
       "GET http://" + b + "/x HTTP/1.1\r\nAccept: */*\r\nhost: " + a + "\r\n\r\n", 1, b},
      {"absolute, no Host field", "GET http://" + a + "/x HTTP/1.0\r\n\r\n", 0, a},
      {"absolute with a user part", "GET http://alice:s3cret@" + a + "/x HTTP/1.1\r\nHost: " + b + "\r\n\r\n",
       0, a},
      {"origin form, Host decides", "GET /x HTTP/1.1\r\nHost: " + b + "\r\n\r\n", 1, b},
      {"second form", "GET /http://" + c + "/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 2, c},
      {"second form with a user part",
       "GET /http://alice:s3cret@" + b + "/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 1, b},
  };
  for (const auto& k : cases) {
    log.Clear();
    std::size_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = sites[i]->Requests().size();
    const std::string answer = Fetch(proxy.port(), k.request);
    ASSERT_TRUE(proxy.WaitIdle()) << k.what;
    EXPECT_NE(answer.find(bodies[k.goesTo]), std::string::npos) << k.what << ": " << answer;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(sites[i]->Requests().size(), before[i] + (i == k.goesTo ? 1 : 0)) << k.what << ", site " << i;
    if (sites[k.goesTo]->Requests().size() > before[k.goesTo]) {
      const std::string got = sites[k.goesTo]->Requests().back();
      EXPECT_EQ(got.rfind("GET /x HTTP/1.", 0), 0u) << k.what << ":\n" << got;
      const std::size_t host = got.find("\r\nHost: " + k.host + "\r\n");
      EXPECT_NE(host, std::string::npos) << k.what << ":\n" << got;
      const std::string lower = StrLCase(got);
      EXPECT_EQ(lower.find("\r\nhost:"), lower.rfind("\r\nhost:")) << k.what << ": one Host field";
      EXPECT_EQ(got.find("alice"), std::string::npos) << k.what;
    }
    std::string all;
    for (const auto& line : log.Lines()) all += line.raw;
    EXPECT_NE(all.find("processRequest OK"), std::string::npos) << k.what;
    EXPECT_EQ(all.find("alice"), std::string::npos) << k.what << ": the user is in the log";
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << k.what << ": the password is in the log";
  }
}

TEST_F(Proxy, TheSecondFormCannotReachTheSettingsPortFromAnotherMachine) {
  site.Page("/", "text/plain", "settings");
  ctx.ProgramOptions.iSettingsPort = site.port();
  ctx.ProgramOptions.vsAllowHosts = {"127.0.0.*"};
  const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string request = "GET /http://" + site.hostPort() + "/ HTTP/1.1\r\nHost: " + own + "\r\n\r\n";
  EXPECT_EQ(Fetch(proxy.port(), request, "127.0.0.3"), "");
  EXPECT_TRUE(log.Contains("blocking of remote connection at settings port."));
  EXPECT_EQ(site.Connections(), 0);
  EXPECT_NE(Fetch(proxy.port(), request, "127.0.0.1").find("settings"), std::string::npos);
}

TEST_F(Proxy, ARequestForTheProxyItselfIsRefusedInsteadOfLooping) {
  site.Page("/", "text/plain", "still here");
  const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string ownByName = "localhost:" + std::to_string(proxy.port());
  const std::string requests[] = {
      ProxyGet(own, "/"),
      "GET / HTTP/1.1\r\nHost: " + ownByName + "\r\n\r\n",
      "GET /http://" + own + "/http://" + own + "/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
      "GET /http://siteonly HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
  };
  for (const auto& r : requests) EXPECT_EQ(Fetch(proxy.port(), r, "127.0.0.1", 5000), "") << r;
  EXPECT_EQ(log.Count("request blocked. loop to the proxy itself"), 4u);
  EXPECT_TRUE(proxy.WaitIdle(std::chrono::seconds(5)));
  EXPECT_NE(Get("/").find("still here"), std::string::npos);
}

TEST_F(Proxy, AnUnreachableSiteGetsAnErrorPageAndABrokenAnswerNothing) {
  const qvtest::ClosedPort closed;
  const std::uint16_t closedPort = closed.port();
  const std::string answer = Fetch(proxy.port(), ProxyGet("127.0.0.2:" + std::to_string(closedPort), "/"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=windows-1251\r\n", 0), 0u);
  EXPECT_NE(answer.find("Не удалось соединиться с сайтом <b>127.0.0.2</b>."_w1251.str()), std::string::npos);
  EXPECT_TRUE(ContainsInOrder(log.Messages(), {"Socket connect error.\n", std::to_string(qvtest::Ip("127.0.0.2")),
                                               std::to_string(closedPort),
                                               "RET void processRequestDirect(ThreadArgs* thArgs)"}));
  site.Raw("/junk", "hello, this is no HTTP answer\r\n\r\n");
  site.On("/silent", SiteScript{});
  EXPECT_EQ(Get("/junk"), "");
  EXPECT_EQ(Get("/silent"), "");
  EXPECT_EQ(log.Count("Warning: Http header in request isn't present"), 2u);
  // What came is no header, so it may be a page: the log shows its length only.
  EXPECT_TRUE(log.Contains("Request content=(body of 33 bytes)"));
}

TEST_F(Proxy, AStalledSiteAndASiteThatNeverAcceptsEndByTheirTimeOuts) {
  qvtest::ShortenTimeouts(ctx, 500, 2000, 500, 1000);
  SiteScript stalled;
  stalled.steps = {{"", 0, true}};
  site.On("/stalled", stalled);
  const std::string part = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\npart";
  SiteScript stops;
  stops.steps = {{part}, {"", 0, true}};
  site.On("/stops", stops);
  // A listening socket that never accepts, whose one place in the queue is taken: the system lets
  // further connections wait unanswered.
  const plat::Socket full = plat::TcpSocket();
  std::uint16_t fullPort = 0;
  ASSERT_TRUE(plat::Bind(full, qvtest::Ip("127.0.0.2"), 0) && plat::Listen(full, 0) && plat::LocalPort(full, &fullPort));
  const qvtest::SocketHandle queued(qvtest::ConnectTo(qvtest::Ip("127.0.0.2"), fullPort));
  const struct {
    const char* what;
    std::string request;
    std::string expectedStart;
    const char* line;
  } cases[] = {
      {"nothing after the request", ProxyGet(site.hostPort(), "/stalled"), "HTTP/1.1 504 Gateway Timeout\r\n",
       "time-out: the site sent nothing while its answer was awaited"},
      {"silent in the middle of the body", ProxyGet(site.hostPort(), "/stops"), part,
       "time-out: the site sent nothing while its answer was awaited"},
      {"never accepted", ProxyGet("127.0.0.2:" + std::to_string(fullPort), "/"), "HTTP/1.1 504 Gateway Timeout\r\n",
       "time-out: connecting to the site"},
  };
  for (const auto& c : cases) {
    log.Clear();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Fetch(proxy.port(), c.request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    EXPECT_EQ(answer.substr(0, c.expectedStart.size()), c.expectedStart) << c.what;
    EXPECT_TRUE(log.Contains(c.line)) << c.what;
  }
  plat::Close(full);
}

// A service that takes the request and says nothing holds it for the answer time-out only; the
// request then goes direct, as it would have with the service gone.
TEST_F(Proxy, ASilentServiceHasItsRequestGoDirectAfterTheAnswerTimeOut) {
  qvtest::ShortenTimeouts(ctx, 1000, 2000, 500, 1000);
  // Takes the request and says nothing until the client goes.
  qvtest::LoopbackServer silent("127.0.0.1", 16, [](plat::Socket s) {
    plat::SetRecvLimit(s, plat::Deadline::EachWait(20000));
    plat::SetSendLimit(s, plat::Deadline::EachWait(20000));
    char buf[4096];
    while (plat::Recv(s, buf, sizeof buf) > 0) {
    }
    plat::Close(s);
  });
  ctx.serviceHostName = "127.0.0.1";
  ctx.servicePort = silent.port();
  ctx.bOnLine = true;
  site.Page("/page.html", "text/html", "fetched direct");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(Get("/page.html").find("\r\n\r\nfetched direct"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(ContainsInOrder(log.Messages(), {"send to service qvheader and body OK",
                                               "time-out: the service sent nothing while its answer was awaited",
                                               "the service failed before its answer began: the request goes direct"}));
  EXPECT_EQ(site.Connections(), 1);
  ctx.bOnLine = false;
  silent.StopAccepting();
  silent.WaitUntilIdle();
}

TEST_F(Proxy, IdleBrowsersAndStalledSitesHoldTheThreadsOnlyUntilTheirTimeOuts) {
  // Long enough that all the browsers are connected before the first of them times out: under Wine
  // a hundred connections and threads take more than a second and a half.
  qvtest::ShortenTimeouts(ctx, 1000, 3000, 3000, 1000);
  SiteScript stalled;
  stalled.steps = {{"", 0, true}};
  site.On("/stalled", stalled);
  site.Page("/page", "text/plain", "served");
  const std::string halfHeader = "GET http://" + site.hostPort() + "/page HTTP/1.1\r\nHost: ";
  for (const std::string& first : {halfHeader, ProxyGet(site.hostPort(), "/stalled")}) {
    std::vector<qvtest::SocketHandle> browsers;
    for (int i = 0; i < QV_MAX_REQUEST_THREADS; ++i) {
      browsers.emplace_back(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
      ASSERT_TRUE(browsers.back().ok());
      qvtest::SendAll(browsers.back().get(), first);
    }
    for (int i = 0; i < 1000 && ctx.iAmountThread < QV_MAX_REQUEST_THREADS; ++i) plat::SleepMs(5);
    ASSERT_EQ(ctx.iAmountThread.load(), QV_MAX_REQUEST_THREADS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Get("/page").find("served"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    // The next round counts its own threads only: the browsers of this one go, and so do their
    // threads, before it starts (and before the short time-outs are put back).
    browsers.clear();
    ASSERT_TRUE(proxy.WaitIdle(std::chrono::seconds(10)));
  }
}

TEST_F(Proxy, ARequestForTheMachinesOwnNetworkAddressIsRefusedAsALoop) {
  if (std::string(plat::kExeSuffix) == ".exe") GTEST_SKIP() << "finds the address with hostname -I";
  const qvtest::TempDir dir;
  const auto out = dir.path() / "addresses";
  plat::RunAndWait("/bin/sh", {"-c", "hostname -I > '" + out.string() + "'"});
  std::string own;
  for (const std::string& word : StrExplode(qvtest::ReadFile(out), " ", true))
    if (word.find('.') != std::string::npos && word.rfind("127.", 0) != 0) own = word;
  while (!own.empty() && (own.back() == '\n' || own.back() == ' ')) own.pop_back();
  if (own.empty()) GTEST_SKIP() << "the machine has no IPv4 address besides loopback";
  const std::string hp = own + ":" + std::to_string(proxy.port());
  EXPECT_EQ(Fetch(proxy.port(), ProxyGet(hp, "/")), "");
  EXPECT_TRUE(log.Contains("request blocked. loop to the proxy itself")) << own;
  EXPECT_EQ(log.Count("void processRequest(IN PVOID lpSocket)"), 1u);
}

TEST_F(Proxy, ThreeGigabytesPassWholeBothWays) {
  constexpr long long kSize = 3000000000LL;
  // Pieces of a megabyte: under Wine each call of the test's own ends costs, and the time goes to
  // the proxy's relaying, not to them.
  std::string pattern(1 << 20, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7) & 0xFF);
  // The site: a generated download, and an upload counted as it arrives.
  qvtest::LoopbackServer big("127.0.0.2", 16, [&](plat::Socket s) {
    plat::SetRecvLimit(s, plat::Deadline::EachWait(20000));
    plat::SetSendLimit(s, plat::Deadline::EachWait(20000));
    const std::string request = ReadHeaderOnly(s);
    if (request.rfind("GET", 0) == 0) {
      qvtest::SendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(kSize) + "\r\n\r\n");
      for (long long sent = 0; sent < kSize; sent += static_cast<long long>(pattern.size()))
        if (!qvtest::SendAll(s, pattern.substr(0, static_cast<std::size_t>(std::min<long long>(pattern.size(), kSize - sent)))))
          break;
    } else {
      long long got = 0;
      std::vector<char> buf(pattern.size());
      while (got < kSize) {
        const int n = plat::Recv(s, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        got += n;
      }
      const std::string text = std::to_string(got);
      qvtest::SendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\n\r\n" + text);
    }
    plat::ShutdownBoth(s);
    plat::Close(s);
  });
  const std::string hp = big.ip() + ":" + std::to_string(big.port());
  {
    const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
    ASSERT_TRUE(s.ok());
    qvtest::SendAll(s.get(), ProxyGet(hp, "/download.bin"));
    long long got = 0;
    std::string tail;
    std::vector<char> buf(pattern.size());
    for (int n; (n = plat::Recv(s.get(), buf.data(), static_cast<int>(buf.size()))) > 0;) {
      got += n;
      tail = (tail + std::string(buf.data(), static_cast<std::size_t>(n))).substr(tail.size() + n > 64 ? tail.size() + n - 64 : 0);
    }
    const long long header = static_cast<long long>(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3000000000\r\n\r\n").size());
    EXPECT_EQ(got, header + kSize);
    const std::size_t last = static_cast<std::size_t>(kSize % static_cast<long long>(pattern.size()));
    EXPECT_TRUE(tail == pattern.substr(last - 64, 64));
  }
  {
    const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
    ASSERT_TRUE(s.ok());
    qvtest::SendAll(s.get(), "POST http://" + hp + "/upload HTTP/1.1\r\nHost: " + hp +
                                 "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kSize) +
                                 "\r\n\r\n");
    bool sentAll = true;
    for (long long sent = 0; sent < kSize && sentAll; sent += static_cast<long long>(pattern.size()))
      sentAll = qvtest::SendAll(s.get(), pattern.substr(0, static_cast<std::size_t>(std::min<long long>(pattern.size(), kSize - sent))));
    EXPECT_TRUE(sentAll);
    const std::string answer = qvtest::RecvUntilClosed(s.get());
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::to_string(kSize));
  }
  big.StopAccepting();
  big.WaitUntilIdle();
}

// ---- CONNECT tunnels ----------------------------------------------------------------------

// A site at the other end of a tunnel: echoes every piece it receives, and closes after "bye".
class EchoSite {
 public:
  EchoSite()
      : server_("127.0.0.2", 256, [](plat::Socket s) {
          plat::SetRecvLimit(s, plat::Deadline::EachWait(20000));
          plat::SetSendLimit(s, plat::Deadline::EachWait(20000));
          char buf[4096];
          for (int n; (n = plat::Recv(s, buf, sizeof buf)) > 0;) {
            const std::string piece(buf, static_cast<std::size_t>(n));
            if (!qvtest::SendAll(s, "echo:" + piece) || piece.find("bye") != std::string::npos) break;
          }
          plat::ShutdownBoth(s);
          plat::Close(s);
        }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string target() const { return "127.0.0.2:" + std::to_string(port()); }
  int Connections() const { return server_.Connections(); }

 private:
  qvtest::LoopbackServer server_;
};

std::string Connect(const std::string& target) { return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"; }

// Reads until `text` has come (or the peer closed or fell silent).
std::string RecvUntil(plat::Socket s, const std::string& text) {
  std::string got;
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    const int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class Tunnel : public Proxy {
 protected:
  void SetUp() override { ctx.iTunnelPort = echo.port(); }
  EchoSite echo;
};

TEST_F(Tunnel, BytesPassBothWaysUnreadUntilTheSiteCloses) {
  const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(s.ok());
  qvtest::SendAll(s.get(), Connect(echo.target()) + "early");
  EXPECT_EQ(RecvUntil(s.get(), "echo:early"), "HTTP/1.1 200 Connection established\r\n\r\necho:early");
  const std::string secret("\x16\x03\x01 tls-like SECRET \0 bytes", 28);
  qvtest::SendAll(s.get(), secret);
  EXPECT_EQ(RecvUntil(s.get(), "bytes"), "echo:" + secret);
  qvtest::SendAll(s.get(), "bye");
  EXPECT_EQ(qvtest::RecvUntilClosed(s.get()), "echo:bye");
  // The site's end reached the browser, which still could send; the tunnel ends when it closes too.
  EXPECT_FALSE(log.Contains("tunnel closed"));
  plat::ShutdownSend(s.get());
  ASSERT_TRUE(log.WaitFor("tunnel closed", std::chrono::seconds(5)));
  for (const auto& m : log.Messages()) {
    EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    EXPECT_EQ(m.find("early"), std::string::npos) << m;
  }
}

TEST_F(Tunnel, OnlyTheHttpsPortIsTunnelled) {
  const struct {
    std::string request;
    std::string expectedStart;
  } cases[] = {
      {Connect("127.0.0.2:" + std::to_string(echo.port() == 65535 ? 1 : echo.port() + 1)), "HTTP/1.1 403 Forbidden\r\n"},
      {Connect("127.0.0.2"), "HTTP/1.1 400 Bad Request\r\n"},
      {Connect("127.0.0.2:70000"), "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Fetch(proxy.port(), c.request);
    EXPECT_EQ(answer.substr(0, c.expectedStart.size()), c.expectedStart) << c.request;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.request;
  }
  EXPECT_EQ(echo.Connections(), 0);
}

// A client that ends its sending once its request is whole (as HTTP/1.0 clients and many
// programs do) still gets the answer, whichever side closes first.
TEST_F(Tunnel, AHalfCloseIsPassedOnAndTheOtherDirectionGoesOn) {
  const std::string upload = Bytes(3 << 20, 9);
  // Reads to the end of the stream, then answers with what it got, after a pause: the tunnel must
  // not take the browser's end for the end of both directions.
  qvtest::LoopbackServer counting("127.0.0.2", 16, [&](plat::Socket s) {
    plat::SetRecvLimit(s, plat::Deadline::EachWait(20000));
    plat::SetSendLimit(s, plat::Deadline::EachWait(20000));
    const std::string got = qvtest::RecvUntilClosed(s);
    plat::SleepMs(300);
    qvtest::SendAll(s, "got " + std::to_string(got.size()) + (got == upload ? " intact" : " changed"));
    plat::ShutdownBoth(s);
    plat::Close(s);
  });
  ctx.iTunnelPort = counting.port();
  const std::string target = "127.0.0.2:" + std::to_string(counting.port());
  const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(s.ok());
  qvtest::SendAll(s.get(), Connect(target));
  EXPECT_EQ(RecvUntil(s.get(), "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(qvtest::SendAll(s.get(), upload));
  plat::ShutdownSend(s.get());
  EXPECT_EQ(qvtest::RecvUntilClosed(s.get()), "got " + std::to_string(upload.size()) + " intact");
  EXPECT_TRUE(log.WaitFor("tunnel closed", std::chrono::seconds(5)));
  EXPECT_FALSE(log.Contains("time-out: idle tunnel"));
  counting.StopAccepting();
  counting.WaitUntilIdle();
}

TEST_F(Tunnel, AnIdleTunnelEndsAfterItsTimeOut) {
  qvtest::ShortenTimeouts(ctx, 1000, 1000, 1000, 500);
  const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(s.ok());
  qvtest::SendAll(s.get(), Connect(echo.target()));
  EXPECT_EQ(RecvUntil(s.get(), "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qvtest::RecvUntilClosed(s.get()), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.WaitFor("time-out: idle tunnel", std::chrono::seconds(2)));
}

TEST_F(Tunnel, AHundredIdleTunnelsLeaveRoomForPlainRequests) {
  site.Page("/plain", "text/plain", "still served");
  std::vector<qvtest::SocketHandle> tunnels;
  for (int i = 0; i < QV_MAX_REQUEST_THREADS; ++i) {
    tunnels.emplace_back(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
    ASSERT_TRUE(tunnels.back().ok());
    qvtest::SendAll(tunnels.back().get(), Connect(echo.target()));
  }
  for (auto& t : tunnels) ASSERT_EQ(RecvUntil(t.get(), "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(ctx.iAmountTunnel.load(), QV_MAX_REQUEST_THREADS);
  // Several in a row: the accept loop may have passed its look at the count before the last
  // tunnels were counted, and let one more in whatever the budget.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Fetch(proxy.port(), ProxyGet(site.hostPort(), "/plain"), "127.0.0.1", 3000).find("still served"),
              std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "request " << i;
  }
  tunnels.clear();
}

TEST_F(Proxy, HttpsPassesThroughTheTunnelDirectlyAndThroughTinyproxy) {
  const std::string missing = qvtest::TlsSite::Missing();
  if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
  qvtest::TlsSite tls;
  ASSERT_TRUE(tls.Start());
  // The site's port stands for 443.
  ctx.iTunnelPort = tls.port();
  constexpr std::size_t kSize = 3 << 20;
  const std::string expected = qvtest::TlsSite::Expected(kSize);
  EXPECT_TRUE(tls.FetchThrough(proxy.port(), kSize) == expected);
  if (!qvtest::Tinyproxy::Program().empty()) {
    qvtest::Tinyproxy tinyproxy("user", "s3cret");
    ASSERT_TRUE(tinyproxy.Start()) << tinyproxy.Log();
    ctx.ProgramOptions.sProxyName = "127.0.0.1";
    ctx.ProgramOptions.sProxyPort = std::to_string(tinyproxy.port());
    ctx.ProgramOptions.sProxyLogin = "user";
    ctx.ProgramOptions.sProxyPassword = "s3cret";
    EXPECT_TRUE(tls.FetchThrough(proxy.port(), kSize) == expected);
    EXPECT_TRUE(log.Contains("proxy answer: HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n"));
    ctx.ProgramOptions.sProxyPassword = "wrong";
    EXPECT_EQ(tls.FetchThrough(proxy.port(), kSize).rfind("curl failed", 0), 0u);
  }
}

// The browser's socket sends short pieces at once, without the send delay.
TEST_F(Proxy, BrowserSocketsHaveTheSendDelayOff) {
  SiteScript held;
  held.steps = {{Answer("Content-Type: text/plain\r\nContent-Length: 2\r\n", "ok"), 0, true}};
  site.On("/held", held);
  std::thread browser([&] { EXPECT_EQ(Get("/held").substr(0, 15), "HTTP/1.1 200 OK"); });
  for (int i = 0; i < 500 && site.Held() == 0; ++i) plat::SleepMs(10);
  ASSERT_EQ(site.Held(), 1);
  {
    qvLock lock(ctx.mtxSocketSet);
    ASSERT_EQ(ctx.setClientSockets.size(), 1u);
    EXPECT_TRUE(plat::NoDelay(*ctx.setClientSockets.begin()));
  }
  site.Release();
  browser.join();
}

TEST_F(Proxy, TwoHundredParallelRequestsAllArriveWhole) {
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i)
    site.Page("/p" + std::to_string(i), "application/octet-stream", Bytes(20000 + i, 100 + i));
  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> browsers;
  for (int i = 0; i < kRequests; ++i)
    browsers.emplace_back([&, i] { answers[i] = Get("/p" + std::to_string(i)); });
  for (auto& t : browsers) t.join();
  int whole = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string body = Bytes(20000 + i, 100 + i);
    whole += answers[i].size() > body.size() && answers[i].compare(answers[i].size() - body.size(), body.size(), body) == 0;
  }
  EXPECT_EQ(whole, kRequests);
}

TEST_F(Proxy, TheHundredAndFirstConnectionWaitsForAFreeRequestThread) {
  site.Page("/late", "text/plain", "served late");
  const std::string waitLine = "No free threads. Wait 1000 ms";
  // Browsers that connect and send nothing each hold a request thread. More of them than threads,
  // all at once, as a page with many pictures opens them: the accept loop takes no connection
  // before the last one it took has its thread counted.
  std::vector<qvtest::SocketHandle> idle;
  auto open = [&] {
    idle.emplace_back(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
    return idle.back().ok();
  };
  for (int i = 0; i < QV_MAX_REQUEST_THREADS + 5; ++i) ASSERT_TRUE(open());
  ASSERT_TRUE(log.WaitFor(waitLine, std::chrono::seconds(3)));
  EXPECT_EQ(ctx.iAmountThread.load(), QV_MAX_REQUEST_THREADS);
  EXPECT_EQ(log.Count("void processRequest(IN PVOID lpSocket)"), static_cast<std::size_t>(QV_MAX_REQUEST_THREADS));
  // The loop has just looked at the count again and sleeps for another second: meanwhile the new
  // browser stays in the listening socket's backlog.
  const qvtest::SocketHandle late(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(late.ok());
  qvtest::SendAll(late.get(), ProxyGet(site.hostPort(), "/late"));
  plat::SleepMs(300);
  EXPECT_EQ(site.Connections(), 0);
  EXPECT_EQ(ctx.iAmountThread.load(), QV_MAX_REQUEST_THREADS);
  // Browsers go away: the five still in the backlog, and enough that hold a thread for them and
  // the late one.
  while (idle.size() > QV_MAX_REQUEST_THREADS - 6) idle.pop_back();
  EXPECT_NE(qvtest::RecvUntilClosed(late.get()).find("served late"), std::string::npos);
  idle.clear();
}

// ---- machines of the network -----------------------------------------------------------------

// A machine of the network that the user admitted reaches other machines through the proxy, never
// this machine's own services, whichever way it names them. In tests every address on loopback is
// this machine (the peer itself is 127.0.0.5); a site of another machine lives in a network
// namespace.
class LanPeer : public Proxy {
 protected:
  static constexpr const char* kPeer = "127.0.0.5";
  void SetUp() override { ctx.ProgramOptions.vsAllowHosts = {kPeer}; }

  enum class Form { kAbsolute, kSecond, kConnect };
  static const char* Name(Form f) {
    return f == Form::kAbsolute ? "absolute URL" : f == Form::kSecond ? "second form" : "CONNECT";
  }

  // GET /x of hostPort from `from`, asked for in the given form; for CONNECT through the tunnel.
  std::string Ask(Form form, const std::string& hostPort, const std::string& from) {
    const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
    if (form == Form::kAbsolute) return Fetch(proxy.port(), ProxyGet(hostPort, "/x"), from);
    if (form == Form::kSecond)
      return Fetch(proxy.port(), "GET /http://" + hostPort + "/x HTTP/1.1\r\nHost: " + own + "\r\n\r\n", from);
    ctx.iTunnelPort = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
    const qvtest::SocketHandle s(qvtest::ConnectFrom(from, proxy.port()));
    if (!s.ok()) return "(no connection)";
    qvtest::SendAll(s.get(), "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
    std::string header;
    char c;
    while (header.find("\r\n\r\n") == std::string::npos && plat::Recv(s.get(), &c, 1) == 1) header += c;
    if (header.rfind("HTTP/1.1 200 ", 0) != 0) return header + qvtest::RecvUntilClosed(s.get());
    qvtest::SendAll(s.get(), "GET /x HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n");
    return header + qvtest::RecvUntilClosed(s.get());
  }

  struct Target {
    std::string what;
    std::string hostPort;
    std::string body;                   // what the site answers for /x
    std::function<int()> connections;   // how often the site was connected to so far
    bool thisMachine;                   // refused for the peer
    bool localToo = true;               // served for this machine's own browser
  };

  void Check(const std::vector<Target>& targets) {
    for (const Target& t : targets) {
      for (const Form form : {Form::kAbsolute, Form::kSecond, Form::kConnect}) {
        const std::string what = t.what + ", " + Name(form);
        log.Clear();
        const int before = t.connections();
        const std::string answer = Ask(form, t.hostPort, kPeer);
        ASSERT_TRUE(proxy.WaitIdle()) << what;
        if (t.thisMachine) {
          EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << what << ":\n" << answer;
          EXPECT_NE(answer.find("нельзя открыть адреса самого этого компьютера"_w1251.str()), std::string::npos) << what;
          EXPECT_TRUE(log.Contains("request blocked. a machine of the network asks for an address of this machine"))
              << what;
          EXPECT_EQ(t.connections(), before) << what << ": the site was reached";
        } else {
          EXPECT_NE(answer.find(t.body), std::string::npos) << what << ":\n" << answer;
        }
        if (t.localToo) {
          EXPECT_NE(Ask(form, t.hostPort, "127.0.0.1").find(t.body), std::string::npos) << what << ", from this machine";
        }
      }
    }
  }
};

TEST_F(LanPeer, NoAddressOnLoopbackIsReachedInAnyForm) {
  qvtest::ScriptedSite local("127.0.0.1");
  local.Page("/x", "text/plain", "a service of this machine");
  site.Page("/x", "text/plain", "another loopback address");
  const std::string port = std::to_string(local.port());
  Check({
      {"127.0.0.1", local.hostPort(), "a service of this machine", [&] { return local.Connections(); }, true},
      {"localhost", "localhost:" + port, "a service of this machine", [&] { return local.Connections(); }, true},
      {"127.0.0.2", site.hostPort(), "another loopback address", [&] { return site.Connections(); }, true},
      // Linux connects to 0.0.0.0 as to the machine itself; Windows refuses it.
      {"0.0.0.0", "0.0.0.0:" + port, "a service of this machine", [&] { return local.Connections(); }, true,
       std::string(plat::kExeSuffix).empty()},
  });
}

TEST_F(LanPeer, TheMachinesOtherAddressesAreRefusedAndOtherMachinesServed) {
  const std::string missing = qvtest::NamespaceSite::Missing();
  if (!missing.empty()) GTEST_SKIP() << "a site on another machine needs " << missing;
  qvtest::NamespaceSite other;
  if (!other.Start()) GTEST_SKIP() << "no network namespace here: " << other.error();
  other.File("x", "a site of another machine");
  // This machine's address on the link is one of its own, as a network card's is.
  qvtest::ScriptedSite onLink(other.ownIp());
  onLink.Page("/x", "text/plain", "a service on this machine's own address");
  Check({
      {"this machine's address on the network", onLink.hostPort(), "a service on this machine's own address",
       [&] { return onLink.Connections(); }, true},
      {"another machine", other.hostPort(), "a site of another machine", [] { return 0; }, false},
  });
}

// ---- the user's upstream proxy ---------------------------------------------------------------

class UpstreamProxy : public Proxy {
 protected:
  void Use(std::uint16_t port, const std::string& login, const std::string& password) {
    ctx.ProgramOptions.sProxyName = "127.0.0.1";
    ctx.ProgramOptions.sProxyPort = std::to_string(port);
    ctx.ProgramOptions.sProxyLogin = login;
    ctx.ProgramOptions.sProxyPassword = password;
  }
};

TEST_F(UpstreamProxy, TheTunnelIsAskedForTheSitesAddressWithTheUsersCredentials) {
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\ntunnels";
  qvtest::RecordingProxy upstream("HTTP/1.0 200 Connection established\r\n\r\n", page);
  Use(upstream.port(), "user", "secret");
  // A site named by its name is tunnelled to by its address.
  EXPECT_EQ(Fetch(proxy.port(), ProxyGet("localhost:8080", "/t.html")), page);
  EXPECT_EQ(upstream.ConnectRequest(),
            "CONNECT 127.0.0.1:8080 HTTP/1.0\r\nUser-Agent: Mozilla/4.08 [en] (WinNT; U)\r\n"
            "Authorization: Basic dXNlcjpzZWNyZXQ=\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  EXPECT_EQ(upstream.TunnelledRequest().substr(0, 22), "GET /t.html HTTP/1.1\r\n");
  EXPECT_TRUE(ContainsInOrder(RequestLog(), {"send header to proxy", "recv header to proxy",
                                             "proxy answer: HTTP/1.0 200 Connection established\r\n\r\n",
                                             "send from site to browser OK"}));
  for (const auto& m : log.Messages()) {
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_EQ(m.find("dXNlcjpzZWNyZXQ="), std::string::npos) << m;
  }
}

// A proxy that answers the CONNECT with anything but a 2xx status line has opened no tunnel: the
// browser's request is never sent to it.
TEST_F(UpstreamProxy, NothingOfTheRequestGoesToAProxyThatRefusedTheTunnel) {
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\ntunnels";
  qvtest::RecordingProxy upstream("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", page);
  Use(upstream.port(), "user", "secret");
  EXPECT_EQ(Fetch(proxy.port(), ProxyGet("localhost:8080", "/t.html")), "");
  for (int i = 0; i < 300 && upstream.ConnectRequest().empty(); ++i) plat::SleepMs(10);
  EXPECT_EQ(upstream.ConnectRequest().rfind("CONNECT 127.0.0.1:8080 HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(upstream.TunnelledRequest(), "");
  EXPECT_TRUE(ContainsInOrder(RequestLog(), {"send header to proxy", "recv header to proxy",
                                             "proxy answer: HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
                                             "send to server error. close socket",
                                             "RET void processRequestDirect(ThreadArgs* thArgs)"}));
}

TEST_F(UpstreamProxy, AnUnreachableProxyGetsTheBrowserAnErrorPage) {
  const qvtest::ClosedPort closed;
  Use(closed.port(), "user", "secret");
  EXPECT_EQ(Get("/").rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
  EXPECT_TRUE(log.Contains("send to server error. close socket"));
  EXPECT_FALSE(log.Contains("send header to proxy"));
}

TEST_F(UpstreamProxy, AnswersWithoutALengthArriveThroughTinyproxyAtOnce) {
  if (qvtest::Tinyproxy::Program().empty()) GTEST_SKIP() << "Debian's tinyproxy is not installed (apt-get install tinyproxy)";
  qvtest::Tinyproxy tinyproxy("user", "s3cret");
  ASSERT_TRUE(tinyproxy.Start()) << tinyproxy.Log();
  Use(tinyproxy.port(), "user", "s3cret");
  // A keep-alive site that closes only when asked to, or when the client goes.
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n0\r\n\r\n";
  const std::string unframed = Answer("Content-Type: text/html\r\n", Text(5000, 'd'));
  site.Chunked("/chunked.html", chunked, chunked.size(), 0, true);
  site.Chunked("/dynamic.html", unframed, unframed.size(), 0, true);
  SiteScript notModified;
  notModified.steps = {{"HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n"},
                       {"", 0, true}};
  site.On("/cached.html", notModified);
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/chunked.html", chunked},
      {"/dynamic.html", unframed},
      {"/cached.html", "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(c.path), c.expected) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.path;
  }
}

TEST_F(UpstreamProxy, TinyproxyTunnelsPagesAndDownloads) {
  if (qvtest::Tinyproxy::Program().empty()) GTEST_SKIP() << "Debian's tinyproxy is not installed (apt-get install tinyproxy)";
  qvtest::Tinyproxy tinyproxy("user", "s3cret");
  ASSERT_TRUE(tinyproxy.Start()) << tinyproxy.Log();
  const std::string page = Answer("Content-Type: text/html\r\nContent-Length: 1024\r\n", Text(1024, 'h'));
  const std::string download =
      Answer("Content-Type: application/octet-stream\r\nContent-Length: 1500000\r\n", Bytes(1500000, 7));
  site.Raw("/page.html", page);
  site.Chunked("/file.bin", download, 65536, 0);
  Use(tinyproxy.port(), "user", "s3cret");
  EXPECT_EQ(Get("/page.html"), page);
  EXPECT_TRUE(Get("/file.bin") == download);
  EXPECT_TRUE(log.Contains("proxy answer: HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n"))
      << tinyproxy.Log();

  Use(tinyproxy.port(), "user", "wrong");
  log.Clear();
  EXPECT_EQ(Get("/page.html"), "");
  // tinyproxy refuses the tunnel with 401 or 407; the request then gets no answer.
  bool refused = false;
  for (const auto& m : log.Messages()) refused = refused || m.rfind("proxy answer: HTTP/1.0 40", 0) == 0;
  EXPECT_TRUE(refused);
}

}  // namespace
