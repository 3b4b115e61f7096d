// The settings server on loopback: the three targets, who gets an answer, the form submission in one
// or two pieces, the attacks of other web sites (each refused with the options file unchanged), the
// start and stop rules, a taken port, and the stop address that ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/options.h"
#include "foundation/cp1251.h"
#include "foundation/qvSocket.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"
#include "tests/support/client_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kPageHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n\r\n";
const char kTemplate[] =
    "<form method=post>lvl=idJpgLvlValue flash=idBlockFlashValue proxy=idProxyNameValue\n"
    "<textarea>idForbiddenContentValue</textarea>\n"
    "<input type=hidden name=idFormToken value=\"idFormTokenValue\"></form>";

std::string Picture() {
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i % 251);  // zero bytes included
  return bytes;
}

class SettingsServer : public testing::Test {
 protected:
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  qvtest::LogCapture log_;
  int port_ = qvtest::FreePort();
  std::unique_ptr<SettingsMan> man_ = std::make_unique<SettingsMan>();
  std::thread serve_;
  std::atomic<int> rc_{-1};

  void SetUp() override {
    std::filesystem::create_directory("share");
    qvtest::WriteFile("share/ClientHtmlGUI.htm", kTemplate);
    qvtest::WriteFile("share/elefant256.jpg", Picture());
    Program_Options po;
    po.iPort = 4321;
    po.iSettingsPort = port_;
    po.dTrafficCost = 3;
    po.sProxyName = "gate";
    po.vsBlockingContent = {"old"};
    SetProgramOptions(po);
    SaveProgramOptions();
  }

  void TearDown() override {
    if (serve_.joinable()) {
      man_->Stop();
      serve_.join();
    }
  }

  void StartServer() {
    serve_ = std::thread([this] { rc_ = man_->Start(port_); });
    ASSERT_TRUE(log_.WaitFor("SetMan: listening", 10s));
  }

  std::string Host() const { return "localhost:" + std::to_string(port_); }
  std::string Get(const std::string& url, const std::string& headers = "") const {
    return "GET " + url + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + headers + "\r\n";
  }
  std::string Post(const std::string& body, const std::string& headers = "", const std::string& host = "") const {
    return "POST / HTTP/1.1\r\nHost: " + (host.empty() ? Host() : host) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }
  std::string Page(const std::string& lvl, const std::string& flash, const std::string& content) const {
    return kPageHeader + std::string("<form method=post>lvl=") + lvl + " flash=" + flash +
           " proxy=gate\n<textarea>" + content + "</textarea>\n<input type=hidden name=idFormToken value=\"" +
           FormToken() + "\"></form>\n";
  }
  std::string Ask(const std::string& request, const std::string& from = "127.0.0.1") const {
    return qvtest::ExchangeFrom(from, port_, request);
  }
  // Waits until the serve loop is back at its accept, and tells how long that took.
  Clock::duration UntilListeningAgain(std::size_t before) {
    const auto start = Clock::now();
    EXPECT_TRUE(log_.WaitUntil(
        [&](const std::vector<std::string>& m) {
          return static_cast<std::size_t>(std::count(m.begin(), m.end(), "SetMan: listening")) > before;
        },
        10s));
    return Clock::now() - start;
  }
};

TEST_F(SettingsServer, ServesThePageAnyHtmlAddressAndThePicture) {
  StartServer();
  const std::string page = Page("0", "0", "old\n");
  EXPECT_EQ(Ask(Get("/")), page);
  EXPECT_EQ(Ask(Get("/anything.html")), page);
  EXPECT_EQ(Ask(Get("/stop/elefant256.jpg")), "HTTP/1.0 200 OK\r\nContent-Type: \r\n\r\n" + Picture());
  EXPECT_TRUE(qvtest::ContainsInOrder(
      log_.Messages(), {"SetMan: got the new request", "SetMan: from address:", "127.0.0.1",
                        "connection from the local address: accept", "GET request", "SetMan: URL requested:",
                        "/stop/elefant256.jpg", "buf=share/elefant256.jpg", "accessing the file:",
                        "share/elefant256.jpg", "sending file share/elefant256.jpg in binary mode"}));
  std::filesystem::remove("share/elefant256.jpg");
  EXPECT_EQ(Ask(Get("/elefant256.jpg")), "") << "a missing picture gives an empty answer";
  std::filesystem::remove("share/ClientHtmlGUI.htm");
  EXPECT_NE(Ask(Get("/")).find("share/ClientHtmlGUI.htm</b>"), std::string::npos);
}

TEST_F(SettingsServer, AnswersOnlyPeersWhoseAddressNamesTheLoopbackHost) {
  StartServer();
  const struct {
    const char* from;
    bool answered;
  } cases[] = {{"127.0.0.2", false}, {"127.0.0.1", true}, {"127.0.0.5", false}, {"127.0.0.10", true}};
  for (const auto& c : cases) {
    const std::string answer = Ask(Get("/"), c.from);
    EXPECT_EQ(answer.empty(), !c.answered) << c.from;
  }
  EXPECT_EQ(log_.Count("connection from remote address: decline"), 2u);
}

TEST_F(SettingsServer, AnUnreadableRequestLineGetsNoAnswerAndNoPause) {
  StartServer();
  std::size_t before = log_.Count("SetMan: listening");
  EXPECT_EQ(Ask("GET /x\r\nHost: " + Host() + "\r\n\r\n"), "");
  const auto unreadable = UntilListeningAgain(before);
  EXPECT_TRUE(log_.Contains("SettingsMan::GetFileNameFromRequest ==> QVC_ERR_COULDNOT_EXTRACT_URL"));
  EXPECT_TRUE(log_.Contains("data:"));
  before = log_.Count("SetMan: listening");
  EXPECT_FALSE(Ask(Get("/")).empty());
  const auto served = UntilListeningAgain(before);
  EXPECT_LT(unreadable, 250ms);
  EXPECT_GE(served, 250ms) << "a served connection is followed by the pause";
}

TEST_F(SettingsServer, AFormWhoseBodyFollowsItsHeaderIsReadWithASecondReceive) {
  StartServer();
  const std::string body = "idJpgLvl=2&idFormToken=" + FormToken() +
                           "&idBlockFlash=0&idBlockFlash=1&idForbiddenContent=a%0D%0Ab&idPassword=%2A%2A%2A%2A%2A%2A%2A%2A";
  const std::string request = Post(body);
  const plat::Socket s = qvtest::ConnectLoopback(port_);
  ASSERT_TRUE(qvtest::SendText(s, request.substr(0, request.size() - body.size())));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(qvtest::SendText(s, body));
  EXPECT_EQ(qvtest::ReadUntilClosed(s), Page("2", "1", "a\nb\n"));
  plat::Close(s);
  EXPECT_TRUE(qvtest::ContainsInOrder(
      log_.Messages(), {"POST request", "SetMan: POST params:",
                        "idJpgLvl=2&idFormToken=&idBlockFlash=0&idBlockFlash=1&idForbiddenContent=a++b&idPassword="}));
  const std::string file = qvtest::ReadFile(kOptionsFileName);
  EXPECT_NE(file.find("JpgLvl:2\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("BlockingFlash:1\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("BlockingContent:a;b;\r\n"), std::string::npos) << file;
}

TEST_F(SettingsServer, AFormThatCameWithItsHeaderNeedsNoFurtherReceive) {
  StartServer();
  const plat::Socket s = qvtest::ConnectLoopback(port_);
  // The socket stays open for writing: a second receive would wait for ever.
  ASSERT_TRUE(qvtest::SendText(s, Post("idJpgLvl=1&idFormToken=" + FormToken() + "&idProxyName=")));
  EXPECT_EQ(qvtest::ReadUntilClosed(s, 5s).substr(0, sizeof kPageHeader - 1), kPageHeader);
  plat::Close(s);
  EXPECT_EQ(GetProgramOptions().iJpegLvl, 1);
  EXPECT_EQ(GetProgramOptions().sProxyName, "");
}

TEST_F(SettingsServer, OtherSitesCanNeitherChangeTheSettingsNorStopTheProgram) {
  StartServer();
  const std::string token = FormToken();
  const std::string change = "idJpgLvl=2&idFormToken=" + token + "&idProxyName=attacker.example&idProxyPort=8080";
  const std::string unchangedPage = Page("0", "0", "old\n");
  const struct {
    const char* attack;
    std::string request;
    std::string answer;  // what the attacker's request gets
    const char* logged;
  } cases[] = {
      {"form without the token", Post("idJpgLvl=2&idProxyName=attacker.example"), unchangedPage,
       "SetMan: form without the token of this page: refused"},
      {"form with a guessed token", Post("idJpgLvl=2&idFormToken=00000000000000000000000000000000&idProxyName=x"),
       unchangedPage, "SetMan: form without the token of this page: refused"},
      {"form posted by another site", Post(change, "Origin: http://attacker.example\r\n"), unchangedPage,
       "SetMan: form sent by another site: refused"},
      {"form posted from a sandboxed frame", Post(change, "Origin: null\r\n"), unchangedPage,
       "SetMan: form sent by another site: refused"},
      {"DNS rebinding, form", Post(change, "", "attacker.example:" + std::to_string(port_)), "",
       "SetMan: the Host header names another machine: decline"},
      {"DNS rebinding, reading the page and its token", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "",
       "SetMan: the Host header names another machine: decline"},
      {"no Host header at all", "GET / HTTP/1.0\r\n\r\n", "", "SetMan: the Host header names another machine: decline"},
      {"stop from a link on another site", Get("/stop", "Sec-Fetch-Site: cross-site\r\n"), "",
       "SetMan: stop request from another site: refused"},
      {"stop from another program on this machine", Get("/stop", "Sec-Fetch-Site: same-site\r\n"), "",
       "SetMan: stop request from another site: refused"},
      {"stop from a browser without fetch metadata", Get("/stop", "Referer: http://attacker.example/\r\n"), "",
       "SetMan: stop request from another site: refused"},
  };
  const std::string file = qvtest::ReadFile(kOptionsFileName);
  ASSERT_FALSE(file.empty());
  for (const auto& c : cases) {
    log_.Clear();
    EXPECT_EQ(Ask(c.request), c.answer) << c.attack;
    EXPECT_TRUE(log_.WaitFor(c.logged, 2s)) << c.attack;
    EXPECT_FALSE(log_.Contains("int SettingsMan::ProcessPostRequest(string &settings, qvSocket &Socket)"))
        << c.attack;
    EXPECT_EQ(qvtest::ReadFile(kOptionsFileName), file) << c.attack;
  }
  EXPECT_EQ(GetProgramOptions().sProxyName, "gate");
  EXPECT_TRUE(man_->Enabled()) << "still serving";
  // The page itself, asked for from its own origin, changes the settings.
  EXPECT_EQ(Ask(Post(change, "Origin: http://" + Host() + "\r\nSec-Fetch-Site: same-origin\r\n")).find(kPageHeader), 0u);
  EXPECT_EQ(GetProgramOptions().sProxyName, "attacker.example");
}

TEST_F(SettingsServer, StartsOnceAndStopsOnceAndStopWakesTheWaitingLoop) {
  StartServer();
  EXPECT_EQ(man_->Start(qvtest::FreePort()), QVC_ERR_ALREADY_STARTED);
  std::this_thread::sleep_for(100ms);  // the loop waits in accept
  const auto stopped = Clock::now();
  EXPECT_EQ(man_->Stop(), 0);
  serve_.join();
  // Woken at once, and gone without the menu refresh (a save of the options file) or the pause:
  // the process is ending.
  EXPECT_LT(Clock::now() - stopped, 250ms);
  const auto messages = log_.Messages();
  const auto woken = std::find(messages.rbegin(), messages.rend(), "SetMan: socket has accepted");
  ASSERT_NE(woken, messages.rend());
  EXPECT_EQ(std::find(messages.rbegin(), woken, "bool SaveProgramOptions()"), woken);
  EXPECT_EQ(rc_, 0);
  EXPECT_EQ(man_->Stop(), QVC_ERR_INVALID_OPERATION);
  EXPECT_FALSE(man_->Enabled());
  EXPECT_EQ(log_.Count("RET int SettingsMan::Stop()"), 1u);
  EXPECT_TRUE(qvtest::ContainsInOrder(log_.Messages(), {"SetMan: listening", "SetMan: socket has accepted",
                                                        "RET int SettingsMan::Start(int iPort)"}));
  // The port is free again.
  qvSocket again;
  EXPECT_TRUE(again.Listen(port_));
}

TEST_F(SettingsServer, ATakenPortIsReportedAndTheRestGoesOn) {
  qvSocket other;
  ASSERT_TRUE(other.Listen(port_));
  testing::internal::CaptureStdout();
  EXPECT_EQ(man_->Start(port_), QVC_ERR_COULDNOT_LISTEN_PORT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind failed\n");
  EXPECT_TRUE(log_.Contains("SettingsMan::CreateSocket ==> QVC_ERR_COULDNOT_LISTEN_PORT"));
  EXPECT_FALSE(log_.Contains("RET int SettingsMan::Start(int iPort)"));
  // The flag stays set; Stop still releases the socket object.
  EXPECT_EQ(man_->Start(port_), QVC_ERR_ALREADY_STARTED);
  EXPECT_EQ(man_->Stop(), 0);
  EXPECT_EQ(man_->Stop(), QVC_ERR_INVALID_OPERATION);
}

TEST_F(SettingsServer, StopAtAnyMomentOfTheServeLoopIsSafe) {
  // Under AddressSanitizer this shows a listening socket freed while the loop still uses it.
  const int delaysUs[] = {0, 0, 20, 50, 100, 200, 500, 1000, 2000, 5000, 20000};
  for (const int delay : delaysUs) {
    auto man = std::make_unique<SettingsMan>();
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = man->Start(port_); });
    while (!man->Enabled()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    const auto stopped = Clock::now();
    man->Stop();
    t.join();
    EXPECT_LT(Clock::now() - stopped, 2s) << delay;
    EXPECT_EQ(rc, 0) << delay;
    man.reset();
  }
}

TEST_F(SettingsServer, TheStopAddressAnswersAndEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string stopPage =
      "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n"
      "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
      "<body>Программа QuorvelClient завершена</body></html>"_w1251.str();
  EXPECT_EXIT(
      {
        StartServer();
        // Typed into the address bar: no other site involved. Any URL with "stop" in it will do.
        // The page is read as far as its own length: the process may end the moment the server
        // closes the connection, before a read until the close could report anything.
        const plat::Socket s = plat::TcpSocket();
        ASSERT_TRUE(plat::Connect(s, 0x0100007Fu, port_));
        const std::string request = Get("/nonstop.html", "Sec-Fetch-Site: none\r\n");
        plat::Send(s, request.data(), static_cast<int>(request.size()));
        std::string answer;
        char buf[4096];
        int n;
        while (answer.size() < stopPage.size() && (n = plat::Recv(s, buf, sizeof buf)) > 0)
          answer.append(buf, static_cast<std::size_t>(n));
        std::fprintf(stderr, answer == stopPage ? "stop page received\n" : "unexpected answer\n");
        std::this_thread::sleep_for(10s);
        std::fprintf(stderr, "still running\n");
      },
      testing::ExitedWithCode(0), "stop page received");
}

}  // namespace
