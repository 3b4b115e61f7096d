// HTTPS saving through the real settings server on loopback: the card shows the mode and the
// authority's state, the form turns the mode on and off only when it comes from the page itself,
// the certificate is downloaded exactly as its file holds it while no other file of the authority
// is, and no log line holds the key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/authority.h"
#include "core/options.h"
#include "foundation/authority_files.h"
#include "foundation/base64.h"
#include "foundation/cp1251.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"
#include "tests/support/client_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kTemplate[] =
    "<input type=checkbox name=idHttpsSaving data-on=\"idHttpsSavingValue\">\n"
    "<p class=\"idHttpsStateKindValue\">idHttpsStateValue</p>\n"
    "<p class=\"idHttpsDownloadClassValue\"><a href=\"/QuorvelClientCA.crt\">crt</a></p>\n"
    "<textarea>idHttpsExclusionsValue</textarea><input value=\"idServiceCertValue\">\n"
    "[idMessageKindValue|idMessageValue]\n";

class HttpsSettings : public testing::Test {
 protected:
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  qvtest::LogCapture log_;
  int port_ = qvtest::FreePort();
  std::unique_ptr<SettingsMan> man_ = std::make_unique<SettingsMan>();
  std::thread serve_;

  void SetUp() override {
    if (plat::HasUserRootStore()) GTEST_SKIP() << "the store's questions are answered in platform/win32/tests";
    ForgetHttpsSaving();
    fs::create_directory("share");
    qvtest::WriteFile("share/ClientHtmlGUI.htm", kTemplate);
    ProgramOptions = Program_Options{};
    LoadProgramOptions();
    ProgramOptions.iSettingsPort = port_;
    SaveProgramOptions();
    serve_ = std::thread([this] { man_->Start(port_); });
    ASSERT_TRUE(log_.WaitFor("SetMan: listening", 10s));
  }
  void TearDown() override {
    if (serve_.joinable()) {
      man_->Stop();
      serve_.join();
    }
    ForgetHttpsSaving();
  }

  std::string Host() const { return "localhost:" + std::to_string(port_); }
  std::string Get(const std::string& url) const {
    return qvtest::ExchangeFrom("127.0.0.1", port_, "GET " + url + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  }
  std::string Post(const std::string& body, const std::string& origin) const {
    return qvtest::ExchangeFrom("127.0.0.1", port_,
                                "POST / HTTP/1.1\r\nHost: " + Host() +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nOrigin: " + origin + "\r\n\r\n" + body);
  }
  std::string Own() const { return "http://" + Host(); }
  // The switch as the page sends it: the hidden 0, then the ticked box's 1.
  std::string Switch(bool on) const {
    return "idJpgLvl=0&idHttpsSaving=0" + std::string(on ? "&idHttpsSaving=1" : "") + "&idFormToken=" + FormToken();
  }
};

TEST_F(HttpsSettings, TheFormTurnsTheModeOnAndOffAndThePageOffersTheCertificateOnly) {
  // Off: the card says so and there is nothing to download.
  std::string page = Get("/");
  EXPECT_NE(page.find("data-on=\"0\""), std::string::npos) << page;
  EXPECT_NE(page.find("Режим выключен"_w1251.str()), std::string::npos);
  EXPECT_NE(page.find("<p class=\"hidden\"><a href=\"/QuorvelClientCA.crt\">"), std::string::npos);
  EXPECT_NE(page.find("<textarea>sberbank.ru\nsber.ru\n"), std::string::npos) << "the default exclusions";
  EXPECT_EQ(Get("/QuorvelClientCA.crt").find("HTTP/1.0 404 Not Found\r\n"), 0u);

  // Neither another site nor a page without the token can turn it on.
  for (const auto& [body, origin] : {std::pair{Switch(true), std::string("http://attacker.example")},
                                     std::pair{std::string("idJpgLvl=0&idHttpsSaving=1"), Own()}}) {
    Post(body, origin);
    EXPECT_FALSE(fs::exists(tls::kAuthorityKeyFile)) << body << " from " << origin;
    EXPECT_FALSE(GetProgramOptions().bHttpsSaving);
  }

  // The page itself: the authority is made, the page tells it, and the lists come through.
  page = Post(Switch(true) + "&idHttpsExclusions=mybank.example%0D%0A*.pay.example", Own());
  ASSERT_TRUE(fs::exists(tls::kAuthorityKeyFile));
  EXPECT_EQ(fs::status(tls::kAuthorityKeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(GetProgramOptions().bHttpsSaving);
  EXPECT_EQ(GetProgramOptions().vsHttpsExclusions, (std::vector<std::string>{"mybank.example", "*.pay.example"}));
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
  EXPECT_EQ(qvtest::ExchangeFrom("127.0.0.1", port_, "GET /QuorvelClientCA.crt HTTP/1.1\r\nHost: attacker.example\r\n\r\n"),
            "");

  // The service's certificate file: one that holds a certificate is taken, another refused.
  qvtest::WriteFile("service.crt", pem);
  qvtest::WriteFile("not.crt", "nothing");
  Post(Switch(true) + "&idServiceCert=service.crt", Own());
  EXPECT_EQ(GetProgramOptions().sServiceCertFile, "service.crt");
  page = Post(Switch(true) + "&idServiceCert=not.crt", Own());
  EXPECT_EQ(GetProgramOptions().sServiceCertFile, "service.crt");
  EXPECT_NE(page.find("Файл сертификата сервиса не изменён"_w1251.str()), std::string::npos) << page;
  const std::string thumbprint = qvtest::ReadFile(tls::kAuthorityThumbprintFile);
  EXPECT_EQ(LocalAuthority()->cert.Thumbprint(), thumbprint) << "saving the form again keeps the authority";

  // Another site cannot turn it off either; the page can.
  Post(Switch(false), "http://attacker.example");
  EXPECT_TRUE(fs::exists(tls::kAuthorityKeyFile));
  EXPECT_TRUE(GetProgramOptions().bHttpsSaving);
  const tls::PrivateKey key = LocalAuthority()->key;
  page = Post(Switch(false), Own());
  for (const char* f : {tls::kAuthorityKeyFile, tls::kAuthorityCertFile, tls::kAuthorityThumbprintFile})
    EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(GetProgramOptions().bHttpsSaving);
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
}

}  // namespace
