// The settings server on loopback: the three targets, who gets an answer, requests in pieces and of
// any header size, a silent connection, the form's values (their round trip, the log, refusals and
// control characters), the attacks of other web sites (each refused with the options file
// unchanged), the writes of the options file, the start and stop rules, a taken port, and the stop
// address that asks first and then ends the process; HTTPS saving's switch and certificate download.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <memory>
#include <thread>

#include "app/startup.h"
#include "core/authority.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/authority_files.h"
#include "foundation/base64.h"
#include "foundation/cp1251.h"
#include "foundation/md5.h"
#include "foundation/qvSocket.h"
#include "foundation/qvString.h"
#include "platform/certstore.h"
#include "platform/net.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"
#include "tests/support/client_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"
#include "tray/qvcWinSysTray.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kPageHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n\r\n";
const char kTemplate[] =
    "<form method=post>lvl=idJpgLvlValue flash=idBlockFlashValue proxy=idProxyNameValue\n"
    "<textarea>idForbiddenContentValue</textarea>\n"
    "<input type=hidden name=idFormToken value=\"idFormTokenValue\"></form>";
// A template that shows what the form did and every text the form can change.
const char kMessageTemplate[] =
    "[idMessageKindValue|idMessageValue]\n<input value=\"idProxyLoginValue\">\n"
    "<textarea>idForbiddenUrlsValue</textarea>\n";

const char kHttpsTemplate[] =
    "<input type=checkbox name=idHttpsSaving data-on=\"idHttpsSavingValue\">\n"
    "<p class=\"idHttpsStateKindValue\">idHttpsStateValue</p>\n"
    "<p class=\"idHttpsDownloadClassValue\"><a href=\"/QuorvelClientCA.crt\">crt</a></p>\n"
    "<textarea>idHttpsExclusionsValue</textarea><input value=\"idServiceCertValue\">\n"
    "[idMessageKindValue|idMessageValue]\n";

std::string Picture() {
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i % 251);  // zero bytes included
  return bytes;
}


// A form value as a browser sends it from a windows-1251 page: letters, digits and "*-._" as they
// are, a blank as "+", every other byte as %XX.
std::string BrowserEncode(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += ch;
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What a browser shows for HTML text: the five escapes undone (other references stay as they are,
// which is how the page must send characters beyond windows-1251).
std::string HtmlText(std::string html) {
  const std::pair<const char*, const char*> refs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [ref, ch] : refs)
    for (std::size_t at = html.find(ref); at != std::string::npos; at = html.find(ref, at + 1))
      html.replace(at, std::strlen(ref), ch);
  return html;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t a = text.find(open);
  if (a == std::string::npos) return "<" + open + " not found>";
  const std::size_t b = text.find(close, a + open.size());
  return text.substr(a + open.size(), b == std::string::npos ? b : b - a - open.size());
}

std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

void SendPieces(plat::Socket s, const std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(qvtest::SendText(s, pieces[i]));
  }
}

class SettingsServer : public testing::Test {
 protected:
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  ClientContext ctx;
  qvtest::LogCapture log_;
  int port_ = qvtest::FreePort();
  std::unique_ptr<SettingsMan> man_ = std::make_unique<SettingsMan>(ctx, ShutdownRequest(ctx));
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
    SetProgramOptions(ctx, po);
    SaveProgramOptions(ctx);
    // As the program is wired: the tray is told of the served connections.
    AttachTray(ctx);
  }

  void TearDown() override {
    if (serve_.joinable()) {
      man_->Stop();
      serve_.join();
    }
  }

  // The server binds its port itself: one that another program took after it was chosen is chosen
  // anew, for a server of its own, and the options name it.
  void StartServer() {
    const std::size_t before = log_.Count("SetMan: listening");
    for (int attempt = 1;; ++attempt) {
      rc_ = -1;
      serve_ = std::thread([this] { rc_ = man_->Start(port_); });
      const auto until = Clock::now() + 10s;
      while (log_.Count("SetMan: listening") == before && rc_ == -1 && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
      if (rc_ != QVC_ERR_COULDNOT_LISTEN_PORT || attempt == 3) break;
      serve_.join();
      man_ = std::make_unique<SettingsMan>(ctx, ShutdownRequest(ctx));
      port_ = qvtest::FreePort();
      Program_Options po = GetProgramOptions(ctx);
      po.iSettingsPort = port_;
      SetProgramOptions(ctx, po);
      SaveProgramOptions(ctx);
    }
    ASSERT_GT(log_.Count("SetMan: listening"), before);
  }

  std::string Host() const { return "localhost:" + std::to_string(port_); }
  std::string Get(const std::string& url, const std::string& headers = "") const {
    return "GET " + url + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + headers + "\r\n";
  }
  std::string Post(const std::string& body, const std::string& headers = "", const std::string& host = "",
                   const std::string& url = "/") const {
    return "POST " + url + " HTTP/1.1\r\nHost: " + (host.empty() ? Host() : host) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }
  // A form as the settings page sends it: browsers name the page's origin in every form they post.
  std::string Form(const std::string& body, const std::string& headers = "") const {
    return Post(body, "Origin: http://" + Host() + "\r\n" + headers);
  }
  std::string Page(const std::string& lvl, const std::string& flash, const std::string& content) const {
    return kPageHeader + std::string("<form method=post>lvl=") + lvl + " flash=" + flash +
           " proxy=gate\n<textarea>" + content + "</textarea>\n<input type=hidden name=idFormToken value=\"" +
           FormToken() + "\"></form>\n";
  }
  // The stop form posted with the page's token and the given headers.
  std::string StopPost(const std::string& headers) const {
    return Post("idFormToken=" + FormToken(), headers, "", "/stop");
  }
  std::string ConfirmPage() const {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n\r\n"
           "<!DOCTYPE html><html lang=\"ru\"><head>"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>Quorvel Client — завершение работы</title></head>"
           "<body style=\"font: 15px/1.45 system-ui, sans-serif; max-width: 560px; margin: 48px auto; padding: 0 16px\">"
           "<h1 style=\"font-size: 22px\">Завершить программу QuorvelClient?</h1>"
           "<p>Пока программа не запущена снова, браузеры, настроенные на неё, не смогут открывать страницы, "
           "а трафик не будет сжиматься.</p>"
           "<form method=\"post\" action=\"/stop\" accept-charset=\"windows-1251\">"
           "<input type=\"hidden\" name=\"idFormToken\" value=\""_w1251.str() +
           FormToken() +
           "\"><button type=\"submit\" style=\"font: inherit; padding: 8px 18px\">Завершить программу</button> "
           "&nbsp; <a href=\"/\">Вернуться к настройкам</a></form></body></html>"_w1251.str();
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
      log_.Messages(), {"SetMan: from address:", "127.0.0.1", "connection from the local address: accept",
                        "SetMan: got the new request", "GET request", "SetMan: URL requested:",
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
  const std::string request = Form(body);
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
  ASSERT_TRUE(qvtest::SendText(s, Form("idJpgLvl=1&idFormToken=" + FormToken() + "&idProxyName=")));
  EXPECT_EQ(qvtest::ReadUntilClosed(s, 5s).substr(0, sizeof kPageHeader - 1), kPageHeader);
  plat::Close(s);
  EXPECT_EQ(GetProgramOptions(ctx).iJpegLvl, 1);
  EXPECT_EQ(GetProgramOptions(ctx).sProxyName, "");
}

TEST_F(SettingsServer, PasswordsAndListsRoundTripExactlyAndNoPieceOfAPasswordIsLogged) {
  qvtest::WriteFile("share/ClientHtmlGUI.htm", kMessageTemplate);
  StartServer();
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) printable += c;
  const std::string beyond = "&#20013;&#25991;&#9731;";  // 中文☃ as the browser sends them from this page
  const struct {
    std::string password;
    std::string login;
    std::vector<std::string> list;
    std::vector<std::string> pieces;  // of the password: none may reach the log
  } cases[] = {
      {"Secr&LeakedPart=AlsoLeaked", "bob", {"ads.example/banner?a=1&b=2", "x=y", "100%"},
       {"Secr", "LeakedPart", "AlsoLeaked"}},
      {printable, Reversed(printable), {Reversed(printable), "a;b:c", " blanks  around "},
       {"0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", "!\"#$%&'()*+,-./"}},
      {"Тайный пароль+50%"_w1251.str(), "Иван Петров"_w1251.str(), {"онлайн казино"_w1251.str(), "ставки"_w1251.str()},
       {"Тайный"_w1251.str(), "пароль"_w1251.str()}},
      {"Qzkx&#1488;&#1489;Wqjv", "u" + beyond, {beyond, "e" + beyond + "x"}, {"Qzkx", "Wqjv", "&#1488;&#1489;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    log_.Clear();
    std::string lines;
    for (const auto& e : c.list) lines += e + "\r\n";
    const std::string body = "idJpgLvl=0&idFormToken=" + FormToken() + "&idPassword=" + BrowserEncode(c.password) +
                             "&idProxyPassword=" + BrowserEncode(c.password) + "&idProxyLogin=" +
                             BrowserEncode(c.login) + "&idForbiddenUrls=" + BrowserEncode(lines);
    const std::size_t before = log_.Count("SetMan: listening");
    const std::string page = Ask(Form(body));
    UntilListeningAgain(before);
    char digest[33];
    md5str(digest, c.password.c_str());
    const Program_Options po = GetProgramOptions(ctx);
    EXPECT_EQ(po.sPassword, digest);
    EXPECT_EQ(po.sProxyPassword, c.password);
    EXPECT_EQ(po.sProxyLogin, c.login);
    EXPECT_EQ(po.vsBlockingUrls, c.list);
    // The page shows exactly what was typed, so that saving it again changes nothing.
    EXPECT_NE(page.find("[good|Настройки сохранены.]"_w1251.str()), std::string::npos) << page;
    EXPECT_EQ(HtmlText(Between(page, "<input value=\"", "\">")), c.login);
    std::string shown;
    for (const auto& e : c.list) shown += e + "\n";
    EXPECT_EQ(HtmlText(Between(page, "<textarea>", "</textarea>")), shown);
    // And so does the options file, at the next start.
    ctx.ProgramOptions = Program_Options{};
    LoadProgramOptions(ctx);
    EXPECT_EQ(ctx.ProgramOptions.sPassword, digest);
    EXPECT_EQ(ctx.ProgramOptions.sProxyPassword, c.password);
    EXPECT_EQ(ctx.ProgramOptions.sProxyLogin, c.login);
    EXPECT_EQ(ctx.ProgramOptions.vsBlockingUrls, c.list);
    for (const auto& line : log_.Lines()) {
      EXPECT_EQ(line.raw.find(c.password), std::string::npos) << line.raw;
      EXPECT_EQ(line.raw.find(BrowserEncode(c.password)), std::string::npos) << line.raw;
      for (const auto& piece : c.pieces) {
        EXPECT_EQ(line.raw.find(piece), std::string::npos) << piece << " in " << line.raw;
        EXPECT_EQ(line.raw.find(BrowserEncode(piece)), std::string::npos) << piece << " in " << line.raw;
      }
    }
  }
}

TEST_F(SettingsServer, ASilentOrTricklingConnectionDelaysTheNextOneNoLongerThanTheRequestTimeOut) {
  man_->SetRequestTimeoutMs(1000);
  StartServer();
  const plat::Socket silent = qvtest::ConnectLoopback(port_);
  ASSERT_NE(silent, plat::kInvalidSocket);
  std::this_thread::sleep_for(100ms);  // the server is reading from it
  auto start = Clock::now();
  EXPECT_EQ(Ask(Get("/")), Page("0", "0", "old\n"));
  EXPECT_LT(Clock::now() - start, 2500ms) << "a time-out of 1 s and the pause of 300 ms";
  EXPECT_EQ(qvtest::ReadUntilClosed(silent, 2s), "") << "the silent connection is closed without an answer";
  plat::Close(silent);
  EXPECT_EQ(log_.Count("SetMan: the request did not arrive in time: closed"), 1u);

  // A byte every 100 ms keeps no single receive waiting, but the time-out is for the whole request.
  const plat::Socket trickle = qvtest::ConnectLoopback(port_);
  std::atomic<bool> closed{false};
  std::thread feeder([&] {
    const std::string request = Get("/");
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
      if (plat::Send(trickle, request.data() + i, 1) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  start = Clock::now();
  EXPECT_EQ(Ask(Get("/")), Page("0", "0", "old\n"));
  EXPECT_LT(Clock::now() - start, 2500ms);
  closed = true;
  feeder.join();
  plat::Close(trickle);
  EXPECT_EQ(log_.Count("SetMan: the request did not arrive in time: closed"), 2u);
}

TEST_F(SettingsServer, ARequestIsReadWholeWhateverTheSizeOfItsHeaderAndThePiecesItComesIn) {
  StartServer();
  const std::string page = Page("0", "0", "old\n");
  // Cookies of localhost reach every port of it: a big header is an ordinary one here.
  const std::string cookie = "Cookie: a=" + std::string(16 * 1024, 'c') + "\r\n";
  EXPECT_EQ(Ask(Get("/", cookie)), page);
  const std::string get = Get("/");
  for (const std::size_t cut : {std::size_t{3}, std::size_t{9}, get.size() - 2, get.size() - 1}) {
    const plat::Socket s = qvtest::ConnectLoopback(port_);
    SendPieces(s, {get.substr(0, cut), get.substr(cut)});
    EXPECT_EQ(qvtest::ReadUntilClosed(s), page) << "cut at " << cut;
    plat::Close(s);
  }
  // A form whose header and body each come in pieces, behind a big header.
  const std::string post = Form("idJpgLvl=2&idFormToken=" + FormToken() + "&idForbiddenContent=a%0D%0Ab", cookie);
  const std::size_t body = post.find("\r\n\r\n") + 4;
  const plat::Socket s = qvtest::ConnectLoopback(port_);
  SendPieces(s, {post.substr(0, 100), post.substr(100, body - 102), post.substr(body - 2, 12), post.substr(body + 10)});
  EXPECT_EQ(qvtest::ReadUntilClosed(s), Page("2", "0", "a\nb\n"));
  plat::Close(s);
  // Beyond the bounds: refused with a page that says so, without waiting for the rest.
  const std::string tooLarge = "HTTP/1.0 413 Request Entity Too Large\r\n";
  EXPECT_EQ(Ask(Get("/", "Cookie: a=" + std::string(70 * 1024, 'c') + "\r\n")).rfind(tooLarge, 0), 0u);
  const plat::Socket big = qvtest::ConnectLoopback(port_);
  ASSERT_TRUE(qvtest::SendText(big, "POST / HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 2000000\r\n\r\nidJpg"));
  EXPECT_EQ(qvtest::ReadUntilClosed(big, 5s).rfind(tooLarge, 0), 0u);
  plat::Close(big);
  EXPECT_EQ(GetProgramOptions(ctx).iJpegLvl, 2);
}

TEST_F(SettingsServer, NoValueCanAddALineOrAKeyToTheOptionsFile) {
  StartServer();
  const std::size_t before = log_.Count("SetMan: listening");
  const std::string body = "idJpgLvl=0&idFormToken=" + FormToken() +
                           "&idProxyLogin=bob%09SettingsPort:47345&idProxyName=gate%0D%0ASettingsPort:47346%0D%0A"
                           "&idForbiddenContent=a%09SettingsPort:47347%0D%0Ab%0BLogin:5&idRemoteLogin=x%0ALogin:6"
                           "&idHttpsExclusions=c%09SettingsPort:47348%0D%0Ad%0BLogin:7";
  EXPECT_EQ(Ask(Form(body)).find(kPageHeader), 0u);
  UntilListeningAgain(before);
  const std::string file = qvtest::ReadFile(kOptionsFileName);
  const auto lines = StrExplode(file, "\r\n", true);
  EXPECT_EQ(lines.size(), 23u) << file;
  EXPECT_EQ(file.find('\t'), std::string::npos) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 23) << file;
  ctx.ProgramOptions = Program_Options{};
  LoadProgramOptions(ctx);
  EXPECT_EQ(ctx.ProgramOptions.iSettingsPort, port_) << file;
  EXPECT_EQ(ctx.ProgramOptions.iLogin, 0) << file;
  EXPECT_EQ(ctx.ProgramOptions.sProxyLogin, "bobSettingsPort:47345");
  EXPECT_EQ(ctx.ProgramOptions.sProxyName, "gateSettingsPort:47346");
  EXPECT_EQ(ctx.ProgramOptions.vsBlockingContent, (std::vector<std::string>{"aSettingsPort:47347", "bLogin:5"}));
  EXPECT_EQ(ctx.ProgramOptions.vsHttpsExclusions, (std::vector<std::string>{"cSettingsPort:47348", "dLogin:7"}));
}

TEST_F(SettingsServer, ARefusedValueIsNamedOnThePageWithWhatIsExpected) {
  qvtest::WriteFile("share/ClientHtmlGUI.htm", kMessageTemplate);
  StartServer();
  const std::string rest = " Остальные настройки сохранены.]"_w1251.str();
  const struct {
    std::string fields;
    std::string message;
  } cases[] = {
      {"idPort=99999", "[bad|Порт прокси не изменён: нужно целое число от 1 до 65535, а введено «99999»."_w1251.str() + rest},
      {"idLogin=99999999999",
       "[bad|Номер счёта не изменён: нужно целое число от 0 до 2147483647, а введено «99999999999»."_w1251.str() + rest},
      {"idTrafficCost=abc&idProxyLogin=%3Cb%3E",
       "[bad|Цена 1 МБ трафика не изменена: нужно число от 0 до 1000000, например 2,5, а введено «abc»."_w1251.str() + rest},
      {"idTrafficCost=1e308", "[bad|Цена 1 МБ трафика не изменена: нужно число от 0 до 1000000, например 2,5, а введено «1e308»."_w1251.str() + rest},
      {"idProxyPort=%3Cscript%3E",
       "[bad|Порт внешнего прокси-сервера не изменён: нужно целое число от 1 до 65535 или пустое поле, а введено "
       "«&lt;script&gt;»."_w1251.str() + rest},
      {"idPort=8080&idTrafficCost=2%2C5", "[good|Настройки сохранены.]"_w1251.str()},
  };
  for (const auto& c : cases) {
    const std::string page = Ask(Form("idJpgLvl=0&idFormToken=" + FormToken() + "&" + c.fields));
    EXPECT_NE(page.find(c.message), std::string::npos) << c.fields << "\n" << page;
  }
  const Program_Options po = GetProgramOptions(ctx);
  EXPECT_EQ(po.iPort, 8080);
  EXPECT_EQ(po.iLogin, 0);
  EXPECT_EQ(po.dTrafficCost, 2.5);
  EXPECT_EQ(po.sProxyLogin, "<b>") << "the other fields of a form with a refused value are taken";
  EXPECT_NE(Ask(Form("idJpgLvl=0&idPort=1")).find("[bad|Настройки не сохранены: форма пришла не с этой страницы"_w1251.str()),
            std::string::npos);
  EXPECT_NE(Ask(Get("/")).find("[|]"), std::string::npos) << "a page asked for plainly says nothing";
}

// The watchdog marks the service offline twice every 5 s, each time through the tray's menu refresh,
// which saves the options; the settings server does so after every connection.
TEST_F(SettingsServer, TheOptionsFileIsNotRewrittenWhileNothingChanges) {
  StartServer();
  const auto setBack = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(kOptionsFileName, setBack);
  const auto old = std::filesystem::last_write_time(kOptionsFileName);  // as the file system keeps it
  const std::string text = qvtest::ReadFile(kOptionsFileName);
  for (int round = 0; round < 12; ++round) {  // a minute offline
    WinSysTray::SetStateIsOffLine();
    WinSysTray::SetStateIsOffLine();
    if (round % 4 == 0) {
      EXPECT_FALSE(Ask(Get("/")).empty());
      EXPECT_EQ(Ask(Get("/"), "127.0.0.2"), "");
      EXPECT_FALSE(Ask(Form("idJpgLvl=2")).empty());
      EXPECT_FALSE(Ask(Get("/elefant256.jpg")).empty());
    }
  }
  EXPECT_GE(log_.Count("bool SaveProgramOptions()"), 30u);
  EXPECT_EQ(std::filesystem::last_write_time(kOptionsFileName), old) << "rewritten though nothing changed";
  EXPECT_EQ(qvtest::ReadFile(kOptionsFileName), text);
  EXPECT_FALSE(Ask(Form("idJpgLvl=1&idFormToken=" + FormToken())).empty());
  EXPECT_NE(std::filesystem::last_write_time(kOptionsFileName), old);
  EXPECT_NE(qvtest::ReadFile(kOptionsFileName).find("\r\nJpgLvl:1\r\n"), std::string::npos);
}

// Bound to 127.0.0.1, the port is not there at any other address of the machine, which the
// network could reach: 127.0.0.2 stands in for them.
TEST_F(SettingsServer, ListensOnTheLoopbackAddressOnly) {
  StartServer();
  const plat::Socket other = plat::TcpSocket();
  ASSERT_NE(other, plat::kInvalidSocket);
  EXPECT_FALSE(plat::Connect(other, qvtest::Ipv4("127.0.0.2"), static_cast<std::uint16_t>(port_)));
  plat::Close(other);
  EXPECT_FALSE(Ask(Get("/")).empty());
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
      {"form without the token", Form("idJpgLvl=2&idProxyName=attacker.example"), unchangedPage,
       "SetMan: form without the token of this page: refused"},
      {"form with a guessed token", Form("idJpgLvl=2&idFormToken=00000000000000000000000000000000&idProxyName=x"),
       unchangedPage, "SetMan: form without the token of this page: refused"},
      {"form posted by another site", Post(change, "Origin: http://attacker.example\r\n"), unchangedPage,
       "SetMan: form not sent by the settings page: refused"},
      {"form posted from a sandboxed frame", Post(change, "Origin: null\r\n"), unchangedPage,
       "SetMan: form not sent by the settings page: refused"},
      {"form from a program that names no page (a tunnel of a machine of the network, say)", Post(change),
       unchangedPage, "SetMan: form not sent by the settings page: refused"},
      {"form from a page of another port", Post(change, "Referer: http://127.0.0.1:8080/\r\n"), unchangedPage,
       "SetMan: form not sent by the settings page: refused"},
      {"DNS rebinding, form", Post(change, "", "attacker.example:" + std::to_string(port_)), "",
       "SetMan: the Host header names another machine: decline"},
      {"DNS rebinding, reading the page and its token", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "",
       "SetMan: the Host header names another machine: decline"},
      {"no Host header at all", "GET / HTTP/1.0\r\n\r\n", "", "SetMan: the Host header names another machine: decline"},
      {"stop from a link on another site", Get("/stop", "Sec-Fetch-Site: cross-site\r\n"), ConfirmPage(),
       "SetMan: stop request: asking for confirmation"},
      {"stop from a form of another site", StopPost("Origin: http://attacker.example\r\n"), "",
       "SetMan: stop request from another site: refused"},
      {"stop from another program on this machine", StopPost("Sec-Fetch-Site: same-site\r\n"), "",
       "SetMan: stop request from another site: refused"},
      {"stop from another port of this machine", StopPost("Origin: http://127.0.0.1\r\n"), "",
       "SetMan: stop request from another site: refused"},
      {"stop from a page of another port", StopPost("Referer: http://localhost/attacker.html\r\n"), "",
       "SetMan: stop request from another site: refused"},
      {"stop from a program that names no page", StopPost(""), "", "SetMan: stop request from another site: refused"},
      {"stop from the page without its token", Post("idFormToken=0", "Origin: http://" + Host() + "\r\n", "", "/stop"),
       ConfirmPage(), "SetMan: stop request without the token of this page: asking again"},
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
  EXPECT_EQ(GetProgramOptions(ctx).sProxyName, "gate");
  EXPECT_TRUE(man_->Enabled()) << "still serving";
  // The page itself, asked for from its own origin, changes the settings.
  EXPECT_EQ(Ask(Post(change, "Origin: http://" + Host() + "\r\nSec-Fetch-Site: same-origin\r\n")).find(kPageHeader), 0u);
  EXPECT_EQ(GetProgramOptions(ctx).sProxyName, "attacker.example");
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
    auto man = std::make_unique<SettingsMan>(ctx, ShutdownRequest(ctx));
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
        // Typed into the address bar (any URL with "stop" in it will do), it asks; the page's button
        // posts the token from the page's own origin. The answer is read as far as its own length:
        // the process may end the moment the server closes the connection, before a read until the
        // close could report anything.
        const std::string confirm = Ask(Get("/nonstop.html", "Sec-Fetch-Site: none\r\n"));
        if (confirm != ConfirmPage()) std::fprintf(stderr, "no confirmation page\n");
        const plat::Socket s = plat::TcpSocket();
        ASSERT_TRUE(plat::Connect(s, 0x0100007Fu, port_));
        const std::string request =
            StopPost("Origin: http://" + Host() + "\r\nReferer: http://" + Host() + "/nonstop.html\r\n");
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

// HTTPS saving: the card shows the mode and the authority's state, the form turns the mode on and
// off only when it comes from the page itself, and the certificate is downloaded exactly as its file
// holds it while no other file of the authority is, and no log line holds the key.
TEST_F(SettingsServer, HttpsSavingIsTurnedOnAndOffByThePageAloneWhichOffersTheCertificateOnly) {
  if (plat::HasUserRootStore()) GTEST_SKIP() << "the store's questions are answered in platform/win32/tests";
  ForgetHttpsSaving();
  qvtest::WriteFile("share/ClientHtmlGUI.htm", kHttpsTemplate);
  {
    Program_Options po = GetProgramOptions(ctx);
    po.vsHttpsExclusions = kDefaultHttpsExclusions;
    SetProgramOptions(ctx, po);
  }
  StartServer();
  const auto Get = [&](const std::string& url) { return Ask(this->Get(url)); };
  const auto Post = [&](const std::string& body, const std::string& origin) {
    return Ask(this->Post(body, "Origin: " + origin + "\r\n"));
  };
  const std::string Own = "http://" + Host();
  // The switch as the page sends it: the hidden 0, then the ticked box's 1.
  const auto Switch = [](bool on) {
    return "idJpgLvl=0&idHttpsSaving=0" + std::string(on ? "&idHttpsSaving=1" : "") + "&idFormToken=" + FormToken();
  };

  // Off: the card says so and there is nothing to download.
  std::string page = Get("/");
  EXPECT_NE(page.find("data-on=\"0\""), std::string::npos) << page;
  EXPECT_NE(page.find("Режим выключен"_w1251.str()), std::string::npos);
  EXPECT_NE(page.find("<p class=\"hidden\"><a href=\"/QuorvelClientCA.crt\">"), std::string::npos);
  EXPECT_NE(page.find("<textarea>sberbank.ru\nsber.ru\n"), std::string::npos) << "the default exclusions";
  EXPECT_EQ(Get("/QuorvelClientCA.crt").find("HTTP/1.0 404 Not Found\r\n"), 0u);

  // Neither another site nor a page without the token can turn it on.
  for (const auto& [body, origin] : {std::pair{Switch(true), std::string("http://attacker.example")},
                                     std::pair{std::string("idJpgLvl=0&idHttpsSaving=1"), Own}}) {
    Post(body, origin);
    EXPECT_FALSE(fs::exists(tls::kAuthorityKeyFile)) << body << " from " << origin;
    EXPECT_FALSE(GetProgramOptions(ctx).bHttpsSaving);
  }

  // The page itself: the authority is made, the page tells it, and the lists come through.
  page = Post(Switch(true) + "&idHttpsExclusions=mybank.example%0D%0A*.pay.example", Own);
  ASSERT_TRUE(fs::exists(tls::kAuthorityKeyFile));
  EXPECT_EQ(fs::status(tls::kAuthorityKeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(GetProgramOptions(ctx).bHttpsSaving);
  EXPECT_EQ(GetProgramOptions(ctx).vsHttpsExclusions, (std::vector<std::string>{"mybank.example", "*.pay.example"}));
  EXPECT_NE(page.find("data-on=\"1\""), std::string::npos) << page;
  EXPECT_NE(page.find(qv::Utf8ToCp1251("Центр сертификации этой установки: «QuorvelClient local authority (" +
                                       plat::ComputerNameUtf8() + ")»")),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<p class=\"\"><a href=\"/QuorvelClientCA.crt\">"), std::string::npos);

  // The download: exactly the certificate's file, as a certificate authority's type.
  const std::string pem = qvtest::ReadFile(tls::kAuthorityCertFile);
  ASSERT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  const std::string answer = Get("/QuorvelClientCA.crt");
  const std::size_t headerEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos) << answer;
  const std::string header = answer.substr(0, headerEnd + 4);
  EXPECT_EQ(header.find("HTTP/1.0 200 OK\r\n"), 0u) << header;
  EXPECT_NE(header.find("\r\nContent-Type: application/x-x509-ca-cert\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(pem.size()) + "\r\n"), std::string::npos) << header;
  EXPECT_EQ(answer.substr(headerEnd + 4), pem);
  // Any other name of the authority's files, the key's above all, is refused; so is a peer that
  // is not this machine and a Host of another site.
  const std::string sealed = qvtest::ReadFile(tls::kAuthorityKeyFile);
  for (const char* url : {"/QuorvelClientCA.key", "/QuorvelClientCA.thumbprint", "/share/../QuorvelClientCA.key",
                          "/QuorvelClientCA.crt/../QuorvelClientCA.key", "/x?QuorvelClientCA.key"}) {
    const std::string refused = Get(url);
    EXPECT_EQ(refused.find("HTTP/1.0 404 Not Found\r\n"), 0u) << url;
    EXPECT_EQ(refused.find(sealed.substr(0, 16)), std::string::npos) << url;
    EXPECT_EQ(refused.find("BEGIN"), std::string::npos) << url;
  }
  EXPECT_EQ(qvtest::ExchangeFrom("127.0.0.2", port_,
                                 "GET /QuorvelClientCA.crt HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n"),
            "");
  EXPECT_EQ(qvtest::ExchangeFrom("127.0.0.1", port_,
                                 "GET /QuorvelClientCA.crt HTTP/1.1\r\nHost: attacker.example\r\n\r\n"),
            "");

  // The service's certificate file: one that holds a certificate is taken, another refused.
  qvtest::WriteFile("service.crt", pem);
  qvtest::WriteFile("not.crt", "nothing");
  Post(Switch(true) + "&idServiceCert=service.crt", Own);
  EXPECT_EQ(GetProgramOptions(ctx).sServiceCertFile, "service.crt");
  page = Post(Switch(true) + "&idServiceCert=not.crt", Own);
  EXPECT_EQ(GetProgramOptions(ctx).sServiceCertFile, "service.crt");
  EXPECT_NE(page.find("Файл сертификата сервиса не изменён"_w1251.str()), std::string::npos) << page;
  const std::string thumbprint = qvtest::ReadFile(tls::kAuthorityThumbprintFile);
  EXPECT_EQ(LocalAuthority()->cert.Thumbprint(), thumbprint) << "saving the form again keeps the authority";

  // Another site cannot turn it off either; the page can.
  Post(Switch(false), "http://attacker.example");
  EXPECT_TRUE(fs::exists(tls::kAuthorityKeyFile));
  EXPECT_TRUE(GetProgramOptions(ctx).bHttpsSaving);
  const tls::PrivateKey key = LocalAuthority()->key;
  page = Post(Switch(false), Own);
  for (const char* f : {tls::kAuthorityKeyFile, tls::kAuthorityCertFile, tls::kAuthorityThumbprintFile})
    EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(GetProgramOptions(ctx).bHttpsSaving);
  EXPECT_NE(qvtest::ReadFile(kOptionsFileName).find("\r\nHttpsSaving:0\r\n"), std::string::npos);
  EXPECT_NE(page.find("data-on=\"0\""), std::string::npos);
  EXPECT_EQ(Get("/QuorvelClientCA.crt").find("HTTP/1.0 404 Not Found\r\n"), 0u);

  // The log tells each step and never the key, in clear or sealed.
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key.get(), &der);
  ASSERT_GT(n, 0);
  const std::string clear(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  EXPECT_TRUE(log_.Contains("HTTPS saving: turned on"));
  EXPECT_TRUE(log_.Contains("SetMan: sending the local authority's certificate"));
  EXPECT_TRUE(log_.Contains("SetMan: a file of the local authority other than its certificate was asked for: refused"));
  EXPECT_TRUE(log_.Contains("HTTPS saving: turned off; the local authority's key was deleted"));
  for (const std::string& line : log_.Messages()) {
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find(clear), std::string::npos);
    EXPECT_EQ(line.find(Base64::encode(clear).substr(0, 40)), std::string::npos) << line;
    EXPECT_EQ(line.find(sealed.substr(0, 24)), std::string::npos);
    EXPECT_EQ(line.find(Base64::encode(sealed).substr(0, 40)), std::string::npos) << line;
  }
  ForgetHttpsSaving();
}

}  // namespace
