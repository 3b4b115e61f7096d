// Loading and saving the options file: every loading rule, the canonical rewrite, exact numbers, the
// sealed proxy password, and saves that fail without touching the old file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/qvString.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ReadFile;
using qvtest::WriteFile;

class OptionsFile : public ::testing::Test {
 protected:
  fs::path File() const { return dir_.path() / kOptionsFileName; }
  void Load(const std::string& text) {
    WriteFile(File(), text);
    LoadProgramOptions(ctx);
  }

  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  ClientContext ctx;
};

std::vector<std::string> Lines(const std::string& text) { return StrExplode(text, "\r\n", true); }

TEST_F(OptionsFile, NoFileGivesDefaultsAndWritesTwentyThreeLines) {
  const double before = static_cast<double>(plat::UtcNow());
  LoadProgramOptions(ctx);
  const Program_Options& po = ctx.ProgramOptions;
  EXPECT_EQ(po.iPort, 4321);
  EXPECT_EQ(po.iSettingsPort, 3344);
  EXPECT_EQ(po.dTrafficCost, 3);
  EXPECT_GE(po.dStatSince, before);
  EXPECT_LE(po.dStatSince, before + 5);
  EXPECT_EQ(po.iLogin, 0);
  EXPECT_TRUE(po.sPassword.empty());
  EXPECT_TRUE(po.vsBlockingContent.empty());

  const std::string stat = "StatSince:" + DblToExactStr(po.dStatSince);
  EXPECT_EQ(ReadFile(File()),
            "Login:0\r\nPassword:\r\nPort:4321\r\nSettingsPort:3344\r\nBlockingActiveX:0\r\n"
            "BlockingFlash:0\r\nBlockingBanners:0\r\nJpgLvl:0\r\nBlockingContent:\r\nBlockingUrls:\r\n"
            "AllowHosts:\r\nTrafficCost:3\r\nTotalTraffic:0\r\nCompressTraffic:0\r\nMoney:0\r\n" +
                stat + "\r\nProxyName:\r\nProxyPort:\r\nProxyLogin:\r\nProxyPassword:\r\nHttpsSaving:0\r\n" +
                "HttpsExclusions:" + StrJoin(kDefaultHttpsExclusions, ";", true) + "\r\nServiceCertificate:\r\n");
  EXPECT_FALSE(po.bHttpsSaving);
  EXPECT_NE(std::find(po.vsHttpsExclusions.begin(), po.vsHttpsExclusions.end(), "sberbank.ru"),
            po.vsHttpsExclusions.end());
}

TEST_F(OptionsFile, LoadingRules) {
  const struct {
    const char* file;
    std::function<void(const Program_Options&)> check;
  } cases[] = {
      {"Port:0\nTrafficCost:0\n", [](auto& po) { EXPECT_EQ(po.iPort, 4321); EXPECT_EQ(po.dTrafficCost, 3); }},
      {"Port:8080.9\n", [](auto& po) { EXPECT_EQ(po.iPort, 8080); }},
      {"login:5\n", [](auto& po) { EXPECT_EQ(po.iLogin, 0); }},
      {"ProxyName:my proxy\n", [](auto& po) { EXPECT_EQ(po.sProxyName, "my"); }},
      {"ProxyName:gate:8080\n", [](auto& po) { EXPECT_EQ(po.sProxyName, "gate"); }},
      {"BlockingContent:a;;b;\n", [](auto& po) { EXPECT_EQ(po.vsBlockingContent, (std::vector<std::string>{"a", "b"})); }},
      {"BlockingContent:\n", [](auto& po) { EXPECT_TRUE(po.vsBlockingContent.empty()); }},
      {"BlockingContent:x y;z\n", [](auto& po) { EXPECT_EQ(po.vsBlockingContent, (std::vector<std::string>{"x"})); }},
      {"BlockingActiveX:1\n", [](auto& po) { EXPECT_TRUE(po.bBlockActiveX); }},
      {"BlockingActiveX:2\nBlockingFlash:yes\nBlockingBanners:1x\n",
       [](auto& po) { EXPECT_FALSE(po.bBlockActiveX); EXPECT_FALSE(po.bBlockFlash); EXPECT_TRUE(po.bBlockBanners); }},
      {"Port:1000\nPort:2000\n", [](auto& po) { EXPECT_EQ(po.iPort, 2000); }},
      {"HttpsSaving:1\n", [](auto& po) { EXPECT_TRUE(po.bHttpsSaving); }},
      {"HttpsSaving:2\n", [](auto& po) { EXPECT_FALSE(po.bHttpsSaving); }},
      // A list the user emptied stays empty; only a file without the key gets the default one.
      {"HttpsExclusions:\n", [](auto& po) { EXPECT_TRUE(po.vsHttpsExclusions.empty()); }},
      {"HttpsExclusions:a.example;;*.b.example;\n",
       [](auto& po) { EXPECT_EQ(po.vsHttpsExclusions, (std::vector<std::string>{"a.example", "*.b.example"})); }},
      {"Port:1\n", [](auto& po) { EXPECT_EQ(po.vsHttpsExclusions, kDefaultHttpsExclusions); }},
      {"ServiceCertificate:C%3A\\svc%20dir\\service.crt\n",
       [](auto& po) { EXPECT_EQ(po.sServiceCertFile, "C:\\svc dir\\service.crt"); }},
      // Numbers are read in double precision: an account number above 2^24 survives.
      {"Login:16777217\n", [](auto& po) { EXPECT_EQ(po.iLogin, 16777217); }},
      // Files written in the old six-digit form still load.
      {"TotalTraffic:1.23457e+08\nStatSince:1.19012e+09\n",
       [](auto& po) { EXPECT_EQ(po.dTotalTraffic, 123457000); EXPECT_EQ(po.dStatSince, 1190120000); }},
      {"JpgLvl:7\nSettingsPort:0\n", [](auto& po) { EXPECT_EQ(po.iJpegLvl, 7); EXPECT_EQ(po.iSettingsPort, 3344); }},
      {"Login:99999999999\n", [](auto& po) { EXPECT_EQ(po.iLogin, 2147483647); }},
      {"Password:0123456789abcdef0123456789abcdef\n",
       [](auto& po) { EXPECT_EQ(po.sPassword, "0123456789abcdef0123456789abcdef"); }},
      {"ProxyPort:81.7\tProxyLogin:bob\r\n", [](auto& po) { EXPECT_EQ(po.sProxyPort, "81.7"); EXPECT_EQ(po.sProxyLogin, "bob"); }},
      {"Money:-2\nCompressTraffic:41000000\n", [](auto& po) { EXPECT_EQ(po.dMoney, -2); EXPECT_EQ(po.dCompressTraffic, 41000000); }},
      {"AllowHosts:192.168.0.5;10.*;\n",
       [](auto& po) { EXPECT_EQ(po.vsAllowHosts, (std::vector<std::string>{"192.168.0.5", "10.*"})); }},
      {"Junk\n:5\nPort:\n", [](auto& po) { EXPECT_EQ(po.iPort, 4321); }},
  };
  for (const auto& c : cases) {
    ctx.ProgramOptions = Program_Options{};
    Load(c.file);
    SCOPED_TRACE(c.file);
    c.check(ctx.ProgramOptions);
  }
}

TEST_F(OptionsFile, RewritesCanonicallyWhenTheFileEndsWithWhiteSpace) {
  Load("Zebra:1\r\nPort:1000\r\nPort:2000\r\nlogin:5\r\n");
  const auto lines = Lines(ReadFile(File()));
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[2], "Port:2000");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Port:2000"), 1);
  for (const auto& l : lines) EXPECT_EQ(l.find("Zebra"), std::string::npos);
}

// A file of the version before HTTPS saving: twenty lines, which come back with the three new ones.
TEST_F(OptionsFile, AnOlderFileGetsTheHttpsSavingDefaultsAndIsRewrittenWithThem) {
  const std::string old =
      "Login:1234\r\nPassword:\r\nPort:4321\r\nSettingsPort:3344\r\nBlockingActiveX:0\r\nBlockingFlash:1\r\n"
      "BlockingBanners:1\r\nJpgLvl:0\r\nBlockingContent:casino;\r\nBlockingUrls:\r\nAllowHosts:\r\n"
      "TrafficCost:3\r\nTotalTraffic:100\r\nCompressTraffic:40\r\nMoney:150\r\nStatSince:1190123456\r\n"
      "ProxyName:\r\nProxyPort:\r\nProxyLogin:\r\nProxyPassword:\r\n";
  Load(old);
  EXPECT_EQ(ctx.ProgramOptions.iLogin, 1234);
  EXPECT_FALSE(ctx.ProgramOptions.bHttpsSaving);
  EXPECT_EQ(ctx.ProgramOptions.vsHttpsExclusions, kDefaultHttpsExclusions);
  EXPECT_TRUE(ctx.ProgramOptions.sServiceCertFile.empty());
  EXPECT_EQ(ReadFile(File()), old + "HttpsSaving:0\r\nHttpsExclusions:" + StrJoin(kDefaultHttpsExclusions, ";", true) +
                                  "\r\nServiceCertificate:\r\n");
}

TEST_F(OptionsFile, TheHttpsSavingOptionsSurviveSavingAndLoading) {
  ctx.ProgramOptions.bHttpsSaving = true;
  ctx.ProgramOptions.vsHttpsExclusions = {"mybank.example", "*.pay.example", "10.0.0.1", "a;b%c"};
  ctx.ProgramOptions.sServiceCertFile = "C:\\Program Files\\Quorvel\\service.crt";
  ASSERT_TRUE(SaveProgramOptions(ctx));
  const auto lines = Lines(ReadFile(File()));
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[20], "HttpsSaving:1");
  EXPECT_EQ(lines[21], "HttpsExclusions:mybank.example;*.pay.example;10.0.0.1;a%3Bb%25c;");
  EXPECT_EQ(lines[22], "ServiceCertificate:C%3A\\Program%20Files\\Quorvel\\service.crt");
  const Program_Options saved = ctx.ProgramOptions;
  ctx.ProgramOptions = Program_Options{};
  LoadProgramOptions(ctx);
  EXPECT_TRUE(ctx.ProgramOptions.bHttpsSaving);
  EXPECT_EQ(ctx.ProgramOptions.vsHttpsExclusions, saved.vsHttpsExclusions);
  EXPECT_EQ(ctx.ProgramOptions.sServiceCertFile, saved.sServiceCertFile);

  // Emptied by the user: it stays empty through a restart, instead of coming back as the defaults.
  ctx.ProgramOptions.vsHttpsExclusions.clear();
  ASSERT_TRUE(SaveProgramOptions(ctx));
  ctx.ProgramOptions = Program_Options{};
  LoadProgramOptions(ctx);
  EXPECT_TRUE(ctx.ProgramOptions.vsHttpsExclusions.empty());
}

TEST_F(OptionsFile, EmptyFileIsRewritten) {
  Load("");
  EXPECT_EQ(Lines(ReadFile(File())).size(), 23u);
  EXPECT_EQ(ctx.ProgramOptions.iPort, 4321);
}

TEST_F(OptionsFile, FileWithoutFinalLineBreakIsLoadedButNotRewritten) {
  const std::string text = "Port:5555\r\nJpgLvl:1";
  Load(text);
  EXPECT_EQ(ctx.ProgramOptions.iPort, 5555);
  EXPECT_EQ(ctx.ProgramOptions.iJpegLvl, 1);
  EXPECT_EQ(ReadFile(File()), text);
}

TEST_F(OptionsFile, NumbersSurviveSavingAndLoadingExactly) {
  ctx.ProgramOptions.iPort = 4321;
  ctx.ProgramOptions.iSettingsPort = 3344;
  ctx.ProgramOptions.dTrafficCost = 2.5;
  ctx.ProgramOptions.dTotalTraffic = 123456789;
  ctx.ProgramOptions.dCompressTraffic = 41000001.5;
  ctx.ProgramOptions.dMoney = -2;
  ctx.ProgramOptions.dStatSince = 1190123456;
  ctx.ProgramOptions.iLogin = 16777217;
  ASSERT_TRUE(SaveProgramOptions(ctx));
  const std::string text = ReadFile(File());
  EXPECT_NE(text.find("TotalTraffic:123456789\r\n"), std::string::npos);
  EXPECT_NE(text.find("StatSince:1190123456\r\n"), std::string::npos);
  EXPECT_NE(text.find("CompressTraffic:41000001.5\r\n"), std::string::npos);
  const Program_Options saved = ctx.ProgramOptions;
  ctx.ProgramOptions = Program_Options{};
  LoadProgramOptions(ctx);
  EXPECT_EQ(ctx.ProgramOptions.dTotalTraffic, saved.dTotalTraffic);
  EXPECT_EQ(ctx.ProgramOptions.dCompressTraffic, saved.dCompressTraffic);
  EXPECT_EQ(ctx.ProgramOptions.dStatSince, saved.dStatSince);
  EXPECT_EQ(ctx.ProgramOptions.dTrafficCost, 2.5);
  EXPECT_EQ(ctx.ProgramOptions.dMoney, -2);
  EXPECT_EQ(ctx.ProgramOptions.iLogin, 16777217);
}

TEST_F(OptionsFile, ListsAndFlagsAreWrittenInTheirForm) {
  ctx.ProgramOptions.vsBlockingContent = {"casino", "poker"};
  ctx.ProgramOptions.vsAllowHosts = {"192.168.0.5"};
  ctx.ProgramOptions.bBlockFlash = true;
  ASSERT_TRUE(SaveProgramOptions(ctx));
  const auto lines = Lines(ReadFile(File()));
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[5], "BlockingFlash:1");
  EXPECT_EQ(lines[8], "BlockingContent:casino;poker;");
  EXPECT_EQ(lines[9], "BlockingUrls:");
  EXPECT_EQ(lines[10], "AllowHosts:192.168.0.5;");
}

TEST_F(OptionsFile, ProxyPasswordIsStoredSealedAndReadBack) {
  // An older file with the password in clear is still read.
  Load("ProxyName:gate\r\nProxyPassword:s3cret\r\n");
  EXPECT_EQ(ctx.ProgramOptions.sProxyPassword, "s3cret");
  const std::string text = ReadFile(File());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "clear password in the file";
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 23u);
  const std::string& stored = lines[19];
  ASSERT_EQ(stored.rfind("ProxyPassword:qvsealed-", 0), 0u) << stored;
  EXPECT_EQ(stored.find_first_of(" \t", 0), std::string::npos);
  EXPECT_EQ(stored.find(':', 14), std::string::npos);  // one word, no colon in the value

  ctx.ProgramOptions = Program_Options{};
  qvtest::LogCapture log;
  LoadProgramOptions(ctx);
  EXPECT_EQ(ctx.ProgramOptions.sProxyPassword, "s3cret");
  for (const auto& m : log.Messages()) {
    EXPECT_EQ(m.find("s3cret"), std::string::npos);
    EXPECT_EQ(m.find("qvsealed-"), std::string::npos) << m;
  }
  EXPECT_TRUE(log.Contains("ProxyPassword"));
}

// A key file unreadable for a moment, a backup restored without its key: the sealed word cannot be
// opened, but it is not the program's to throw away.
TEST_F(OptionsFile, ASealedPasswordThatCannotBeOpenedSurvivesRestartsUntilANewOneIsEntered) {
  const std::string word = "qvsealed-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  for (int start = 0; start < 2; ++start) {
    ctx.ProgramOptions = Program_Options{};
    qvtest::LogCapture log;
    Load(start == 0 ? "ProxyName:gate\r\nProxyPassword:" + word + "\r\n" : ReadFile(File()));
    EXPECT_TRUE(ctx.ProgramOptions.sProxyPassword.empty());
    EXPECT_TRUE(log.Contains("ProxyPassword: the stored value cannot be opened by this user on this machine; it "
                             "is left empty in memory and kept in the file until a new password is entered"));
    for (const auto& m : log.Messages()) EXPECT_EQ(m.find("AAAAAAAA"), std::string::npos) << m;
    ASSERT_EQ(Lines(ReadFile(File())).size(), 23u);
    EXPECT_EQ(Lines(ReadFile(File()))[19], "ProxyPassword:" + word) << "start " << start;
  }
  // Other changes keep it too.
  ctx.ProgramOptions.iJpegLvl = 2;
  ASSERT_TRUE(SaveProgramOptions(ctx));
  EXPECT_EQ(Lines(ReadFile(File()))[19], "ProxyPassword:" + word);
  // A new password replaces it, and opens again at the next start.
  ctx.ProgramOptions.sProxyPassword = "n3w";
  ASSERT_TRUE(SaveProgramOptions(ctx));
  EXPECT_EQ(ReadFile(File()).find(word), std::string::npos);
  ctx.ProgramOptions = Program_Options{};
  LoadProgramOptions(ctx);
  EXPECT_EQ(ctx.ProgramOptions.sProxyPassword, "n3w");
}

TEST_F(OptionsFile, TextsAndListsWithAnyCharacterSurviveSavingAndLoading) {
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) printable += c;
  const std::string cyrillic = "\xce\xed\xeb\xe0\xe9\xed \xea\xe0\xe7\xe8\xed\xee";  // "Онлайн казино"
  ctx.ProgramOptions.vsBlockingContent = {printable, cyrillic, "&#20013;&#25991;", "a;b", "%41", " "};
  ctx.ProgramOptions.vsBlockingUrls = {"http://ads.example/b?a=1&b=2"};
  ctx.ProgramOptions.sProxyName = "my proxy:8080";
  ctx.ProgramOptions.sProxyLogin = printable;
  ctx.ProgramOptions.sProxyPort = "%";
  ctx.ProgramOptions.sProxyPassword = printable + cyrillic;
  ASSERT_TRUE(SaveProgramOptions(ctx));
  const std::string text = ReadFile(File());
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 23u) << text;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find_first_of(" \t"), std::string::npos) << l;
    EXPECT_EQ(l.find(':'), l.rfind(':')) << l;
  }
  const Program_Options saved = ctx.ProgramOptions;
  ctx.ProgramOptions = Program_Options{};
  LoadProgramOptions(ctx);
  EXPECT_EQ(ctx.ProgramOptions.vsBlockingContent, saved.vsBlockingContent);
  EXPECT_EQ(ctx.ProgramOptions.vsBlockingUrls, saved.vsBlockingUrls);
  EXPECT_EQ(ctx.ProgramOptions.sProxyName, saved.sProxyName);
  EXPECT_EQ(ctx.ProgramOptions.sProxyLogin, saved.sProxyLogin);
  EXPECT_EQ(ctx.ProgramOptions.sProxyPort, saved.sProxyPort);
  EXPECT_EQ(ctx.ProgramOptions.sProxyPassword, saved.sProxyPassword);
  // Files of older versions hold values without escapes; a "%" that escapes nothing stays.
  ctx.ProgramOptions = Program_Options{};
  Load("BlockingContent:online+casino;100%;\r\nProxyLogin:a%zz\r\n");
  EXPECT_EQ(ctx.ProgramOptions.vsBlockingContent, (std::vector<std::string>{"online+casino", "100%"}));
  EXPECT_EQ(ctx.ProgramOptions.sProxyLogin, "a%zz");
}

TEST_F(OptionsFile, APortNoSocketCanTakeFallsBackToTheDefault) {
  qvtest::LogCapture log;
  Load("Port:99999\r\nSettingsPort:-3\r\n");
  EXPECT_EQ(ctx.ProgramOptions.iPort, 4321);
  EXPECT_EQ(ctx.ProgramOptions.iSettingsPort, 3344);
  EXPECT_TRUE(log.Contains("Port: 99999 is not a port (1 to 65535); the default is used"));
  EXPECT_TRUE(log.Contains("SettingsPort: -3 is not a port (1 to 65535); the default is used"));
}

TEST_F(OptionsFile, IsWrittenOnlyWhenItsContentChanges) {
  ctx.ProgramOptions.iPort = 4321;
  ctx.ProgramOptions.sProxyName = "gate";
  ctx.ProgramOptions.sProxyPassword = "s3cret";  // sealed anew, it would differ at every save
  ASSERT_TRUE(SaveProgramOptions(ctx));
  const std::string text = ReadFile(File());
  // An older time on the file shows any rewrite, however fast it follows.
  const auto setBack = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(File(), setBack);
  const auto old = std::filesystem::last_write_time(File());  // as the file system keeps it
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(SaveProgramOptions(ctx));
  EXPECT_EQ(fs::last_write_time(File()), old) << "rewritten though nothing changed";
  EXPECT_EQ(ReadFile(File()), text);
  ctx.ProgramOptions.iJpegLvl = 1;
  ASSERT_TRUE(SaveProgramOptions(ctx));
  EXPECT_NE(fs::last_write_time(File()), old);
  EXPECT_NE(ReadFile(File()).find("\r\nJpgLvl:1\r\n"), std::string::npos);
  // A file that went away is written again.
  fs::remove(File());
  ASSERT_TRUE(SaveProgramOptions(ctx));
  EXPECT_TRUE(fs::exists(File()));
}

TEST_F(OptionsFile, ALeftoverTemporaryIsRemovedAtStart) {
  const fs::path tmp = dir_.path() / (std::string(kOptionsFileName) + ".tmp");
  WriteFile(tmp, "Login:1\r\nPass");
  WriteFile(File(), "Port:5555\r\n");
  qvtest::LogCapture log;
  LoadProgramOptions(ctx);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(log.Contains("the temporary file of an interrupted save of the options was removed"));
  EXPECT_EQ(ctx.ProgramOptions.iPort, 5555);
}

TEST_F(OptionsFile, OnlyItsOwnerCanReadTheFileAndItsTemporary) {
  if (plat::kPathSeparator == '\\') GTEST_SKIP() << "on Windows the file takes the rights of the user's own folder";
  const auto others = fs::perms::group_all | fs::perms::others_all;
  // Fresh, over a file that everyone could read, and over a temporary left by another save.
  WriteFile(File(), "Port:5555\r\n");
  fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  const fs::path tmp = dir_.path() / (std::string(kOptionsFileName) + ".tmp");
  LoadProgramOptions(ctx);
  EXPECT_EQ(fs::status(File()).permissions() & others, fs::perms::none) << "an older file is narrowed at start";
  WriteFile(tmp, "x");
  fs::permissions(tmp, fs::perms::all);
  ctx.ProgramOptions.iJpegLvl = 2;
  ASSERT_TRUE(SaveProgramOptions(ctx));
  EXPECT_EQ(fs::status(File()).permissions() & others, fs::perms::none);
  EXPECT_FALSE(fs::exists(tmp));
  fs::remove(File());
  ASSERT_TRUE(SaveProgramOptions(ctx));
  EXPECT_EQ(fs::status(File()).permissions() & others, fs::perms::none);
}

TEST_F(OptionsFile, PasswordValuesAreNotLogged) {
  qvtest::LogCapture log;
  Load("Password:0123456789abcdef0123456789abcdef\r\nPort:1\r\n");
  EXPECT_TRUE(log.Contains("Password"));
  EXPECT_TRUE(log.Contains("Port:1"));
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find("0123456789abcdef"), std::string::npos) << m;
  EXPECT_EQ(log.Messages().front(), "bool LoadProgramOptions()");
  EXPECT_EQ(log.Messages().back(), "RET bool LoadProgramOptions()");
}

// Whatever lies in the temporary's place is removed, never written through.
TEST_F(OptionsFile, ALinkInTheTemporarysPlaceIsNotFollowed) {
  const fs::path tmp = dir_.path() / (std::string(kOptionsFileName) + ".tmp");
  const fs::path victim = dir_.path() / "victim";
  WriteFile(victim, "keep me");
  std::error_code ec;
  fs::create_symlink(victim, tmp, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  ctx.ProgramOptions.iPort = 7777;
  EXPECT_TRUE(SaveProgramOptions(ctx));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_NE(ReadFile(File()).find("Port:7777\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << "temporary file left behind";
}

TEST_F(OptionsFile, SaveIntoAFolderThatCannotBeWrittenLeavesTheOldFile) {
  const std::string old = "Port:5555\r\nJpgLvl:1";
  WriteFile(File(), old);
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    std::FILE* probe = std::fopen("probe", "wb");
    if (probe) {
      std::fclose(probe);
      std::remove("probe");
      fs::permissions(dir_.path(), fs::perms::owner_all);
      GTEST_SKIP() << "this user can write into read-only folders (root)";
    }
  }
  ctx.ProgramOptions.iPort = 7777;
  EXPECT_FALSE(SaveProgramOptions(ctx));
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(ReadFile(File()), old);
}

TEST_F(OptionsFile, SaveLogsItsLinesOnBothPaths) {
  qvtest::LogCapture log;
  SaveProgramOptions(ctx);
  const auto msgs = log.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front(), "bool SaveProgramOptions()");
  EXPECT_EQ(msgs.back(), "RET bool SaveProgramOptions()");
}

TEST(OptionsRecord, GetNeverSeesAHalfWrittenRecord) {
  ClientContext ctx;
  Program_Options a, b;
  a.iPort = 1;
  a.sProxyName = std::string(1000, 'a');
  a.vsBlockingUrls = {"a"};
  b.iPort = 2;
  b.sProxyName = std::string(1000, 'b');
  b.vsBlockingUrls = {"b", "b"};
  SetProgramOptions(ctx, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) SetProgramOptions(ctx, i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const Program_Options po = GetProgramOptions(ctx);
    const char c = po.iPort == 1 ? 'a' : 'b';
    ASSERT_EQ(po.sProxyName, std::string(1000, c));
    ASSERT_EQ(po.vsBlockingUrls.size(), po.iPort == 1 ? 1u : 2u);
  }
  stop = true;
  writer.join();
}

}  // namespace
