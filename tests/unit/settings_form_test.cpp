// The settings form applied to the options: each field's effect, what stays as it was, the file that
// is written after every submission, and the log that never shows a password.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/accounting.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/qvSocket.h"
#include "settings/settingsman.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Describe(const Program_Options& po) {
  std::ostringstream o;
  auto list = [&](const std::vector<std::string>& vs) {
    o << "[";
    for (const auto& s : vs) o << "<" << s << ">";
    o << "]\n";
  };
  o << "iLogin=" << po.iLogin << "\nsPassword=" << po.sPassword << "\nsRemoteLogin=" << po.sRemoteLogin
    << "\nsRemotePassword=" << po.sRemotePassword << "\nsProxyName=" << po.sProxyName
    << "\nsProxyPort=" << po.sProxyPort << "\nsProxyLogin=" << po.sProxyLogin
    << "\nsProxyPassword=" << po.sProxyPassword << "\niPort=" << po.iPort
    << "\niSettingsPort=" << po.iSettingsPort << "\niJpegLvl=" << po.iJpegLvl
    << "\nbBlockFlash=" << po.bBlockFlash << "\nbBlockActiveX=" << po.bBlockActiveX
    << "\nbBlockBanners=" << po.bBlockBanners << "\nvsBlockingContent=";
  list(po.vsBlockingContent);
  o << "vsBlockingUrls=";
  list(po.vsBlockingUrls);
  o << "vsAllowHosts=";
  list(po.vsAllowHosts);
  o << "dTrafficCost=" << po.dTrafficCost << "\ndTotalTraffic=" << po.dTotalTraffic
    << "\ndCompressTraffic=" << po.dCompressTraffic << "\ndMoney=" << po.dMoney
    << "\ndStatSince=" << po.dStatSince << "\n";
  return o.str();
}

// Options with every field set, so that a field changed by mistake shows.
Program_Options Baseline() {
  Program_Options po;
  po.iLogin = 1234;
  po.sPassword = "0123456789abcdef0123456789abcdef";
  po.sRemoteLogin = "remote";
  po.sRemotePassword = "fedcba9876543210fedcba9876543210";
  po.sProxyName = "gate";
  po.sProxyPort = "3128";
  po.sProxyLogin = "user";
  po.sProxyPassword = "clear";
  po.iPort = 4321;
  po.iSettingsPort = 3344;
  po.iJpegLvl = 0;
  po.bBlockFlash = true;
  po.bBlockActiveX = true;
  po.bBlockBanners = false;
  po.vsBlockingContent = {"old"};
  po.vsBlockingUrls = {"ads/"};
  po.vsAllowHosts = {"192.168.0.5"};
  po.dTrafficCost = 3;
  po.dTotalTraffic = 3145728;
  po.dCompressTraffic = 1048576;
  po.dMoney = 150;
  po.dStatSince = 1190123456;
  return po;
}

class SettingsForm : public testing::Test {
 protected:
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  ClientContext ctx;
  SettingsMan man_{ctx, nullptr};
  qvSocket unused_;

  Program_Options Apply(std::string body) {
    SetProgramOptions(ctx, Baseline());
    EXPECT_EQ(man_.ProcessPostRequest(body, unused_), 0);
    return GetProgramOptions(ctx);
  }
};

const std::string kMd5OfAbc = "900150983cd24fb0d6963f7d28e17f72";

TEST_F(SettingsForm, EachFieldHasItsEffectAndEverythingElseStays) {
  const struct {
    const char* body;
    std::function<void(Program_Options&)> change;
  } cases[] = {
      {"idJpgLvl=1&idBlockFlash=1&idBlockActiveX=0&idBlockBanners=1&idPort=8080",
       [](Program_Options& p) {
         p.iJpegLvl = 1;
         p.bBlockActiveX = false;
         p.bBlockBanners = true;
         p.iPort = 8080;
       }},
      {"", [](Program_Options&) {}},
      {"idJpgLvl=2&idLogin=77&idTrafficCost=2%2C5", [](Program_Options& p) {
         p.iJpegLvl = 2;
         p.iLogin = 77;
         p.dTrafficCost = 2.5;
       }},
      {"idLogin=2147483647&idPort=65535&idTrafficCost=0", [](Program_Options& p) {
         p.iLogin = 2147483647;
         p.iPort = 65535;
         p.dTrafficCost = 0;
       }},
      {"idLogin=&idPort=", [](Program_Options&) {}},  // empty: left as they are
      {"idBlockFlash=0&idBlockFlash=1&idBlockActiveX=x", [](Program_Options& p) { p.bBlockActiveX = false; }},
      // Passwords: the mask and an empty value keep the account password; a new one is stored as
      // the digest of exactly what was typed; the remote password is cleared by an empty value.
      {"idPassword=********", [](Program_Options&) {}},
      {"idPassword=", [](Program_Options&) {}},
      {"idPassword=abc", [](Program_Options& p) { p.sPassword = kMd5OfAbc; }},
      {"idPassword=%2A%2A%2A%2A%2A%2A%2A%2A", [](Program_Options&) {}},
      {"idRemotePassword=", [](Program_Options& p) { p.sRemotePassword.clear(); }},
      {"idRemotePassword=********", [](Program_Options&) {}},
      {"idRemotePassword=abc", [](Program_Options& p) { p.sRemotePassword = kMd5OfAbc; }},
      {"idRemoteLogin=", [](Program_Options& p) { p.sRemoteLogin.clear(); }},
      {"idRemoteLogin=bob", [](Program_Options& p) { p.sRemoteLogin = "bob"; }},
      // The upstream proxy password is kept in clear, whole, whatever it holds.
      {"idProxyPassword=********", [](Program_Options&) {}},
      {"idProxyPassword=", [](Program_Options&) {}},
      {"idProxyPassword=ab%3Dcd%26e+f%25%2B", [](Program_Options& p) { p.sProxyPassword = "ab=cd&e f%+"; }},
      {"idProxyName=&idProxyPort=&idProxyLogin=", [](Program_Options& p) {
         p.sProxyName.clear();
         p.sProxyPort.clear();
         p.sProxyLogin.clear();
       }},
      {"idProxyName=proxy.local&idProxyPort=+8080+&idProxyLogin=me", [](Program_Options& p) {
         p.sProxyName = "proxy.local";
         p.sProxyPort = "8080";
         p.sProxyLogin = "me";
       }},
      // Control characters never reach a value: they could start a line of the options file.
      {"idProxyLogin=bob%09SettingsPort:47345&idProxyName=a%0D%0ALogin:1%00",
       [](Program_Options& p) {
         p.sProxyLogin = "bobSettingsPort:47345";
         p.sProxyName = "aLogin:1";
       }},
      // Lists: one entry a line, empty lines dropped, blanks and separators of the file kept.
      {"idForbiddenContent=casino%0D%0Apoker", [](Program_Options& p) { p.vsBlockingContent = {"casino", "poker"}; }},
      {"idForbiddenContent=casino%0D%0A%0D%0Apoker%0D%0A",
       [](Program_Options& p) { p.vsBlockingContent = {"casino", "poker"}; }},
      {"idForbiddenContent=", [](Program_Options& p) { p.vsBlockingContent.clear(); }},
      {"idForbiddenContent=x", [](Program_Options& p) { p.vsBlockingContent = {"x"}; }},
      {"idForbiddenContent=online+casino%09", [](Program_Options& p) { p.vsBlockingContent = {"online casino"}; }},
      {"idForbiddenUrls=ads.example%2Fb%3Fa%3D1%26b%3D2%0D%0Ax%3By%3Az&idChildClients=10.0.0.1",
       [](Program_Options& p) {
         p.vsBlockingUrls = {"ads.example/b?a=1&b=2", "x;y:z"};
         p.vsAllowHosts = {"10.0.0.1"};
       }},
      {"idForbiddenUrls=a\r\nb", [](Program_Options& p) { p.vsBlockingUrls = {"a", "b"}; }},
      {"idChildClients=10.0.0.1%0A10.0.0.2", [](Program_Options& p) { p.vsAllowHosts = {"10.0.0.1", "10.0.0.2"}; }},
      // Refused values leave their option as it was (the page names them; see the server's tests).
      {"idPort=99999&idLogin=2147483648&idTrafficCost=abc&idJpgLvl=3&idProxyPort=70000", [](Program_Options&) {}},
      // Unknown, nameless and repeated separators change nothing; the statistics and the settings
      // port have no field.
      {"&&idUnknown=1&=&idjpglvl=2&iSettingsPort=1&dMoney=5&idFormToken=abc", [](Program_Options&) {}},
  };
  for (const auto& c : cases) {
    Program_Options expected = Baseline();
    c.change(expected);
    EXPECT_EQ(Describe(Apply(c.body)), Describe(expected)) << "body: " << c.body;
  }
}

TEST_F(SettingsForm, NumbersOutsideTheirRangeOrFormAreRefused) {
  const struct {
    const char* field;
    const char* value;
  } refused[] = {
      {"idPort", "99999"},         {"idPort", "0"},           {"idPort", "80a"},      {"idPort", "8080.9"},
      {"idPort", "-1"},            {"idLogin", "2147483648"}, {"idLogin", "-5"},      {"idLogin", "99999999999"},
      {"idLogin", "1e3"},          {"idTrafficCost", "abc"},  {"idTrafficCost", "-5"}, {"idTrafficCost", "1e308"},
      {"idTrafficCost", "inf"},    {"idTrafficCost", "nan"},  {"idTrafficCost", "2..5"}, {"idTrafficCost", "1000001"},
      {"idTrafficCost", "0x10"},   {"idJpgLvl", "3"},         {"idJpgLvl", "2.9"},    {"idProxyPort", "70000"},
      {"idProxyPort", "3128%09"},
  };
  for (const auto& c : refused) {
    const std::string body = std::string(c.field) + "=" + c.value;
    EXPECT_EQ(Describe(Apply(body)), Describe(Baseline())) << body;
  }
}

TEST_F(SettingsForm, TheOptionsFileIsWrittenAfterEverySubmission) {
  const struct {
    const char* body;
    const char* jpgLine;
  } cases[] = {{"", "JpgLvl:0\r\n"}, {"idJpgLvl=1", "JpgLvl:1\r\n"}, {"idUnknown=1", "JpgLvl:0\r\n"}};
  for (const auto& c : cases) {
    std::filesystem::remove(kOptionsFileName);
    Apply(c.body);
    const std::string file = qvtest::ReadFile(kOptionsFileName);
    EXPECT_NE(file.find("Login:1234\r\n"), std::string::npos) << c.body << "\n" << file;
    EXPECT_NE(file.find(c.jpgLine), std::string::npos) << c.body << "\n" << file;
  }
}

// A request thread counts traffic and the balance at the moment the form's first field is read:
// the form changes only its own fields, and the counts survive in memory and in the file.
class TrafficWhileTheFormIsRead : public qvLogSink {
 public:
  explicit TrafficWhileTheFormIsRead(ClientContext& ctx) : ctx_(ctx), previous_(qvdebug.SetSink(this)) {}
  ~TrafficWhileTheFormIsRead() override { qvdebug.SetSink(previous_); }
  void WriteLine(const char* line, std::size_t len) override {
    const std::string_view text(line, len);
    if (counted_ || text.size() < 12 || text.substr(text.size() - 12) != " : idJpgLvl\n") return;
    counted_ = true;
    CountServiceTraffic(ctx_, 1000, 5000);
    saveMoneyInfo(ctx_, 4200);
  }
  bool counted_ = false;

 private:
  ClientContext& ctx_;
  qvLogSink* previous_;
};

TEST_F(SettingsForm, TrafficAndMoneyCountedWhileTheFormIsProcessedAreKept) {
  SetProgramOptions(ctx, Baseline());
  std::string body = "idJpgLvl=1&idLogin=77&idTrafficCost=4";
  {
    TrafficWhileTheFormIsRead counter(ctx);
    EXPECT_EQ(man_.ProcessPostRequest(body, unused_), 0);
    ASSERT_TRUE(counter.counted_) << "the form's fields are no longer logged as they are read";
  }
  Program_Options expected = Baseline();
  expected.iJpegLvl = 1;
  expected.iLogin = 77;
  expected.dTrafficCost = 4;
  expected.dTotalTraffic += 5000;
  expected.dCompressTraffic += 1000;
  expected.dMoney = 42;
  EXPECT_EQ(Describe(GetProgramOptions(ctx)), Describe(expected));
  const std::string file = qvtest::ReadFile(kOptionsFileName);
  EXPECT_NE(file.find("TotalTraffic:3150728\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("Money:42\r\n"), std::string::npos) << file;
}

TEST_F(SettingsForm, TheLogNamesTheFieldsButNeverShowsAPasswordOrTheToken) {
  qvtest::LogCapture log;
  Apply("idJpgLvl=1&idPassword=topsecret1&idRemotePassword=topsecret2&idProxyPassword=topsecret3"
        "&idFormToken=topsecret4&idProxyName=gate2");
  const auto messages = log.Messages();
  EXPECT_TRUE(qvtest::ContainsInOrder(
      messages, {"int SettingsMan::ProcessPostRequest(string &settings, qvSocket &Socket)", "idJpgLvl", "1",
                 "idPassword", "idRemotePassword", "idProxyPassword", "idFormToken", "idProxyName", "gate2",
                 "po.iJpegLvl=1", "bool SaveProgramOptions()",
                 "RET int SettingsMan::ProcessPostRequest(string &settings, qvSocket &Socket)"}));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.raw.find("topsecret"), std::string::npos) << line.raw;
}

}  // namespace
