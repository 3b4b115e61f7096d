// The real program, copied with its logger into a fresh folder as a user installs it, driven by
// curl: browsing, a second instance on a taken port, a crash and its restart, and the stop signals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/client_process.h"
#include "tests/support/scripted_site.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kCurl[] = "/usr/bin/curl";
const char kKill[] = "/bin/kill";

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// curl through the proxy; the body it received, or "(curl failed)".
std::string Curl(std::uint16_t proxyPort, const std::string& url, const fs::path& work,
                 const std::vector<std::string>& extra = {}) {
  const fs::path out = work / "curl.out";
  fs::remove(out);
  std::vector<std::string> args = {"-s", "--max-time", "30", "-o", out.string(), "-x",
                                   "http://127.0.0.1:" + std::to_string(proxyPort)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  if (plat::RunAndWait(kCurl, args) != 0) return "(curl failed)";
  return qvtest::ReadFile(out);
}

bool Signal(int pid, const char* sig) { return plat::RunAndWait(kKill, {sig, std::to_string(pid)}) == 0; }

// Lines of the log file that hold exactly this message.
std::size_t CountInLog(const std::string& log, const std::string& message) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find(" : " + message + "\n", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The log of a program that has ended through its shutdown. The logger is a program of its own that
// outlives the client to take its last lines from the pipe, and may write them a moment after the
// client's end: the shutdown's last line tells that all of them are in the file.
std::string LogAfterShutdown(const qvtest::ClientProcess& client) {
  EXPECT_TRUE(client.WaitForLog("RET int ProgramDeinit()", 10s));
  return client.Log();
}

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCurl) || !fs::exists(kKill)) GTEST_SKIP() << "curl and kill are needed (apt-get install curl procps)";
  }
  qvtest::TempDir work;
  qvtest::ScriptedSite site;
};

TEST_F(RealProgram, BrowsingWithCurlDeliversPagesDownloadsAndPostsWhole) {
  const std::string page(1024, 'p');
  const std::string download = Bytes(1500000, 1);
  const std::string upload = Bytes(300000, 2);
  site.Page("/page.html", "text/html", page);
  site.Chunked("/file.bin",
               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1500000\r\n\r\n" +
                   download,
               65536, 1);
  site.Page("/upload", "text/plain", "stored");
  qvtest::WriteFile(work.path() / "upload.bin", upload);

  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  const std::string base = "http://" + site.hostPort();
  EXPECT_EQ(Curl(client.port(), base + "/page.html", work.path(), {"-H", "Cookie: sid=SEKRIT"}), page);
  EXPECT_TRUE(Curl(client.port(), base + "/file.bin", work.path()) == download);
  EXPECT_EQ(Curl(client.port(), base + "/upload", work.path(),
                 {"--data-binary", "@" + (work.path() / "upload.bin").string(), "-H",
                  "Content-Type: application/octet-stream"}),
            "stored");
  const std::string posted = site.Requests().back();
  EXPECT_TRUE(posted.substr(posted.find("\r\n\r\n") + 4) == upload);

  int status = -1;
  ASSERT_TRUE(client.Stop(10s, &status));
  EXPECT_EQ(status, 0);
  const std::string log = LogAfterShutdown(client);
  EXPECT_EQ(log.find("SEKRIT"), std::string::npos);
  for (const char* line : {"int main()", "carg=1", "void GetRouteTable(void)", "stop requested by the system",
                           "RET int ProgramDeinit()"})
    EXPECT_EQ(CountInLog(log, line), 1u) << line;
  EXPECT_NE(log.find(" : Quorvel Client started\n\n"), std::string::npos);
  EXPECT_EQ(CountInLog(log, "send from site to browser OK") >= 3, true);
  // Stopped by a signal, the program saved its options like any other shutdown.
  const std::string options = qvtest::ReadFile(client.OptionsFile());
  EXPECT_NE(options.find("Port:" + std::to_string(client.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(options.find("ProxyPassword:"), std::string::npos);
  EXPECT_FALSE(fs::exists(client.dir() / "route.dat"));
}

TEST_F(RealProgram, ASecondInstanceOnATakenPortLogsTheFailureAndEndsAtOnce) {
  site.Page("/", "text/plain", "first instance");
  qvtest::ClientProcess first;
  ASSERT_TRUE(first.Start());
  qvtest::ClientProcess second("Port:" + std::to_string(first.port()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.Start(10s));  // it never listens
  int status = -1;
  ASSERT_TRUE(second.WaitForExit(10s, &status));
  EXPECT_EQ(status, 1) << "a program that could not start reports a failure";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the message box does not wait
  const std::string log = second.Log();
  EXPECT_EQ(CountInLog(log, "Error: bind failed"), 1u) << log;
  EXPECT_EQ(CountInLog(log, "init failed. exit"), 1u);
  EXPECT_EQ(CountInLog(log, "RET int main()"), 1u);
  EXPECT_EQ(CountInLog(log, "carg=1"), 0u);  // nothing was started
  EXPECT_EQ(Curl(first.port(), "http://" + site.hostPort() + "/", work.path()), "first instance");
}

// The processes that run a program file of `dir`, from the kernel's table, with their command lines
// (arguments separated by zero bytes).
std::vector<std::pair<int, std::string>> ProcessesOf(const fs::path& dir, const char* program) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(dir / program, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) != want) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    found.emplace_back(std::stoi(name), text.str());
  }
  return found;
}

// True while the process exists (stopped or not).
bool Running(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Ends every instance a test started from its folder, so that a failing test leaves none behind (one
// would hold ctest's output pipe open until ctest gives up on it).
struct ReapInstances {
  fs::path dir;
  ~ReapInstances() {
    for (const auto& [pid, cmdline] : ProcessesOf(dir, "QuorvelClient")) Signal(pid, "-KILL");
  }
};

TEST_F(RealProgram, ACrashEndsTheProgramAndLeavesOneNewInstanceServingOnTheSamePort) {
  site.Page("/", "text/plain", "after the crash");
  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  const ReapInstances reaper{client.dir()};
  ASSERT_TRUE(Signal(client.pid(), "-SEGV"));
  // The crashed instance ends at once, without waiting for the one it started.
  int status = -1;
  ASSERT_TRUE(client.WaitForExit(10s, &status)) << client.Log();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(client.WaitForLog("carg=2", 10s)) << client.Log();  // started again with -s
  const auto instances = ProcessesOf(client.dir(), "QuorvelClient");
  ASSERT_EQ(instances.size(), 1u) << "one instance must run after the crash";
  EXPECT_NE(instances[0].second.find(std::string("\0-s\0", 4)), std::string::npos);
  EXPECT_EQ(Curl(client.port(), "http://" + site.hostPort() + "/", work.path()), "after the crash");
  // The crashed instance's logger saw its input end and ended too: one logger holds the log.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ProcessesOf(client.dir(), "qvlogger").size() > 1 && std::chrono::steady_clock::now() < deadline)
    plat::SleepMs(20);
  EXPECT_EQ(ProcessesOf(client.dir(), "qvlogger").size(), 1u);
  const std::string log = client.Log();
  EXPECT_LT(log.find(" : int sigtramp_segv(int sig)\n"), log.find(" : carg=2\n"));
  ASSERT_TRUE(Signal(instances[0].first, "-TERM"));
  ASSERT_TRUE(client.WaitForLog("stop requested by the system", 10s));
}

// A logger stopped by a signal, resumed when the test ends however it ends: a stopped process
// would hold on for ever.
struct StoppedLogger {
  int pid;
  explicit StoppedLogger(int loggerPid) : pid(loggerPid) { stopped = Signal(pid, "-STOP"); }
  ~StoppedLogger() { Resume(); }
  void Resume() {
    if (stopped) Signal(pid, "-CONT");
    stopped = false;
  }
  bool stopped = false;
};

// `count` requests for /p through the proxy from eight browsers at once, none begun after a minute:
// how many were answered whole, and the longest any of them took.
struct Served {
  int answered = 0;
  std::chrono::milliseconds slowest{0};
};
Served ServeMany(std::uint16_t proxyPort, const std::string& hostPort, int count, const std::string& body) {
  const std::string request = "GET http://" + hostPort + "/p HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  std::atomic<int> next{0}, answered{0};
  std::atomic<long long> slowestMs{0};
  std::vector<std::thread> browsers;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int t = 0; t < 8; ++t)
    browsers.emplace_back([&] {
      while (next++ < count && std::chrono::steady_clock::now() < deadline) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = qvtest::Exchange(proxyPort, request, 10s);
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        for (long long seen = slowestMs; ms > seen && !slowestMs.compare_exchange_weak(seen, ms);) {
        }
        if (answer.size() > body.size() && answer.compare(answer.size() - body.size(), body.size(), body) == 0)
          ++answered;
      }
    });
  for (auto& b : browsers) b.join();
  return {answered.load(), std::chrono::milliseconds(slowestMs.load())};
}

// The number in the log's line about lines it dropped, or -1 when there is none.
long long DroppedInLog(const std::string& log) {
  static const std::string kBefore = " : log: ", kAfter = " lines dropped while the logger did not read\n";
  for (std::size_t at = 0; (at = log.find(kBefore, at)) != std::string::npos; ++at) {
    const std::size_t digits = at + kBefore.size();
    const std::size_t end = log.find_first_not_of("0123456789", digits);
    if (end > digits && end != std::string::npos && log.compare(end, kAfter.size(), kAfter) == 0)
      return std::stoll(log.substr(digits, end - digits));
  }
  return -1;
}

TEST_F(RealProgram, ALoggerThatStopsReadingHoldsNoRequestAndHearsWhatItMissed) {
  const std::string body(2000, 'p');
  site.Page("/p", "text/plain", body);
  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("carg=1", 10s));
  const auto loggers = ProcessesOf(client.dir(), "qvlogger");
  ASSERT_EQ(loggers.size(), 1u);
  StoppedLogger logger(loggers[0].first);
  ASSERT_TRUE(logger.stopped);

  // Far more lines than the pipe and the rings hold.
  const auto start = std::chrono::steady_clock::now();
  const Served served = ServeMany(client.port(), site.hostPort(), 1000, body);
  EXPECT_EQ(served.answered, 1000);
  EXPECT_LT(served.slowest, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(Running(logger.pid)) << "the logger must still be stopped, not gone";

  logger.Resume();
  long long dropped = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((dropped = DroppedInLog(client.Log())) < 0 && std::chrono::steady_clock::now() < deadline)
    plat::SleepMs(50);
  EXPECT_GT(dropped, 0) << "no line tells of the lines dropped";
  // The log goes on whole after it.
  EXPECT_EQ(ServeMany(client.port(), site.hostPort(), 1, body).answered, 1);
  int status = -1;
  ASSERT_TRUE(client.Stop(10s, &status));
  EXPECT_EQ(status, 0);
  const std::string log = LogAfterShutdown(client);
  EXPECT_LT(log.find(" lines dropped while the logger did not read\n"), log.rfind(" : RET int ProgramDeinit()\n"));
}

// The crash handler's lines cannot wait for a logger that does not read: the crashed instance ends
// within seconds and its successor serves.
TEST_F(RealProgram, ACrashWhileTheLoggerDoesNotReadEndsTheProgramInBoundedTime) {
  const std::string body(2000, 'p');
  site.Page("/p", "text/plain", body);
  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  const ReapInstances reaper{client.dir()};
  ASSERT_TRUE(client.WaitForLog("carg=1", 10s));
  const auto loggers = ProcessesOf(client.dir(), "qvlogger");
  ASSERT_EQ(loggers.size(), 1u);
  StoppedLogger logger(loggers[0].first);
  ASSERT_TRUE(logger.stopped);
  EXPECT_EQ(ServeMany(client.port(), site.hostPort(), 300, body).answered, 300);

  const auto crashed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Signal(client.pid(), "-SEGV"));
  int status = -1;
  ASSERT_TRUE(client.WaitForExit(20s, &status));
  EXPECT_LT(std::chrono::steady_clock::now() - crashed, 5s);
  ASSERT_TRUE(client.WaitForLog("carg=2", 10s));
  EXPECT_EQ(ServeMany(client.port(), site.hostPort(), 1, body).answered, 1);
}

TEST_F(RealProgram, CtrlCStopsTheProgramLikeTheExitCommand) {
  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(Signal(client.pid(), "-INT"));
  int status = -1;
  ASSERT_TRUE(client.WaitForExit(10s, &status));
  EXPECT_EQ(status, 0);
  const std::string log = LogAfterShutdown(client);
  const std::size_t stop = log.find(" : stop requested by the system\n");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_NE(log.find(" : bool SaveProgramOptions()\n", stop), std::string::npos);
}

}  // namespace
