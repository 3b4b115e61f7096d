// The logger program: appends every line it reads on its standard input to "qvlogger.log" in its own
// folder, at once, and ends when its input ends. At 16 MiB the file is rotated; the three newest
// rotated files are kept (qvlogger.log.1 is the newest).
//
//   qvlogger [--max-bytes N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

constexpr long long kDefaultMaxBytes = 16LL * 1024 * 1024;
constexpr int kKeptFiles = 3;

class LogFile {
 public:
  LogFile(std::string path, long long maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) { Open(); }
  ~LogFile() {
    if (f_) std::fclose(f_);
  }

  // One line (or the last piece of the input); a file is rotated only between lines.
  void Append(const char* data, std::size_t len) {
    if (size_ > 0 && size_ + static_cast<long long>(len) > maxBytes_) Rotate();
    if (!f_) return;
    size_ += static_cast<long long>(std::fwrite(data, 1, len, f_));
  }
  void Flush() {
    if (f_) std::fflush(f_);
  }

 private:
  void Open() {
    f_ = std::fopen(path_.c_str(), "ab");
    if (f_) std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
    if (!f_) {
      std::fprintf(stderr, "qvlogger: cannot open %s\n", path_.c_str());
      return;
    }
    std::fseek(f_, 0, SEEK_END);
    size_ = std::ftell(f_);
  }

  void Rotate() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    std::remove((path_ + "." + std::to_string(kKeptFiles)).c_str());
    for (int i = kKeptFiles - 1; i >= 1; --i)
      plat::ReplaceFile(path_ + "." + std::to_string(i), path_ + "." + std::to_string(i + 1));
    plat::ReplaceFile(path_, path_ + ".1");
    Open();
  }

  std::string path_;
  long long maxBytes_;
  std::FILE* f_ = nullptr;
  long long size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  plat::ProcessSetup();
  long long maxBytes = kDefaultMaxBytes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-bytes") == 0 && i + 1 < argc) {
      maxBytes = std::atoll(argv[++i]);
      if (maxBytes < 1) maxBytes = 1;
    } else {
      std::fprintf(stderr, "usage: qvlogger [--max-bytes N]\n");
      return 2;
    }
  }
  std::string dir = plat::OwnExecutablePath();
  const std::size_t cut = dir.rfind(plat::kPathSeparator);
  dir = cut == std::string::npos ? std::string(".") : dir.substr(0, cut);
  LogFile log(dir + plat::kPathSeparator + "qvlogger.log", maxBytes);

  // A read of the pipe yields what is there, and all of it is written before the next read, so
  // every line is in the file as soon as it has arrived; when the client writes faster than one
  // line at a time, the lines that wait are written together. A line is never split between two
  // files, and a last line without a line feed is written when the input ends.
  std::string pending;
  static char buf[65536];
  int n;
  while ((n = plat::ReadInput(buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      log.Append(pending.data() + start, end + 1 - start);
      start = end + 1;
    }
    log.Flush();
    pending.erase(0, start);
  }
  if (!pending.empty()) log.Append(pending.data(), pending.size());
  log.Flush();
  return 0;
}
