// The diagnostic log: one-line trace messages from every thread, each line "<thread> time : message",
// written whole to the standard input of the logger program when that program lies in the working
// directory at start-up, and dropped otherwise.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Where finished lines go. The default sink is the logger's pipe; tests install their own.
class qvLogSink {
 public:
  virtual ~qvLogSink() = default;
  // Receives one whole line, line feed included; may be called from many threads at once.
  virtual void WriteLine(const char* line, std::size_t len) = 0;
};

class qvdebug {
 public:
  constexpr qvdebug() = default;
  ~qvdebug();
  qvdebug(const qvdebug&) = delete;
  qvdebug& operator=(const qvdebug&) = delete;

  // Starts the logger program once per process (the first log call does it): "qvlogger" (with the
  // platform's program suffix) in the working directory, if that file can be read.
  void Start();

  // The one test hook: send lines to `sink` instead (nullptr: back to the logger pipe). Returns the
  // sink that was in place.
  qvLogSink* SetSink(qvLogSink* sink);

  // Lines reach the pipe a moment after they are written, from a writer thread of the log's own.
  // Flush waits (a few seconds at most) until every line written so far is in the pipe: before the
  // process ends without running its destructors, and in tests that read the pipe.
  void Flush();

  // From now on every line goes straight to the pipe, one system call each: the crash handler may
  // have interrupted the very thread that was writing, which would never finish its turn.
  void CrashMode();

  std::FILE* fLogFile = nullptr;  // write end of the pipe to the logger, or null
};
extern class qvdebug qvdebug;

void dbgmsg(const std::string& s);
void dbgmsg(const char* s);
void dbgmsg(double d);
void dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Program failed. " and the text, then stop().
[[noreturn]] void failed(const char* s);
// "Program stoped. Exit", then ends the process with status 1 through the normal exit path.
[[noreturn]] void stop();
void DbgSaveDump();

// The current UTC time as "Tue, 04 Sep 2007 12:34:56".
std::string gettime();
