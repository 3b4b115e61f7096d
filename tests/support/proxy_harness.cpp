#include "tests/support/proxy_harness.h"

#include <filesystem>
#include <stdexcept>

#include "core/accept.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/client_process.h"
#include "tests/support/scripted_site.h"
#include "tests/support/static_site.h"

namespace qvtest {

namespace {
constexpr std::uint32_t kLoopback = 0x0100007Fu;
}

InProcessProxy::InProcessProxy() {
  plat::NetStartup();
  Program_Options po;
  po.iSettingsPort = 3344;
  po.dTrafficCost = 3;
  const plat::Socket s = plat::TcpSocket();
  if (s == plat::kInvalidSocket || !plat::Bind(s, kLoopback, 0) || !plat::Listen(s, 256) ||
      !plat::LocalPort(s, &port_))
    throw std::runtime_error("the proxy under test cannot listen");
  po.iPort = port_;
  ctx.ProgramOptions = po;
  ctx.lsocket = s;
  ctx.bServerEnabled = true;
  loop_ = std::thread([this] {
    while (ctx.bServerEnabled) waitConnection(ctx);
  });
}

InProcessProxy::~InProcessProxy() {
  ctx.bServerEnabled = false;
  const plat::Socket s = ctx.lsocket.exchange(plat::kNoSocket);
  plat::CloseWaking(s);
  loop_.join();
  WaitIdle();
  // A request thread writes its last three log lines after lowering the count.
  plat::SleepMs(50);
}

bool InProcessProxy::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool empty;
    {
      qvLock lock(ctx.mtxSocketSet);
      empty = ctx.setClientSockets.empty();
    }
    if (empty && ctx.iAmountThread == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    plat::SleepMs(5);
  }
}

void ShortenTimeouts(ClientContext& ctx, std::uint32_t connectMs, std::uint32_t requestMs, std::uint32_t answerMs,
                     std::uint32_t tunnelIdleMs) {
  ctx.qvTimeouts.iConnectMs = connectMs;
  ctx.qvTimeouts.iRequestMs = requestMs;
  ctx.qvTimeouts.iAnswerMs = answerMs;
  ctx.qvTimeouts.iTunnelIdleMs = tunnelIdleMs;
}

plat::Socket ConnectFrom(const std::string& sourceIp, std::uint16_t port, std::uint32_t timeoutMs) {
  const plat::Socket s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) return s;
  if (!plat::Bind(s, Ip(sourceIp), 0) || !plat::Connect(s, kLoopback, port)) {
    plat::Close(s);
    return plat::kInvalidSocket;
  }
  plat::SetRecvLimit(s, plat::Deadline::EachWait(timeoutMs));
  plat::SetSendLimit(s, plat::Deadline::EachWait(timeoutMs));
  return s;
}

std::string Fetch(std::uint16_t proxyPort, const std::string& request, const std::string& sourceIp,
                  std::uint32_t timeoutMs) {
  const plat::Socket s = ConnectFrom(sourceIp, proxyPort, timeoutMs);
  if (s == plat::kInvalidSocket) return "(no connection)";
  SendAll(s, request);
  std::string answer = RecvUntilClosed(s);
  plat::Close(s);
  return answer;
}

std::string ProxyGet(const std::string& hostPort, const std::string& path, const std::string& extraFields) {
  return "GET http://" + hostPort + path + " HTTP/1.1\r\nHost: " + hostPort +
         "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n" +
         extraFields + "\r\n";
}

std::string Tinyproxy::Program() {
  // Debian's tinyproxy is a Linux program, which a Windows test program cannot start.
  if (std::string(plat::kExeSuffix) == ".exe") return std::string();
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
    if (std::filesystem::exists(p)) return p;
  return std::string();
}

Tinyproxy::Tinyproxy(const std::string& login, const std::string& password)
    : login_(login), password_(password), port_(FreePort()) {}

Tinyproxy::~Tinyproxy() {
  if (!process_) return;
  plat::StopProcess(process_);
  int status;
  if (!plat::WaitProcess(process_, 5000, &status)) {
    plat::KillProcess(process_);
    plat::WaitProcess(process_, 5000, &status);
  }
  plat::ReleaseProcess(process_);
}

bool Tinyproxy::Start() {
  const std::string program = Program();
  if (program.empty()) return false;
  // Tinyproxy binds the port itself: one that another program took after it was chosen ends it,
  // and then another is chosen.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      plat::ReleaseProcess(process_);
      process_ = nullptr;
      port_ = FreePort();
    }
    const auto conf = dir_.path() / "tinyproxy.conf";
    WriteFile(conf, "Port " + std::to_string(port_) +
                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 300\nAllow 127.0.0.1\nBasicAuth " + login_ +
                        " " + password_ + "\nLogFile \"" + (dir_.path() / "tinyproxy.log").string() +
                        "\"\nLogLevel Info\n");
    process_ = plat::StartProcess(program, {"-d", "-c", conf.string()}, dir_.str());
    if (!process_) return false;
    if (WaitAccepting(process_, kLoopback, port_)) return true;
    int status;
    if (!plat::WaitProcess(process_, 0, &status)) return false;  // runs, yet never answered
  }
  return false;
}

std::string Tinyproxy::Log() const { return ReadFile(dir_.path() / "tinyproxy.log"); }

RecordingProxy::RecordingProxy(std::string connectAnswer, std::string siteAnswer)
    : connectAnswer_(std::move(connectAnswer)),
      siteAnswer_(std::move(siteAnswer)),
      server_("127.0.0.1", 16, [this](plat::Socket s) { Serve(s); }) {}

RecordingProxy::~RecordingProxy() {
  server_.StopAccepting();
  server_.WaitUntilIdle();
}

void RecordingProxy::Serve(plat::Socket s) {
  plat::SetRecvLimit(s, plat::Deadline::EachWait(20000));
  plat::SetSendLimit(s, plat::Deadline::EachWait(20000));
  std::string connect;
  char c;
  while (connect.find("\r\n\r\n") == std::string::npos && plat::Recv(s, &c, 1) == 1) connect += c;
  SendAll(s, connectAnswer_);
  const std::string request = ReadHttpRequest(s);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connect_ = connect;
    tunnelled_ = request;
  }
  SendAll(s, siteAnswer_);
  plat::ShutdownBoth(s);
  plat::Close(s);
}

std::string RecordingProxy::ConnectRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connect_;
}

std::string RecordingProxy::TunnelledRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnelled_;
}

}  // namespace qvtest
