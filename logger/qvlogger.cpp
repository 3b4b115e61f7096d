// The logger program: appends every line it reads on its standard input to "qvlogger.log" in its own
// folder, at once, and ends when its input ends. At 16 MiB the file is rotated; the three newest
// rotated files are kept (qvlogger.log.1 is the newest). The file is readable by its owner only on
// POSIX, and on Windows opened so that it can be rotated while other processes hold it open.
//
//   qvlogger [--max-bytes N]
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

constexpr long long kDefaultMaxBytes = 16LL * 1024 * 1024;
constexpr int kKeptFiles = 3;
// The longest piece of a line kept in memory: a longer line is written in pieces of this size, so
// that input without line feeds costs no more memory than this.
constexpr std::size_t kLongestPiece = 64 * 1024;

// The last line feed among the first len bytes, or nullptr.
const char* LastLineFeed(const char* data, std::size_t len) {
  for (std::size_t i = len; i > 0; --i)
    if (data[i - 1] == '\n') return data + i - 1;
  return nullptr;
}

class LogFile {
 public:
  LogFile(std::string path, long long maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) { Open(); }
  ~LogFile() {
    if (f_) std::fclose(f_);
  }

  // Whole lines (each ending with its line feed); a file is rotated only between them.
  void AppendLines(const char* data, std::size_t len) {
    while (len > 0) {
      std::size_t take = len;
      if (size_ > 0 && size_ + static_cast<long long>(len) > maxBytes_) {
        // The lines that still fit, then a new file for the rest.
        const std::size_t room = size_ < maxBytes_ ? static_cast<std::size_t>(maxBytes_ - size_) : 0;
        const char* lastFitting = LastLineFeed(data, room);
        if (lastFitting) {
          take = static_cast<std::size_t>(lastFitting - data) + 1;
        } else if (Rotate()) {
          continue;
        } else {
          // Not rotated: one more line goes into the full file.
          const void* lf = std::memchr(data, '\n', len);
          take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : len;
        }
      } else if (size_ == 0 && static_cast<long long>(len) > maxBytes_) {
        // A fresh file takes at least one line, however long.
        const void* lf = std::memchr(data, '\n', len);
        const std::size_t first = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : len;
        const char* lastFitting = LastLineFeed(data, static_cast<std::size_t>(maxBytes_));
        take = lastFitting ? static_cast<std::size_t>(lastFitting - data) + 1 : first;
      }
      Write(data, take);
      data += take;
      len -= take;
    }
  }

  // A piece of a line too long to hold, or the last piece of the input: written as it is, in a new
  // file when the current one is full.
  void AppendPiece(const char* data, std::size_t len) {
    if (size_ > 0 && size_ + static_cast<long long>(len) > maxBytes_) Rotate();
    Write(data, len);
  }

  void Flush() {
    if (f_) std::fflush(f_);
  }

 private:
  void Write(const char* data, std::size_t len) {
    if (!f_) return;
    size_ += static_cast<long long>(std::fwrite(data, 1, len, f_));
  }

  void Open() {
    f_ = plat::OpenLogFile(path_);
    if (!f_) {
      std::fprintf(stderr, "qvlogger: cannot open %s\n", path_.c_str());
      return;
    }
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
    std::fseek(f_, 0, SEEK_END);
    size_ = std::ftell(f_);
    if (size_ < 0) size_ = 0;
  }

  // Moves the full log aside and starts a new one. The kept files move on only once the log itself
  // has been moved: when it cannot be (another process holds it open without sharing it so), they
  // all stay, the log grows on, and rotation is tried again after a further part of the limit.
  // True when a new file was started.
  bool Rotate() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    const std::string aside = path_ + ".rotating";
    const bool moved = plat::ReplaceFile(path_, aside);
    if (moved) {
      // The oldest is moved out of the way before it is deleted: on Windows a file that another
      // process holds open keeps its name until that process lets go, and the next file could not
      // take the name.
      const std::string oldest = path_ + "." + std::to_string(kKeptFiles);
      const std::string discarded = path_ + ".discarded" + std::to_string(plat::TickCountMs());
      std::remove((plat::ReplaceFile(oldest, discarded) ? discarded : oldest).c_str());
      for (int i = kKeptFiles - 1; i >= 1; --i)
        plat::ReplaceFile(path_ + "." + std::to_string(i), path_ + "." + std::to_string(i + 1));
      plat::ReplaceFile(aside, path_ + ".1");
    }
    Open();
    if (!moved) {
      std::fprintf(stderr, "qvlogger: cannot move %s aside; rotation is tried again later\n", path_.c_str());
      // Seen as that much further below the limit, so that the next try comes after a while.
      const long long grace = maxBytes_ / 8 > 0 ? maxBytes_ / 8 : 1;
      size_ = size_ > grace ? maxBytes_ - grace : 0;
      if (size_ < 0) size_ = 0;
    }
    return moved;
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
  // every line is in the file as soon as it has arrived; the whole lines of one read go in one
  // write. Only the start of a line whose end has not come yet is kept, and at most kLongestPiece
  // of it: a longer line is written in pieces. A last line without a line feed is written when the
  // input ends.
  static char buf[1 << 20];
  static char partial[kLongestPiece];
  std::size_t held = 0;
  int n;
  while ((n = plat::ReadInput(buf, sizeof buf)) > 0) {
    const char* data = buf;
    std::size_t len = static_cast<std::size_t>(n);
    const void* lf = std::memchr(data, '\n', len);
    if (held > 0) {
      // The held start of a line: completed by this read, or grown by all of it.
      const std::size_t upto = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : len;
      std::size_t at = 0;
      while (at < upto) {
        const std::size_t take = std::min(upto - at, sizeof partial - held);
        std::memcpy(partial + held, data + at, take);
        held += take;
        at += take;
        if (held == sizeof partial || (lf && at == upto)) {
          if (lf && at == upto) log.AppendLines(partial, held);
          else log.AppendPiece(partial, held);
          held = 0;
        }
      }
      data += upto;
      len -= upto;
      if (!lf) {
        log.Flush();
        continue;
      }
    }
    const char* last = LastLineFeed(data, len);
    const std::size_t whole = last ? static_cast<std::size_t>(last - data) + 1 : 0;
    if (whole > 0) log.AppendLines(data, whole);
    const char* rest = data + whole;
    std::size_t restLen = len - whole;
    for (; restLen > sizeof partial; rest += sizeof partial, restLen -= sizeof partial)
      log.AppendPiece(rest, sizeof partial);
    std::memcpy(partial, rest, restLen);
    held = restLen;
    log.Flush();
  }
  if (held > 0) log.AppendPiece(partial, held);
  log.Flush();
  return 0;
}
