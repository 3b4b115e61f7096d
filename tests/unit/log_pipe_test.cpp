// The way to the logger's pipe under contention: lines written by many threads at once arrive whole,
// all of them, each thread's in the order it wrote them, once the log has been flushed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/debug.h"

namespace {

// Lines of very different lengths, some longer than a pipe takes in one piece, a few longer than a
// thread's ring holds.
std::string Message(int t, int n) {
  const std::size_t len = n % 500 == 0 ? 40000 : n % 100 == 0 ? 6000 : n % 300;
  return "t" + std::to_string(t) + " n" + std::to_string(n) + " " + std::string(len, 'x');
}

TEST(LogPipe, ManyThreadsLinesArriveWholeCompleteAndInEachThreadsOrder) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qvdebug.SetSink(nullptr), nullptr);
  std::FILE* previous = qvdebug.fLogFile;
  qvdebug.fLogFile = f;
  constexpr int kThreads = 12, kLines = 2000;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) dbgmsg(Message(t, i));
    });
  go = true;
  for (auto& th : threads) th.join();
  qvdebug.Flush();
  qvdebug.fLogFile = previous;

  std::rewind(f);
  std::string text;
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  std::fclose(f);
  std::map<int, int> next;  // thread -> the number its next line must carry
  int total = 0;
  std::size_t at = 0, end;
  while ((end = text.find('\n', at)) != std::string::npos) {
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t sep = line.find(" : t");
    ASSERT_NE(sep, std::string::npos) << line.substr(0, 80);
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + sep + 3, "t%d n%d", &t, &n), 2) << line.substr(0, 80);
    ASSERT_EQ(line.substr(sep + 3), Message(t, n)) << "a line was cut or mixed";
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order";
    ++next[t];
    ++total;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
