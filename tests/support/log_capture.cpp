#include "tests/support/log_capture.h"

#include <algorithm>
#include <cstdlib>

namespace qvtest {

LogCapture::LogCapture() { previous_ = qvdebug.SetSink(this); }
LogCapture::~LogCapture() { qvdebug.SetSink(previous_); }

void LogCapture::WriteLine(const char* line, std::size_t len) {
  LogLine l;
  l.raw.assign(line, len);
  l.thread = 0;
  if (len > 1 && line[0] == '<') l.thread = static_cast<std::uint32_t>(std::strtoul(line + 1, nullptr, 10));
  const std::size_t sep = l.raw.find(" : ");
  if (sep != std::string::npos) {
    l.message = l.raw.substr(sep + 3);
    if (!l.message.empty() && l.message.back() == '\n') l.message.pop_back();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(l));
  }
  changed_.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::MessagesOf(std::uint32_t thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.thread == thread) out.push_back(l.message);
  return out;
}

bool LogCapture::Contains(const std::string& message) const { return Count(message) > 0; }

std::size_t LogCapture::Count(const std::string& message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const LogLine& l) { return l.message == message; }));
}

bool LogCapture::WaitFor(const std::string& message, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<std::string>& msgs) {
        return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
      },
      timeout);
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    std::vector<std::string> msgs;
    msgs.reserve(lines_.size());
    for (const auto& l : lines_) msgs.push_back(l.message);
    if (done(msgs)) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      msgs.clear();
      for (const auto& l : lines_) msgs.push_back(l.message);
      return done(msgs);
    }
  }
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  std::size_t j = 0;
  for (const auto& m : messages) {
    if (j < expected.size() && m == expected[j]) ++j;
  }
  return j == expected.size();
}

}  // namespace qvtest
