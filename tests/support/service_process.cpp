#include "tests/support/service_process.h"

#include <brotli/decode.h>
#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "foundation/hmac.h"
#include "foundation/md5.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "protocol/hash.h"
#include "tests/support/client_process.h"
#include "tests/support/static_site.h"

#ifndef QV_TEST_BIN_DIR
#define QV_TEST_BIN_DIR "."
#endif

namespace qvtest {

namespace {

std::string ServiceBinary() { return std::string(QV_TEST_BIN_DIR) + "/quorvel-service"; }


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

namespace {

// Nothing listens on 127.0.0.1:port, so that a service started there is ours.
bool PortFree(std::uint16_t port) {
  const plat::Socket probe = plat::TcpSocket();
  const bool free = plat::Bind(probe, Ip("127.0.0.1"), port);
  plat::Close(probe);
  return free;
}

}  // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> extraArgs, std::uint16_t port, const std::string& accounts) {
  plat::NetStartup();
  plat::ProcessSetup();
  accounts_ = accounts.empty() ? dir_.str() + "/accounts.sqlite" : accounts;
  port_ = port ? port : FreePort();
  if (port && !PortFree(port)) return;
  Start(std::move(extraArgs), nullptr);
}

ServiceProcess::ServiceProcess(std::vector<std::string> extraArgs, const ServiceTls& tls, std::uint16_t port) {
  plat::NetStartup();
  plat::ProcessSetup();
  accounts_ = dir_.str() + "/accounts.sqlite";
  const std::vector<std::uint16_t> free = FreePorts(2);
  port_ = port ? port : free[0];
  tlsPort_ = tls.tlsPort ? tls.tlsPort : free[1];
  if ((port && !PortFree(port)) || (tls.tlsPort && !PortFree(tls.tlsPort))) return;
  extraArgs.insert(extraArgs.begin(), {"--tls-listen", "127.0.0.1:" + std::to_string(tlsPort_), "--cert",
                                       tls.certFile, "--key", tls.keyFile});
  Start(std::move(extraArgs), &tls);
}

std::string ServiceProcess::Log() const { return ReadFile(dir_.path() / "service.log"); }

void ServiceProcess::Start(std::vector<std::string> extraArgs, const ServiceTls* tls) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port_), "--accounts", accounts_,
                                   "--until-stdin-closes"};
  // The tests' sites live on loopback, on ports of their own, which the service refuses unless it
  // is told otherwise; a test that names its own ranges or ports gets only those.
  if (std::find(extraArgs.begin(), extraArgs.end(), "--allow-site-net") == extraArgs.end())
    args.insert(args.end(), {"--allow-site-net", "127.0.0.0/8"});
  if (std::find(extraArgs.begin(), extraArgs.end(), "--allow-site-port") == extraArgs.end())
    args.insert(args.end(), {"--allow-site-port", "1-65535"});
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (tls) {
    // Through a shell only for what a program cannot set itself: the authority its site checks
    // trust, and its log in a file; the shell then becomes the service.
    args.insert(args.begin(), {"-c", "[ -n \"$1\" ] && export SSL_CERT_FILE=\"$1\"; log=$2; shift 2; exec \"$@\" 2>\"$log\"",
                               "sh", tls->trustFile, (dir_.path() / "service.log").string(), ServiceBinary()});
    pipe_ = plat::SpawnWithInputPipe("/bin/sh", args);
  } else {
    pipe_ = plat::SpawnWithInputPipe(ServiceBinary(), args);
  }
  if (!pipe_) throw std::runtime_error("cannot start " + ServiceBinary());
  // Ready once every address it was given answers.
  const auto answers = [](std::uint16_t port) {
    const plat::Socket s = ConnectTo(Ip("127.0.0.1"), port);
    if (s == plat::kInvalidSocket) return false;
    plat::Close(s);
    return true;
  };
  for (int i = 0; i < 500; ++i) {
    if (answers(port_) && (!tlsPort_ || answers(tlsPort_))) {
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

namespace {

// The client's side of one request once its bytes have been sent: time-shift replies (on a TLS link
// with their code as `code` says), packets until the service closes.
ServiceAnswer Converse(plat::Link& link, std::int32_t login, const std::string& password, bool tlsLink, LinkCode code,
                       std::uint32_t pauseMs) {
  const plat::Deadline each = plat::Deadline::EachWait(60000);
  char digest[33];
  md5str(digest, password.c_str());
  unsigned char raw[QV_HEADER_SIZE];
  ServiceAnswer ex;
  for (;;) {
    unsigned char sh[QV_SERVICE_HEADER_SIZE];
    if (!link.RecvAll(sh, sizeof sh, each)) break;
    Packet p;
    p.h = ParseServiceHeader(sh);
    if (p.h.type == QV_PACKET_TIMESHIFT) {
      qvheader r;
      r.login = login;
      r.time = p.h.size;
      r.authCode = static_cast<std::uint16_t>(getAuthCode(digest, static_cast<std::int32_t>(r.time)));
      std::string code32;
      if (tlsLink && code != LinkCode::kNone) {
        r.reserved = QV_HEADER_FULL_CODE;
        code32 = FullCode(login, code == LinkCode::kWrong ? password + "?" : password, r.time);
      }
      PackQvHeader(r, raw);
      const std::string reply = std::string(reinterpret_cast<char*>(raw), sizeof raw) + code32;
      link.SendAll(reply.data(), reply.size(), each);
      ex.packets.push_back(p);
      continue;
    }
    if (p.h.type == QV_PACKET_NOMONEY) {
      ex.packets.push_back(p);
      break;
    }
    p.body.resize(p.h.size);
    if (p.h.size > 0 && !link.RecvAll(p.body.data(), p.h.size, each)) break;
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
  return ex;
}

}  // namespace

ServiceAnswer ServiceRequest(std::uint16_t servicePort, std::int32_t login, const std::string& password,
                        std::uint32_t siteIp, std::uint16_t sitePort, const std::string& request,
                        std::uint16_t jpegLevel, std::int64_t timeShift, std::uint32_t sourceIp,
                        std::uint16_t announce, std::uint32_t pauseMs) {
  const plat::Socket s = ConnectToService(servicePort, sourceIp);
  if (s == plat::kInvalidSocket) return {};
  SendAll(s, RequestBytes(login, password, siteIp, sitePort, request, jpegLevel, timeShift, announce));
  plat::SocketLink link(s);
  ServiceAnswer ex = Converse(link, login, password, false, LinkCode::kNone, pauseMs);
  plat::ShutdownBoth(s);
  plat::Close(s);
  return ex;
}

std::string FullCode(std::int32_t login, const std::string& password, std::uint32_t time) {
  char digest[33];
  md5str(digest, password.c_str());
  const tls::Mac mac = tls::LinkAuthCode(digest, static_cast<std::uint32_t>(login), static_cast<std::int32_t>(time));
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::unique_ptr<tls::Stream> TlsLinkToService(const tls::Context& trust, std::uint16_t tlsPort, plat::Socket* socket,
                                              std::uint32_t sourceIp) {
  *socket = ConnectToService(tlsPort, sourceIp);
  if (*socket == plat::kInvalidSocket) return nullptr;
  std::string error;
  std::unique_ptr<tls::Stream> stream = tls::Stream::Client(trust, *socket, "127.0.0.1", &error);
  if (stream && stream->Handshake(plat::Deadline::In(5000))) return stream;
  plat::Close(*socket);
  *socket = plat::kInvalidSocket;
  return nullptr;
}

ServiceAnswer TlsServiceRequest(const tls::Context& trust, std::uint16_t tlsPort, std::int32_t login,
                                const std::string& password, std::uint32_t siteIp, std::uint16_t sitePort,
                                const std::string& request, std::uint16_t announce, std::int64_t timeShift,
                                LinkCode code, std::uint32_t sourceIp, LinkCode replyCode) {
  plat::Socket s = plat::kInvalidSocket;
  const std::unique_ptr<tls::Stream> link = TlsLinkToService(trust, tlsPort, &s, sourceIp);
  if (!link) return {};
  if (code != LinkCode::kNone) announce |= QV_HEADER_FULL_CODE;
  std::string bytes = RequestBytes(login, password, siteIp, sitePort, request, 2, timeShift, announce);
  if (code != LinkCode::kNone) {
    qvheader h = ParseQvHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
    bytes.insert(QV_HEADER_SIZE, FullCode(login, code == LinkCode::kWrong ? password + "?" : password, h.time));
  }
  ServiceAnswer ex;
  if (link->SendAll(bytes.data(), bytes.size(), plat::Deadline::EachWait(10000)))
    ex = Converse(*link, login, password, true, replyCode, 0);
  plat::ShutdownBoth(s);
  plat::Close(s);
  return ex;
}

}  // namespace qvtest
