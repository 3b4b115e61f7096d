// The diagnostic log's line format, its dprintf cut, and whole lines from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/debug.h"
#include "platform/threads.h"
#include "tests/support/log_capture.h"

namespace {

TEST(Log, LineFormat) {
  qvtest::LogCapture log;
  dbgmsg("RET int main()");
  dbgmsg(std::string("sIp=10.0.0.5"));
  dbgmsg(0.5);
  dbgmsg(1234567.0);
  dbgmsg(static_cast<double>(4294967295u));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::regex format(R"(<(\d+)> (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d : (.*)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0].raw, m, format)) << lines[0].raw;
  EXPECT_EQ(std::stoul(m[1].str()), plat::CurrentThreadId());
  EXPECT_EQ(m[4].str(), "RET int main()");
  EXPECT_EQ(lines[1].message, "sIp=10.0.0.5");
  EXPECT_EQ(lines[2].message, "0.5");
  EXPECT_EQ(lines[3].message, "1.23457e+06");
  EXPECT_EQ(lines[4].message, "4.29497e+09");
}

TEST(Log, GettimeIsUtcInTheFixedFormat) {
  const std::string t = gettime();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d)"))) << t;
  std::tm tm{};
  ASSERT_TRUE(plat::UtcCalendar(plat::UtcNow(), &tm));
  EXPECT_NE(t.find(" " + std::to_string(tm.tm_year + 1900) + " "), std::string::npos);
}

TEST(Log, DprintfFormatsAndCutsAt999Characters) {
  qvtest::LogCapture log;
  dprintf("sending file %s in binary mode", "share/elefant256.jpg");
  const std::string longText(1500, 'z');
  dprintf("%s", longText.c_str());
  const auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "sending file share/elefant256.jpg in binary mode");
  EXPECT_EQ(msgs[1], std::string(999, 'z'));
}

TEST(Log, NullTextIsAnEmptyMessage) {
  qvtest::LogCapture log;
  dbgmsg(static_cast<const char*>(nullptr));
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0], "");
}

// The pipe path: lines from many threads arrive whole, each with its own thread number.
TEST(Log, ManyThreadsWriteWholeLinesToThePipe) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qvdebug.SetSink(nullptr), nullptr);
  std::FILE* previous = qvdebug.fLogFile;
  qvdebug.fLogFile = f;
  constexpr int kThreads = 8, kLines = 3000;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      const std::string payload = "thread " + std::to_string(t) + " " + std::string(200 + t * 50, 'a' + t);
      for (int i = 0; i < kLines; ++i) dbgmsg(payload);
    });
  go = true;
  for (auto& th : threads) th.join();
  qvdebug.Flush();
  qvdebug.fLogFile = previous;

  std::rewind(f);
  std::map<std::string, int> perPayload;
  std::map<std::string, std::uint32_t> threadOf;
  static char buf[4096];
  int total = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    const std::string s(buf);
    // "<tid> date : thread T aaaa\n", checked without a regex to keep the test quick.
    ASSERT_EQ(s[0], '<') << s.substr(0, 120);
    const std::size_t close = s.find("> ");
    const std::size_t sep = s.find(" : ");
    ASSERT_NE(close, std::string::npos);
    ASSERT_NE(sep, std::string::npos);
    ASSERT_EQ(s.back(), '\n');
    const std::string msg = s.substr(sep + 3, s.size() - sep - 4);
    ASSERT_EQ(msg.compare(0, 7, "thread "), 0) << msg.substr(0, 40);
    const int t = msg[7] - '0';
    ASSERT_EQ(msg, "thread " + std::to_string(t) + " " + std::string(200 + t * 50, 'a' + t));
    const auto tid = static_cast<std::uint32_t>(std::stoul(s.substr(1, close - 1)));
    auto [it, fresh] = threadOf.emplace(msg, tid);
    if (!fresh) {
      EXPECT_EQ(it->second, tid);
    }
    ++perPayload[msg];
    ++total;
  }
  std::fclose(f);
  EXPECT_EQ(total, kThreads * kLines);
  for (const auto& [msg, n] : perPayload) EXPECT_EQ(n, kLines);
}

}  // namespace
