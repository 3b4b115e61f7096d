// HTTPS saving's own rules: the hosts never decrypted, the local authority's life on a system without
// a user Root store (made once, kept, renewed, refused when damaged, deleted), its key never in clear
// on disk or in the log, and what the settings page says of each state.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "core/authority.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/authority_files.h"
#include "foundation/base64.h"
#include "foundation/cp1251.h"
#include "platform/certstore.h"
#include "platform/secret.h"
#include "platform/threads.h"
#include "settings/httpssaving.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ReadFile;
using qvtest::WriteFile;
constexpr std::int64_t kDay = 86400;

TEST(HttpsExclusions, NamesTheirSubdomainsAndBanksButNoOtherHost) {
  const std::vector<std::string> list = {"sberbank.ru", "*.pay.example", ".gov.example", "Shop.Example.",
                                         "10.0.0.1", "[::1]"};
  const struct {
    const char* host;
    bool excluded;
  } cases[] = {
      {"sberbank.ru", true},
      {"online.sberbank.ru", true},
      {"ONLINE.SberBank.RU.", true},      // case and the trailing dot of a full name do not matter
      {"notsberbank.ru", true},           // not by the list (no label boundary) but by the bank rule
      {"sberbank.ru.evil.example", true},  // the same: a label holds "bank"
      {"pay.example", true},              // "*." and "." entries name the domain itself too
      {"a.b.pay.example", true},
      {"nalog.gov.example", true},
      {"shop.example", true},
      {"www.shop.example", true},
      {"myshop.example", false},          // a suffix only at a label boundary
      {"example", false},
      {"mybank.example", true},           // "bank" inside any label, whatever the list says
      {"online.tbank.ru", true},
      {"bank", true},
      {"b-a-n-k.example", false},
      {"ban.k.example", false},
      {"docs.python.org", false},
      {"10.0.0.1", true},                 // an address only when listed as that address
      {"10.0.0.2", false},
      {"0.0.1", false},                   // no suffix rule for addresses
      {"::1", true},
      {"[::1]", true},
      {"[::2]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpsExcludedBy(list, c.host), c.excluded) << c.host;
  // An address is never taken for a bank, and an empty list still excludes banks.
  EXPECT_FALSE(IsHttpsExcludedBy({}, "192.168.0.1"));
  EXPECT_TRUE(IsHttpsExcludedBy({}, "www.bankofexample.com"));
  // The defaults hold what a Russian user pays and files taxes with.
  for (const char* host : {"online.sberbank.ru", "www.tinkoff.ru", "lkfl2.nalog.gov.ru", "esia.gosuslugi.ru",
                           "www.mos.ru", "qiwi.com", "yoomoney.ru", "www.paypal.com"})
    EXPECT_TRUE(IsHttpsExcludedBy(kDefaultHttpsExclusions, host)) << host;
  EXPECT_FALSE(IsHttpsExcludedBy(kDefaultHttpsExclusions, "ru.wikipedia.org"));
}

// The key's secret bytes in the forms a leak would take: its DER (PKCS#8), that as Base64 and PEM
// body text, and the private scalar in hexadecimal.
std::vector<std::string> KeyForms(const tls::PrivateKey& key) {
  std::vector<std::string> forms;
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key.get(), &der);
  EXPECT_GT(n, 0);
  forms.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  forms.push_back(Base64::encode(forms[0]).substr(0, 40));
  BIGNUM* priv = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  char* hex = BN_bn2hex(priv);
  forms.push_back(hex);
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  forms.push_back(lower);
  OPENSSL_free(hex);
  BN_clear_free(priv);
  return forms;
}

std::string Thumbprint() { return ReadFile(tls::kAuthorityThumbprintFile); }

// "2027-05-31", as the log writes a day.
std::string UtcDay(std::int64_t t) {
  std::tm tm{};
  plat::UtcCalendar(t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The life of the authority in a folder of its own, as the program's folder. A system with a user
// Root store asks its user on every change: platform/win32/tests/authority_store_test answers it.
class AuthorityLife : public testing::Test {
 protected:
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  qvtest::LogCapture log_;
  ClientContext ctx;

  void SetUp() override {
    if (plat::HasUserRootStore()) GTEST_SKIP() << "the store's questions are answered in platform/win32/tests";
    ForgetHttpsSaving();
    ctx.ProgramOptions = Program_Options{};
    LoadProgramOptions(ctx);
  }
  void TearDown() override {
    ForgetHttpsSaving();
    ctx.ProgramOptions = Program_Options{};
  }
  // As after a restart of the program: the options and the authority read from their files.
  void Restart() {
    ForgetHttpsSaving();
    ctx.ProgramOptions = Program_Options{};
    LoadProgramOptions(ctx);
    LoadHttpsSaving(ctx);
  }
  void ExpectNoKeyInTheLog(const tls::PrivateKey& key) {
    const std::string sealed = ReadFile(tls::kAuthorityKeyFile);
    for (const std::string& line : log_.Messages()) {
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
      for (const std::string& form : KeyForms(key)) EXPECT_EQ(line.find(form), std::string::npos) << line;
      if (!sealed.empty()) {
        EXPECT_EQ(line.find(Base64::encode(sealed).substr(0, 40)), std::string::npos) << line;
      }
    }
  }
};

TEST_F(AuthorityLife, TurningOnMakesTheAuthorityOnceAndTurningOffDeletesIt) {
  EXPECT_FALSE(LocalAuthority());
  std::string error;
  ASSERT_TRUE(EnableHttpsSaving(ctx, &error)) << error;
  const std::int64_t now = plat::UtcNow();

  // The files: the key sealed and owner-only, the certificate and its thumbprint beside it.
  ASSERT_TRUE(fs::exists(tls::kAuthorityKeyFile));
  EXPECT_EQ(fs::status(tls::kAuthorityKeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::optional<tls::Identity> ca = LocalAuthority();
  ASSERT_TRUE(ca);
  const std::string keyFile = ReadFile(tls::kAuthorityKeyFile);
  EXPECT_EQ(keyFile.find("-----BEGIN"), std::string::npos);
  for (const std::string& form : KeyForms(ca->key)) EXPECT_EQ(keyFile.find(form), std::string::npos);
  EXPECT_TRUE(tls::UnsealPrivateKey(keyFile)) << "the file holds the key sealed for this user";
  EXPECT_EQ(ReadFile(tls::kAuthorityCertFile), ca->cert.Pem());
  EXPECT_EQ(Thumbprint(), ca->cert.Thumbprint());
  EXPECT_EQ(LocalAuthorityPem(), ca->cert.Pem());

  // What it is: ECDSA P-256, named for this computer, two years.
  char curve[64] = {};
  std::size_t len = 0;
  EVP_PKEY_get_group_name(X509_get0_pubkey(ca->cert.get()), curve, sizeof curve, &len);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(ca->cert.CommonName(), "QuorvelClient local authority (" + plat::ComputerNameUtf8() + ")");
  EXPECT_EQ(ca->cert.NotAfter() - ca->cert.NotBefore(), 730 * kDay);
  EXPECT_NEAR(static_cast<double>(ca->cert.NotBefore()), static_cast<double>(now - tls::kBackdateSeconds), 5.0);
  EXPECT_TRUE(tls::KeyMatches(*ca));

  // The option is on and saved; the leaves it signs come from one cache.
  EXPECT_TRUE(ctx.ProgramOptions.bHttpsSaving);
  EXPECT_NE(ReadFile(kOptionsFileName).find("\r\nHttpsSaving:1\r\n"), std::string::npos);
  const auto leaves = LocalLeafCache();
  ASSERT_TRUE(leaves);
  bool minted = false;
  ASSERT_TRUE(leaves->ContextFor("example.org", &minted, &error)) << error;
  EXPECT_TRUE(minted);
  EXPECT_EQ(LocalLeafCache(), leaves);
  const HttpsSavingState state = GetHttpsSavingState();
  EXPECT_TRUE(state.bOn && state.bReady);
  EXPECT_EQ(state.trust, AuthorityTrust::kNoStore);
  EXPECT_EQ(state.sComputerName, plat::ComputerNameUtf8());

  // Once: turning on again, and a restart, keep the same authority.
  const std::string first = Thumbprint();
  ASSERT_TRUE(EnableHttpsSaving(ctx, &error));
  EXPECT_EQ(LocalAuthority()->cert.Thumbprint(), first);
  Restart();
  ASSERT_TRUE(LocalAuthority());
  EXPECT_EQ(LocalAuthority()->cert.Thumbprint(), first);
  EXPECT_TRUE(
      log_.Contains("HTTPS saving: the local authority was loaded, valid until " + UtcDay(ca->cert.NotAfter())));
  ExpectNoKeyInTheLog(ca->key);

  // Off: the files go, nothing is handed out, and a restart does not bring it back.
  DisableHttpsSaving(ctx);
  for (const char* f : {tls::kAuthorityKeyFile, tls::kAuthorityCertFile, tls::kAuthorityThumbprintFile})
    EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(LocalAuthority());
  EXPECT_FALSE(LocalLeafCache());
  EXPECT_EQ(LocalAuthorityPem(), "");
  EXPECT_FALSE(ctx.ProgramOptions.bHttpsSaving);
  Restart();
  EXPECT_FALSE(LocalAuthority());
  EXPECT_FALSE(GetHttpsSavingState().bOn);

  // On again: a new authority.
  ASSERT_TRUE(EnableHttpsSaving(ctx, &error));
  EXPECT_NE(Thumbprint(), first);
  ExpectNoKeyInTheLog(ca->key);
  ExpectNoKeyInTheLog(LocalAuthority()->key);
}

TEST_F(AuthorityLife, FilesThatCannotBeUsedLeaveTheModeOnAndDecryptionOff) {
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"a damaged key", [] { WriteFile(tls::kAuthorityKeyFile, "not a sealed key"); }},
      {"a key sealed by someone else",
       [] {
         std::string sealed;
         ASSERT_TRUE(plat::ProtectSecret("another secret", &sealed));
         sealed[sealed.size() / 2] ^= 1;
         WriteFile(tls::kAuthorityKeyFile, sealed);
       }},
      {"no key", [] { fs::remove(tls::kAuthorityKeyFile); }},
      {"no files at all", [] { tls::DeleteAuthority(""); }},
      {"another authority's certificate",
       [] {
         tls::Identity other;
         std::string error;
         ASSERT_TRUE(tls::MakeAuthority("OTHER", plat::UtcNow(), &other, &error));
         WriteFile(tls::kAuthorityCertFile, other.cert.Pem());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(EnableHttpsSaving(ctx, &error)) << error;
    const std::string first = Thumbprint();
    c.spoil();
    log_.Clear();
    Restart();
    const HttpsSavingState state = GetHttpsSavingState();
    EXPECT_TRUE(state.bOn);
    EXPECT_FALSE(state.bReady);
    EXPECT_FALSE(state.sProblem.empty());
    EXPECT_FALSE(LocalAuthority());
    EXPECT_EQ(LocalAuthorityPem(), "");
    EXPECT_TRUE(ctx.ProgramOptions.bHttpsSaving) << "the user's choice stays";
    EXPECT_TRUE(log_.Contains("HTTPS saving: the local authority cannot be used (" + state.sProblem +
                              "): the mode stays on, nothing is decrypted"));
    EXPECT_EQ(HttpsSavingStateText(state).second, "bad");
    // Off and on again makes a new one.
    DisableHttpsSaving(ctx);
    EXPECT_FALSE(fs::exists(tls::kAuthorityKeyFile));
    ASSERT_TRUE(EnableHttpsSaving(ctx, &error)) << error;
    ASSERT_TRUE(LocalAuthority());
    EXPECT_NE(Thumbprint(), first);
    DisableHttpsSaving(ctx);
  }
}

TEST_F(AuthorityLife, AnAuthorityNearItsEndIsReplaced) {
  const std::int64_t now = plat::UtcNow();
  // Made 701 days ago: 29 days are left.
  tls::Identity old;
  std::string error;
  ASSERT_TRUE(tls::MakeAuthority("OLDPC", now - 701 * kDay, &old, &error)) << error;
  ASSERT_TRUE(tls::SaveAuthority(old, "", &error)) << error;
  ctx.ProgramOptions.bHttpsSaving = true;
  SaveProgramOptions(ctx);
  Restart();
  const auto renewed = LocalAuthority();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->cert.Thumbprint(), old.cert.Thumbprint());
  EXPECT_GE(renewed->cert.NotAfter(), now + 729 * kDay);
  EXPECT_EQ(Thumbprint(), renewed->cert.Thumbprint()) << "the files hold the new one";
  EXPECT_EQ(log_.Count("HTTPS saving: the local authority ending on " + UtcDay(old.cert.NotAfter()) + " was replaced"),
            1u);
  // With 31 days left, it stays.
  tls::Identity young;
  ASSERT_TRUE(tls::MakeAuthority("YOUNGPC", now - 699 * kDay, &young, &error)) << error;
  ASSERT_TRUE(tls::SaveAuthority(young, "", &error)) << error;
  Restart();
  ASSERT_TRUE(LocalAuthority());
  EXPECT_EQ(LocalAuthority()->cert.Thumbprint(), young.cert.Thumbprint());
  ExpectNoKeyInTheLog(old.key);
  ExpectNoKeyInTheLog(renewed->key);
}

TEST_F(AuthorityLife, WithTheModeOffAStartDeletesWhatAnInterruptedTurningOffLeft) {
  std::string error;
  ASSERT_TRUE(EnableHttpsSaving(ctx, &error)) << error;
  ctx.ProgramOptions.bHttpsSaving = false;
  SaveProgramOptions(ctx);
  Restart();
  for (const char* f : {tls::kAuthorityKeyFile, tls::kAuthorityCertFile, tls::kAuthorityThumbprintFile})
    EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(LocalAuthority());
}

// What the settings page says of each state: the text and its class, whether it offers to ask the
// store again, and whether the certificate can be downloaded.
TEST(HttpsSavingPage, TellsEachStateOfTheAuthority) {
  HttpsSavingState on;
  on.bOn = on.bReady = true;
  on.sCommonName = "QuorvelClient local authority (ПК-1)";
  on.sComputerName = "ПК-1";
  on.iNotAfter = 1800000000;
  const auto with = [&](AuthorityTrust t) {
    HttpsSavingState s = on;
    s.trust = t;
    return s;
  };
  HttpsSavingState off, left, broken;
  left.bLeftInStore = true;
  broken.bOn = true;
  broken.sProblem = "no authority";
  const struct {
    HttpsSavingState state;
    const char* text;  // a part of the text (UTF-8)
    const char* kind;
    bool retry, download;
  } cases[] = {
      {off, "Режим выключен: HTTPS-сайты открываются без расшифровки", "", false, false},
      {left, "ещё среди доверенных корневых сертификатов Windows", "bad", true, false},
      {broken, "ничего не расшифровывается", "bad", false, false},
      {with(AuthorityTrust::kTrusted), "Windows ему доверяет", "good", false, true},
      {with(AuthorityTrust::kAsking), "ответьте «Да» в окне Windows", "", false, true},
      {with(AuthorityTrust::kNotTrusted), "Windows ему не доверяет", "bad", true, true},
      {with(AuthorityTrust::kNoStore), "Добавьте его сертификат в браузер", "", false, true},
  };
  Program_Options po;
  po.vsHttpsExclusions = {"sberbank.ru", "a<b"};
  po.sServiceCertFile = "C:\\svc\\\"x\".crt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto values = HttpsSavingPageValues(po, c.state);
    std::map<std::string, std::string> v;
    for (const auto& p : values) v[p.name] = p.value;
    EXPECT_NE(qv::Cp1251ToUtf8(v["idHttpsStateValue"]).find(c.text), std::string::npos)
        << qv::Cp1251ToUtf8(v["idHttpsStateValue"]);
    EXPECT_EQ(v["idHttpsStateKindValue"], c.kind);
    EXPECT_EQ(v["idHttpsRetryClassValue"], c.retry ? "" : "hidden");
    EXPECT_EQ(v["idHttpsDownloadClassValue"], c.download ? "" : "hidden");
    EXPECT_EQ(v["idHttpsSavingValue"], c.state.bOn ? "1" : "0");
    EXPECT_EQ(v["idHttpsExclusionsValue"], "sberbank.ru\na&lt;b\n");
    EXPECT_EQ(v["idServiceCertValue"], "C:\\svc\\&quot;x&quot;.crt");
  }
  const std::string text = qv::Cp1251ToUtf8(HttpsSavingStateText(with(AuthorityTrust::kTrusted)).first);
  EXPECT_NE(text.find("«QuorvelClient local authority (ПК-1)», создан для компьютера ПК-1, действует до "),
            std::string::npos)
      << text;
}

}  // namespace
