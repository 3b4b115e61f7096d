// Captures the diagnostic log for a test: while a LogCapture lives, every line goes to it instead
// of the logger pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/debug.h"

namespace qvtest {

struct LogLine {
  std::string raw;        // the whole line as written, line feed included
  std::uint32_t thread;   // the number between "<" and ">"
  std::string message;    // what follows " : ", without the final line feed
};

class LogCapture : public qvLogSink {
 public:
  LogCapture();
  ~LogCapture() override;

  void WriteLine(const char* line, std::size_t len) override;

  std::vector<LogLine> Lines() const;
  // The messages in order, optionally only those of one thread.
  std::vector<std::string> Messages() const;
  std::vector<std::string> MessagesOf(std::uint32_t thread) const;
  bool Contains(const std::string& message) const;
  std::size_t Count(const std::string& message) const;
  // Waits until a line with this exact message has been written (true) or the time is up.
  bool WaitFor(const std::string& message, std::chrono::milliseconds timeout) const;
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
  qvLogSink* previous_;
};

// True when `expected` occurs in `messages` in this order (other messages may lie between).
bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected);

}  // namespace qvtest
