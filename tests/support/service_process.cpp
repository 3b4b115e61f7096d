#include "tests/support/service_process.h"

#include <brotli/decode.h>
#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "foundation/md5.h"
#include "protocol/hash.h"
#include "tests/support/static_site.h"

#ifndef QV_TEST_BIN_DIR
#define QV_TEST_BIN_DIR "."
#endif

namespace qvtest {

namespace {

std::string ServiceBinary() { return std::string(QV_TEST_BIN_DIR) + "/quorvel-service"; }

std::uint16_t FreeLoopbackPort() {
  const plat::Socket s = plat::TcpSocket();
  std::uint16_t port = 0;
  if (s == plat::kInvalidSocket || !plat::Bind(s, Ip("127.0.0.1"), 0) || !plat::LocalPort(s, &port))
    throw std::runtime_error("no free port");
  plat::Close(s);
  return port;
}

}  // namespace

plat::Socket ConnectToService(std::uint16_t servicePort, std::uint32_t sourceIp) {
  if (!sourceIp) return ConnectTo(Ip("127.0.0.1"), servicePort);
  const plat::Socket s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) return s;
  if (!plat::Bind(s, sourceIp, 0) || !plat::Connect(s, Ip("127.0.0.1"), servicePort)) {
    plat::Close(s);
    return plat::kInvalidSocket;
  }
  return s;
}

ServiceProcess::ServiceProcess(std::vector<std::string> extraArgs, std::uint16_t port, const std::string& accounts) {
  plat::NetStartup();
  plat::ProcessSetup();
  accounts_ = accounts.empty() ? dir_.str() + "/accounts.sqlite" : accounts;
  port_ = port ? port : FreeLoopbackPort();
  if (port) {
    const plat::Socket probe = plat::TcpSocket();
    const bool free = plat::Bind(probe, Ip("127.0.0.1"), port);
    plat::Close(probe);
    if (!free) return;
  }
  std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port_), "--accounts", accounts_,
                                   "--until-stdin-closes"};
  // The tests' sites live on loopback, on ports of their own, which the service refuses unless it
  // is told otherwise; a test that names its own ranges or ports gets only those.
  if (std::find(extraArgs.begin(), extraArgs.end(), "--allow-site-net") == extraArgs.end())
    args.insert(args.end(), {"--allow-site-net", "127.0.0.0/8"});
  if (std::find(extraArgs.begin(), extraArgs.end(), "--allow-site-port") == extraArgs.end())
    args.insert(args.end(), {"--allow-site-port", "1-65535"});
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pipe_ = plat::SpawnWithInputPipe(ServiceBinary(), args);
  if (!pipe_) throw std::runtime_error("cannot start " + ServiceBinary());
  for (int i = 0; i < 500; ++i) {
    const plat::Socket s = ConnectTo(Ip("127.0.0.1"), port_);
    if (s != plat::kInvalidSocket) {
      plat::Close(s);
      listening_ = true;
      return;
    }
    plat::SleepMs(10);
  }
  throw std::runtime_error("quorvel-service did not start listening");
}

ServiceProcess::~ServiceProcess() {
  if (pipe_) plat::ClosePipeAndWait(pipe_);
}

int ServiceProcess::Threads() const {
  // The service is the process whose command line names this object's accounts and port.
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string cmdline = ReadFile(e.path() / "cmdline");
    if (cmdline.find(listen) == std::string::npos || cmdline.find(accounts_) == std::string::npos) continue;
    const std::string status = ReadFile(e.path() / "status");
    const std::size_t at = status.find("\nThreads:");
    if (at != std::string::npos) return std::atoi(status.c_str() + at + 9);
  }
  return -1;
}

int ServiceProcess::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"--accounts", accounts_};
  all.insert(all.end(), args.begin(), args.end());
  return plat::RunAndWait(ServiceBinary(), all);
}

int ServiceProcess::AddAccount(std::int32_t login, const std::string& password, const std::string& balance) const {
  return Run({"accounts", "add", std::to_string(login), password, balance});
}

std::string RequestHeader(std::int32_t login, const std::string& password, std::uint32_t siteIp,
                          std::uint16_t sitePort, std::uint32_t size, std::uint32_t realSize,
                          std::uint16_t jpegLevel, std::int64_t timeShift, std::uint16_t announce) {
  char digest[33];
  md5str(digest, password.c_str());
  qvheader h;
  h.login = login;
  h.ip = siteIp;
  h.port = sitePort;
  h.jpegLevel = jpegLevel;
  h.reserved = announce;
  h.time = static_cast<std::uint32_t>(plat::UtcNow() + timeShift);
  h.authCode = static_cast<std::uint16_t>(getAuthCode(digest, static_cast<std::int32_t>(h.time)));
  h.size = size;
  h.realSize = realSize;
  unsigned char raw[QV_HEADER_SIZE];
  PackQvHeader(h, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

std::string RequestBytes(std::int32_t login, const std::string& password, std::uint32_t siteIp, std::uint16_t sitePort,
                         const std::string& request, std::uint16_t jpegLevel, std::int64_t timeShift,
                         std::uint16_t announce) {
  std::string body(request.size() + 2000, '\0');
  unsigned int bodyLen = static_cast<unsigned int>(body.size());
  BZ2_bzBuffToBuffCompress(body.data(), &bodyLen, const_cast<char*>(request.data()),
                           static_cast<unsigned int>(request.size()), 9, 0, 0);
  body.resize(bodyLen);
  return RequestHeader(login, password, siteIp, sitePort, bodyLen, static_cast<std::uint32_t>(request.size()),
                       jpegLevel, timeShift, announce) +
         body;
}

ServiceAnswer ServiceRequest(std::uint16_t servicePort, std::int32_t login, const std::string& password,
                        std::uint32_t siteIp, std::uint16_t sitePort, const std::string& request,
                        std::uint16_t jpegLevel, std::int64_t timeShift, std::uint32_t sourceIp,
                        std::uint16_t announce, std::uint32_t pauseMs) {
  char digest[33];
  md5str(digest, password.c_str());
  unsigned char raw[QV_HEADER_SIZE];
  ServiceAnswer ex;
  const plat::Socket s = ConnectToService(servicePort, sourceIp);
  if (s == plat::kInvalidSocket) return ex;
  SendAll(s, RequestBytes(login, password, siteIp, sitePort, request, jpegLevel, timeShift, announce));
  for (;;) {
    unsigned char sh[QV_SERVICE_HEADER_SIZE];
    if (!RecvExactly(s, sh, sizeof sh)) break;
    Packet p;
    p.h = ParseServiceHeader(sh);
    if (p.h.type == QV_PACKET_TIMESHIFT) {
      qvheader r;
      r.login = login;
      r.time = p.h.size;
      r.authCode = static_cast<std::uint16_t>(getAuthCode(digest, static_cast<std::int32_t>(r.time)));
      PackQvHeader(r, raw);
      SendAll(s, std::string(reinterpret_cast<char*>(raw), sizeof raw));
      ex.packets.push_back(p);
      continue;
    }
    if (p.h.type == QV_PACKET_NOMONEY) {
      ex.packets.push_back(p);
      break;
    }
    p.body.resize(p.h.size);
    if (p.h.size > 0 && !RecvExactly(s, p.body.data(), p.h.size)) break;
    if (p.h.type == QV_PACKET_BZ2) {
      std::string out(p.h.realSize + 2000, '\0');
      unsigned int outLen = static_cast<unsigned int>(out.size());
      if (BZ2_bzBuffToBuffDecompress(out.data(), &outLen, p.body.data(), p.h.size, 0, 0) == BZ_OK)
        ex.delivered += out.substr(0, outLen);
      else
        ex.bz2Failed = true;
    } else if (p.h.type == QV_PACKET_BROTLI) {
      std::string out(p.h.realSize, '\0');
      std::size_t outLen = out.size();
      if (BrotliDecoderDecompress(p.body.size(), reinterpret_cast<const std::uint8_t*>(p.body.data()), &outLen,
                                  reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
          outLen == out.size())
        ex.delivered += out;
      else
        ex.bz2Failed = true;
    } else if (p.h.type == QV_PACKET_NOCOMPRESS || p.h.type == QV_PACKET_JPG) {
      ex.delivered += p.body;
    }
    ex.packets.push_back(std::move(p));
    if (pauseMs != 0) plat::SleepMs(std::exchange(pauseMs, 0));
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
  return ex;
}

}  // namespace qvtest
