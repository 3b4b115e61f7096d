// The logger program: appends what it reads to qvlogger.log in its own folder at once, rotates at
// its size limit keeping the three newest files (also while another process holds the log, never
// losing them when it cannot), holds little of a line without an end, ends when its input ends; and
// the client starts it only when it lies in the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/threads.h"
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
  // The log holds what the browsing user did: a file made readable by all before is closed up.
  if (std::string(plat::kExeSuffix).empty()) {
    EXPECT_EQ(fs::status(dir.path() / "qvlogger.log").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }
}

// The resident memory of the running program file `exe` at its peak, in KiB, from the kernel's
// table; -1 where there is none.
long PeakResidentKiB(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) != exe) continue;
    const std::string status = ReadFile(entry.path() / "status");
    const std::size_t at = status.find("VmHWM:");
    if (at != std::string::npos) return std::atol(status.c_str() + at + 6);
  }
  return -1;
}

// Input without a line feed is written in pieces as it comes: the logger neither holds it nor reads
// it again, so 100 MB of it take little memory and little time.
TEST(Logger, AHundredMegabytesWithoutALineFeedAreWrittenInBoundedMemory) {
  qvtest::TempDir dir;
  const fs::path logger = fs::weakly_canonical(CopyLogger(dir));
  std::FILE* in = plat::SpawnWithInputPipe(logger.string(), {"--max-bytes", "200000000"});
  ASSERT_NE(in, nullptr);
  constexpr std::size_t kTotal = 100u * 1000 * 1000;
  const std::string block(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  long peak = -1;
  for (std::size_t sent = 0; sent < kTotal; sent += block.size()) {
    const std::size_t n = std::min(block.size(), kTotal - sent);
    ASSERT_EQ(std::fwrite(block.data(), 1, n, in), n);
  }
  std::fputs("\nend\n", in);
  std::fflush(in);
  // Before the end of the input, while the logger still runs.
  if (std::string(plat::kExeSuffix).empty()) peak = PeakResidentKiB(logger);
  ASSERT_EQ(plat::ClosePipeAndWait(in), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(fs::file_size(dir.path() / "qvlogger.log"), kTotal + 5);
  if (std::string(plat::kExeSuffix).empty()) {
    EXPECT_GT(peak, 0) << "the logger was not found";
    EXPECT_LT(peak, 40 * 1024) << "KiB at the peak";
  }
}

// A line fed in small writes across many reads arrives whole and once.
TEST(Logger, ALineThatComesInManyPiecesIsWrittenWhole) {
  qvtest::TempDir dir;
  const fs::path logger = CopyLogger(dir);
  std::FILE* in = plat::SpawnWithInputPipe(logger.string());
  ASSERT_NE(in, nullptr);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string piece = std::to_string(i) + std::string(997, 'p');
    expected += piece;
    std::fputs(piece.c_str(), in);
    std::fflush(in);
  }
  std::fputs("\nnext\n", in);
  ASSERT_EQ(plat::ClosePipeAndWait(in), 0);
  EXPECT_TRUE(ReadFile(dir.path() / "qvlogger.log") == expected + "\nnext\n");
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

// Ten lines of 40 bytes into a logger that rotates at 100; the first line number of each file.
std::vector<int> RotateTenLines(const qvtest::TempDir& dir, const fs::path& logger) {
  std::FILE* in = plat::SpawnWithInputPipe(logger.string(), {"--max-bytes", "100"});
  if (!in) return {};
  for (int i = 0; i < 10; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(39, '.');
    std::fputs((line + "\n").c_str(), in);
  }
  plat::ClosePipeAndWait(in);
  std::vector<int> first;
  for (const char* name : {"qvlogger.log", "qvlogger.log.1", "qvlogger.log.2", "qvlogger.log.3"}) {
    const std::string t = ReadFile(dir.path() / name);
    const std::size_t at = t.find("line ");
    first.push_back(at == std::string::npos ? -1 : t[at + 5] - '0');
  }
  return first;
}

// Another process that holds the log open (here a second logger, as when a crashed client's logger
// lived on) does not stop the rotation: the log is moved aside under it.
TEST(Logger, RotatesWhileASecondProcessHoldsTheLogOpen) {
  qvtest::TempDir dir;
  const fs::path logger = CopyLogger(dir);
  std::FILE* other = plat::SpawnWithInputPipe(logger.string());
  ASSERT_NE(other, nullptr);
  std::fputs("held\n", other);
  std::fflush(other);
  for (int i = 0; i < 200 && ReadFile(dir.path() / "qvlogger.log").empty(); ++i) plat::SleepMs(10);
  ASSERT_EQ(ReadFile(dir.path() / "qvlogger.log"), "held\n");
  EXPECT_EQ(RotateTenLines(dir, logger), (std::vector<int>{8, 6, 4, 2}));
  EXPECT_LE(fs::file_size(dir.path() / "qvlogger.log"), 100u);
  EXPECT_EQ(plat::ClosePipeAndWait(other), 0);
}

// When the log cannot be moved aside (here a folder stands in the way), the kept files stay as they
// are and the log grows on, instead of the kept files moving up one by one into nothing.
TEST(Logger, KeepsItsRotatedFilesWhenTheLogCannotBeMovedAside) {
  qvtest::TempDir dir;
  const fs::path logger = CopyLogger(dir);
  for (const char* kept : {"qvlogger.log.1", "qvlogger.log.2", "qvlogger.log.3"})
    qvtest::WriteFile(dir.path() / kept, std::string(kept) + "\n");
  fs::create_directories(dir.path() / "qvlogger.log.rotating" / "in the way");
  EXPECT_EQ(RotateTenLines(dir, logger), (std::vector<int>{0, -1, -1, -1}));
  for (const char* kept : {"qvlogger.log.1", "qvlogger.log.2", "qvlogger.log.3"})
    EXPECT_EQ(ReadFile(dir.path() / kept), std::string(kept) + "\n");
  EXPECT_EQ(fs::file_size(dir.path() / "qvlogger.log"), 400u);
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
    EXPECT_EQ(plat::RunAndWait(client.string(), {}), 1);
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
