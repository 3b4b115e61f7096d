// The real client program run as a user runs it: copied with the logger and share/ into a fresh
// folder of its own, with an options file that puts its ports where the test wants them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/testing.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// A TCP port that nothing used on any address a moment ago, so that a program may listen on all of
// them there (a port free on 127.0.0.1 alone may be a site's on 127.0.0.2). Only for a program that
// must bind it itself, and then ready to choose again: another program may take it meanwhile. A
// listener of the test's own binds port 0 and reads its port back.
std::uint16_t FreePort();
// n such ports, all different.
std::vector<std::uint16_t> FreePorts(int n);

// A port that refuses every connection for as long as the object lives: bound on every address and
// never listening, so that no other program can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  plat::Socket socket_;
  std::uint16_t port_ = 0;
};

class ClientProcess {
 public:
  // `extraOptions` are further "key:value" lines for the options file, CR LF separated.
  explicit ClientProcess(const std::string& extraOptions = "", const char* program = "QuorvelClient");
  ~ClientProcess();

  // Start runs the program as the last argument of this command line (which must exec it, so that
  // the pid stays the program's), such as DocsSite::Launcher().
  void SetLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Starts the program and waits until its proxy port accepts connections and its settings server
  // listens. A port of the test's choice that another program took meanwhile is chosen anew and the
  // program started again (not when the test named the proxy port in `extraOptions`).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the program to end by itself; false if it still runs after the timeout.
  bool WaitForExit(std::chrono::milliseconds timeout, int* status);
  // SIGTERM (POSIX), then waits for the end.
  bool Stop(std::chrono::milliseconds timeout, int* status);
  bool Running();

  int pid() const { return process_ ? plat::ProcessId(process_) : -1; }
  std::uint16_t port() const { return port_; }
  std::uint16_t settingsPort() const { return settingsPort_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path OptionsFile() const;
  std::string Log() const;  // qvlogger.log as it is now
  // Waits until qvlogger.log has a line whose message (after " : ") is exactly `message`.
  bool WaitForLog(const std::string& message, std::chrono::milliseconds timeout) const;

 private:
  void WriteOptions();
  bool Launch(std::chrono::milliseconds timeout);

  TempDir dir_;
  std::filesystem::path exe_;
  std::string extraOptions_;
  std::uint16_t port_;
  std::uint16_t settingsPort_;
  std::vector<std::string> launcher_;
  plat::Process* process_ = nullptr;
};

// The number of `key` in the text of an options file, or -1 when it has no such line.
double OptionValue(const std::string& optionsText, const std::string& key);

// Sends `request` to 127.0.0.1:port and returns everything that came back until the peer closed
// (or the timeout passed).
std::string Exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvtest
