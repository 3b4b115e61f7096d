#include "tests/support/client_process.h"

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "foundation/qvString.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/testing.h"

namespace qvtest {

namespace fs = std::filesystem;

namespace {
constexpr std::uint32_t kLoopback = 0x0100007Fu;

bool CanConnect(std::uint16_t port) {
  const plat::Socket s = plat::TcpSocket();
  const bool ok = plat::Connect(s, kLoopback, port);
  plat::Close(s);
  return ok;
}
}  // namespace

namespace {

// The first port the system gives outgoing connections (Linux's setting), or 0 when unknown.
std::uint16_t FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low && low <= 65535 ? static_cast<std::uint16_t>(low) : 0;
}

}  // namespace

std::vector<std::uint16_t> FreePorts(int n) {
  // Each held until all are chosen, so that none is given twice. Below the outgoing connections'
  // range where there is room: a port from that range, free a moment ago, may meanwhile become the
  // local end of one of the thousands of connections that tests running beside this one open, and
  // the program then cannot listen on it.
  std::vector<plat::Socket> held;
  std::vector<std::uint16_t> ports;
  const std::uint16_t firstEphemeral = FirstEphemeralPort();
  constexpr std::uint16_t kLowest = 10000;
  std::mt19937 pick(std::random_device{}());
  for (int i = 0; i < n; ++i) {
    const plat::Socket s = plat::TcpSocket();
    std::uint16_t port = 0;
    if (s != plat::kInvalidSocket && firstEphemeral > kLowest + 1000) {
      std::uniform_int_distribution<int> below(kLowest, firstEphemeral - 1);
      for (int tries = 0; tries < 100 && !port; ++tries) {
        const auto candidate = static_cast<std::uint16_t>(below(pick));
        if (plat::Bind(s, 0, candidate)) port = candidate;
      }
    }
    if (s != plat::kInvalidSocket && !port && plat::Bind(s, 0, 0)) plat::LocalPort(s, &port);
    held.push_back(s);
    ports.push_back(port);
  }
  for (const plat::Socket s : held)
    if (s != plat::kInvalidSocket) plat::Close(s);
  return ports;
}

std::uint16_t FreePort() { return FreePorts(1)[0]; }

ClosedPort::ClosedPort() : socket_(plat::TcpSocket()) {
  if (socket_ != plat::kInvalidSocket && plat::Bind(socket_, 0, 0)) plat::LocalPort(socket_, &port_);
}

ClosedPort::~ClosedPort() {
  if (socket_ != plat::kInvalidSocket) plat::Close(socket_);
}

ClientProcess::ClientProcess(const std::string& extraOptions, const char* program) : extraOptions_(extraOptions) {
  const std::vector<std::uint16_t> ports = FreePorts(2);
  port_ = ports[0];
  settingsPort_ = ports[1];
  const fs::path bin(QV_TEST_BIN_DIR);
  const std::string suffix = plat::kExeSuffix;
  exe_ = dir_.path() / ("QuorvelClient" + suffix);
  fs::copy_file(bin / (std::string(program) + suffix), exe_);
  fs::copy_file(bin / ("qvlogger" + suffix), dir_.path() / ("qvlogger" + suffix));
  if (fs::exists(bin / "share")) fs::copy(bin / "share", dir_.path() / "share", fs::copy_options::recursive);
  WriteOptions();
}

void ClientProcess::WriteOptions() {
  WriteFile(OptionsFile(), "Port:" + std::to_string(port_) + "\r\nSettingsPort:" + std::to_string(settingsPort_) +
                               "\r\n" + extraOptions_ + "\r\n");
}

ClientProcess::~ClientProcess() {
  if (process_) {
    int status;
    if (!Stop(std::chrono::seconds(5), &status)) plat::KillProcess(process_);
    plat::ReleaseProcess(process_);
  }
}

fs::path ClientProcess::OptionsFile() const { return dir_.path() / "QuorvelClient.ini"; }

bool ClientProcess::Start(std::chrono::milliseconds timeout) {
  const bool bOwnPorts = ("\n" + extraOptions_).find("\nPort:") == std::string::npos;
  for (int attempt = 1;; ++attempt) {
    if (Launch(timeout)) return true;
    // Between the choice of the ports and the start another program may have taken one of them.
    const std::string log = Log();
    const bool bTaken = log.find(" : Error: bind failed\n") != std::string::npos ||
                        log.find(" : SettingsMan::CreateSocket ==> QVC_ERR_COULDNOT_LISTEN_PORT\n") != std::string::npos;
    if (!bOwnPorts || !bTaken || attempt == 3) return false;
    if (process_) {
      int status;
      if (!Stop(std::chrono::seconds(5), &status)) plat::KillProcess(process_);
      plat::ReleaseProcess(process_);
      process_ = nullptr;
    }
    std::error_code ec;
    fs::remove(dir_.path() / "qvlogger.log", ec);
    const std::vector<std::uint16_t> ports = FreePorts(2);
    port_ = ports[0];
    settingsPort_ = ports[1];
    WriteOptions();
  }
}

bool ClientProcess::Launch(std::chrono::milliseconds timeout) {
  if (launcher_.empty()) {
    process_ = plat::StartProcess(exe_.string(), {}, dir_.str());
  } else {
    std::vector<std::string> args(launcher_.begin() + 1, launcher_.end());
    args.push_back(exe_.string());
    process_ = plat::StartProcess(launcher_.front(), args, dir_.str());
  }
  if (!process_) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool listening = false;
  while (std::chrono::steady_clock::now() < deadline) {
    listening = listening || CanConnect(port_);
    if (listening) {
      const std::string log = Log();
      if (log.find(" : SetMan: listening\n") != std::string::npos) return true;
      if (log.find(" : SettingsMan::CreateSocket ==> QVC_ERR_COULDNOT_LISTEN_PORT\n") != std::string::npos) return false;
    }
    int status;
    if (plat::WaitProcess(process_, 0, &status)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ClientProcess::WaitForExit(std::chrono::milliseconds timeout, int* status) {
  return process_ && plat::WaitProcess(process_, static_cast<std::uint32_t>(timeout.count()), status);
}

bool ClientProcess::Stop(std::chrono::milliseconds timeout, int* status) {
  if (!process_) return false;
  plat::StopProcess(process_);
  return WaitForExit(timeout, status);
}

bool ClientProcess::Running() {
  int status;
  return process_ && !plat::WaitProcess(process_, 0, &status);
}

std::string ClientProcess::Log() const { return ReadFile(dir_.path() / "qvlogger.log"); }

bool ClientProcess::WaitForLog(const std::string& message, std::chrono::milliseconds timeout) const {
  const std::string needle = " : " + message + "\n";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (Log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return Log().find(needle) != std::string::npos;
}

double OptionValue(const std::string& optionsText, const std::string& key) {
  const std::size_t p = optionsText.find("\r\n" + key + ":");
  return p == std::string::npos ? -1 : StrToDbl(optionsText.substr(p + key.size() + 3));
}

std::string Exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  const plat::Socket s = plat::TcpSocket();
  std::string answer;
  if (!plat::Connect(s, kLoopback, port)) {
    plat::Close(s);
    return answer;
  }
  plat::Send(s, request.data(), static_cast<int>(request.size()));
  // A watchdog thread cuts a connection that outlives the timeout, so the read below ends.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) plat::ShutdownBoth(s);
  });
  char buf[65536];
  int n;
  while ((n = plat::Recv(s, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  done = true;
  guard.join();
  plat::Close(s);
  return answer;
}

}  // namespace qvtest
