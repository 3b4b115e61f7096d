// The logger program: appends what it reads to qvlogger.log in its own folder at once, rotates at
// its size limit keeping the three newest files, ends when its input ends; and the client starts it
// only when it lies in the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ReadFile;

fs::path Program(const char* name) { return fs::path(QV_TEST_BIN_DIR) / (std::string(name) + plat::kExeSuffix); }

fs::path CopyLogger(const qvtest::TempDir& dir) {
  const fs::path to = dir.path() / Program("qvlogger").filename();
  fs::copy_file(Program("qvlogger"), to);
  return to;
}

TEST(Logger, AppendsEachLineAtOnceAndEndsAtEndOfInput) {
  qvtest::TempDir dir;
  const fs::path logger = CopyLogger(dir);
  qvtest::WriteFile(dir.path() / "qvlogger.log", "earlier\n");
  std::FILE* in = plat::SpawnWithInputPipe(logger.string());
  ASSERT_NE(in, nullptr);
  std::fputs("first line\n", in);
  std::fflush(in);
  // The line reaches the file while the logger still runs.
  std::string text;
  for (int i = 0; i < 200 && text.find("first line\n") == std::string::npos; ++i) {
    plat::SleepMs(10);
    text = ReadFile(dir.path() / "qvlogger.log");
  }
  EXPECT_EQ(text, "earlier\nfirst line\n");
  const std::string longLine(200000, 'L');
  std::fputs((longLine + "\nno line feed at the end").c_str(), in);
  EXPECT_EQ(plat::ClosePipeAndWait(in), 0);
  EXPECT_EQ(ReadFile(dir.path() / "qvlogger.log"),
            "earlier\nfirst line\n" + longLine + "\nno line feed at the end");
}

TEST(Logger, RotatesAtItsLimitKeepingTheThreeNewest) {
  qvtest::TempDir dir;
  const fs::path logger = CopyLogger(dir);
  std::FILE* in = plat::SpawnWithInputPipe(logger.string(), {"--max-bytes", "100"});
  ASSERT_NE(in, nullptr);
  // Ten lines of 40 bytes: two fit in a file, so the lines fall into five files of which four
  // are kept (the current one and three rotated).
  for (int i = 0; i < 10; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(39, '.');
    std::fputs((line + "\n").c_str(), in);
  }
  ASSERT_EQ(plat::ClosePipeAndWait(in), 0);
  auto firstLineNo = [&](const char* name) {
    const std::string t = ReadFile(dir.path() / name);
    return t.size() == 80 ? t[5] - '0' : -1;
  };
  EXPECT_EQ(firstLineNo("qvlogger.log"), 8);
  EXPECT_EQ(firstLineNo("qvlogger.log.1"), 6);
  EXPECT_EQ(firstLineNo("qvlogger.log.2"), 4);
  EXPECT_EQ(firstLineNo("qvlogger.log.3"), 2);
  EXPECT_FALSE(fs::exists(dir.path() / "qvlogger.log.4"));
}

// The client on a port that is already taken ends at once; whether it leaves a log depends only on
// the logger lying beside it in the working directory.
TEST(Logger, ClientStartsTheLoggerOnlyWhenItLiesInTheWorkingDirectory) {
  if (std::string(plat::kExeSuffix) == ".exe")
    GTEST_SKIP() << "the start-up box waits for a click on Windows; platform/win32/tests closes it";
  const plat::Socket taken = plat::TcpSocket();
  ASSERT_TRUE(plat::Bind(taken, 0, 0));
  ASSERT_TRUE(plat::Listen(taken, 1));
  std::uint16_t port = 0;
  ASSERT_TRUE(plat::LocalPort(taken, &port));
  for (const bool withLogger : {true, false}) {
    qvtest::TempDir dir;
    const fs::path client = dir.path() / Program("QuorvelClient").filename();
    fs::copy_file(Program("QuorvelClient"), client);
    if (withLogger) CopyLogger(dir);
    qvtest::WriteFile(dir.path() / "QuorvelClient.ini",
                      "Port:" + std::to_string(port) + "\r\nSettingsPort:" + std::to_string(port) + "\r\n");
    qvtest::ScopedCwd cwd(dir.path());
    EXPECT_EQ(plat::RunAndWait(client.string(), {}), 0);
    const std::string log = ReadFile(dir.path() / "qvlogger.log");
    if (withLogger) {
      EXPECT_NE(log.find(" : Error: bind failed\n"), std::string::npos) << log;
      EXPECT_NE(log.find(" : init failed. exit\n"), std::string::npos);
      EXPECT_NE(log.find(" : RET int main()\n"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "qvlogger.log"));
    }
  }
  plat::Close(taken);
}

}  // namespace
