// The proxy core end to end inside the test process: a browser on loopback, the real accept loop,
// request threads and direct forwarding, and a scripted web site on 127.0.0.2.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/qvcKernel.h"
#include "tests/support/client_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/scripted_site.h"
#include "tests/support/static_site.h"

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
};

TEST_F(Proxy, APageInOnePacketArrivesWholeAndTheSiteGetsTheCorrectedRequest) {
  const std::string body = Text(500, 'p');
  site.Page("/dir/page.html", "text/html", body);
  EXPECT_EQ(Get("/dir/page.html", "Cookie: sid=SECRET\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 500\r\n\r\n" + body);
  ASSERT_EQ(site.Requests().size(), 1u);
  EXPECT_EQ(site.Requests()[0], "GET /dir/page.html HTTP/1.1\r\nHost: " + site.hostPort() +
                                    "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n"
                                    "Connection: keep-alive\r\nCookie: sid=SECRET\r\n\r\n");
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
                  "\r\n\r\n")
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
  ProgramOptions.vsBlockingContent = {"casino"};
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
  ProgramOptions.vsBlockingUrls = {"/ads/"};
  for (const auto& c : cases) {
    site.Page(c.path, "application/octet-stream", "content");
    ProgramOptions.bBlockBanners = c.banners;
    ProgramOptions.bBlockFlash = c.flash;
    ProgramOptions.bBlockActiveX = c.activeX;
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

TEST_F(Proxy, OtherMethodsAndBrokenRequestsAreClosedWithoutAnAnswer) {
  const std::string hp = site.hostPort();
  const std::string requests[] = {
      "HEAD http://" + hp + "/ HTTP/1.1\r\nHost: " + hp + "\r\n\r\n",
      "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n",
      "PUT http://" + hp + "/f HTTP/1.1\r\nHost: " + hp + "\r\nContent-Length: 1\r\n\r\nx",
      "GET http://" + hp + "/ HTTP/1.1\r\nHost: " + hp + "\r\n",  // the header never ends
      "\x16\x03\x01 binary junk",
      "GET / HTTP/1.1\r\nHost:\r\n\r\n",  // no host
  };
  for (const auto& r : requests) {
    const qvtest::SocketHandle s(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
    ASSERT_TRUE(s.ok());
    qvtest::SendAll(s.get(), r);
    plat::ShutdownSend(s.get());  // the browser gives up
    EXPECT_EQ(qvtest::RecvUntilClosed(s.get()), "") << r;
  }
  EXPECT_EQ(site.Connections(), 0);
  EXPECT_GE(log.Count("Warning: isHttpHeaderExists = false"), 4u);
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
    ProgramOptions.vsAllowHosts = c.allow;
    log.Clear();
    const std::string answer = Fetch(proxy.port(), ProxyGet(site.hostPort(), "/"), c.from);
    EXPECT_EQ(answer.find("hi") != std::string::npos, c.served) << c.from;
    EXPECT_EQ(log.Contains("access for this IP is forbidden"), !c.served) << c.from;
    // A refused connection starts no request thread.
    EXPECT_EQ(log.Contains("void processRequest(IN PVOID lpSocket)"), c.served) << c.from;
  }
}

TEST_F(Proxy, TheSettingsPortServesOnlyThisMachine) {
  site.Page("/", "text/plain", "settings");
  ProgramOptions.iSettingsPort = site.port();
  ProgramOptions.vsAllowHosts = {"127.0.0.*"};
  EXPECT_EQ(Fetch(proxy.port(), ProxyGet(site.hostPort(), "/"), "127.0.0.3"), "");
  EXPECT_TRUE(log.Contains("blocking of remote connection at settings port."));
  EXPECT_NE(Fetch(proxy.port(), ProxyGet(site.hostPort(), "/"), "127.0.0.1").find("settings"), std::string::npos);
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

TEST_F(Proxy, TheSecondFormReachesTheSiteThroughASecondPass) {
  site.Page("/x.html", "text/html", "second");
  const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string answer =
      Fetch(proxy.port(), "GET /http://" + site.hostPort() + "/x.html HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
  EXPECT_NE(answer.find("second"), std::string::npos);
  ASSERT_EQ(site.Requests().size(), 1u);
  EXPECT_EQ(site.Requests()[0], "GET /x.html HTTP/1.1\r\nHost: " + site.hostPort() + "\r\n\r\n");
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

TEST_F(Proxy, UnreachableSitesAndBrokenAnswersEndWithoutAnAnswer) {
  const std::uint16_t closedPort = qvtest::FreePort();
  EXPECT_EQ(Fetch(proxy.port(), ProxyGet("127.0.0.2:" + std::to_string(closedPort), "/")), "");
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
  // Browsers that connect and send nothing each hold a request thread. The accept loop may look at
  // the count before the last threads have counted themselves and accept once more; a further
  // connection once all hundred have counted makes it wait whichever way that went.
  std::vector<qvtest::SocketHandle> idle;
  auto open = [&] {
    idle.emplace_back(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
    return idle.back().ok();
  };
  for (int i = 0; i < QV_MAX_REQUEST_THREADS; ++i) ASSERT_TRUE(open());
  for (int i = 0; i < 1000 && iAmountThread < QV_MAX_REQUEST_THREADS; ++i) plat::SleepMs(5);
  ASSERT_EQ(iAmountThread.load(), QV_MAX_REQUEST_THREADS);
  ASSERT_TRUE(open());
  ASSERT_TRUE(log.WaitFor(waitLine, std::chrono::seconds(3)));
  // The loop has just looked at the count again and sleeps for another second: meanwhile the new
  // browser stays in the listening socket's backlog.
  const qvtest::SocketHandle late(qvtest::ConnectFrom("127.0.0.1", proxy.port()));
  ASSERT_TRUE(late.ok());
  qvtest::SendAll(late.get(), ProxyGet(site.hostPort(), "/late"));
  plat::SleepMs(300);
  EXPECT_EQ(site.Connections(), 0);
  EXPECT_GE(iAmountThread.load(), QV_MAX_REQUEST_THREADS);
  // Browsers go away until a thread is free.
  while (idle.size() >= QV_MAX_REQUEST_THREADS) idle.pop_back();
  EXPECT_NE(qvtest::RecvUntilClosed(late.get()).find("served late"), std::string::npos);
  idle.clear();
}

// ---- the user's upstream proxy ---------------------------------------------------------------

class UpstreamProxy : public Proxy {
 protected:
  void Use(std::uint16_t port, const std::string& login, const std::string& password) {
    ProgramOptions.sProxyName = "127.0.0.1";
    ProgramOptions.sProxyPort = std::to_string(port);
    ProgramOptions.sProxyLogin = login;
    ProgramOptions.sProxyPassword = password;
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

TEST_F(UpstreamProxy, AnUnreachableProxyEndsTheRequest) {
  Use(qvtest::FreePort(), "user", "secret");
  EXPECT_EQ(Get("/"), "");
  EXPECT_TRUE(log.Contains("send to server error. close socket"));
  EXPECT_FALSE(log.Contains("send header to proxy"));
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
