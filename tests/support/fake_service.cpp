#include "tests/support/fake_service.h"

#include <bzlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/exchange.h"
#include "core/qvcKernel.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "tests/support/static_site.h"

namespace qvtest {

std::string PacketBytes(std::uint16_t type, std::uint32_t size, std::uint32_t realSize, std::int32_t money,
                        const std::string& body) {
  serviceHeader h;
  h.size = size;
  h.realSize = realSize;
  h.type = type;
  h.money = money;
  unsigned char raw[QV_SERVICE_HEADER_SIZE];
  PackServiceHeader(h, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw) + body;
}

std::string Packet(std::uint16_t type, const std::string& body, std::uint32_t realSize, std::int32_t money) {
  return PacketBytes(type, static_cast<std::uint32_t>(body.size()), realSize, money, body);
}

std::string Bz2(const std::string& text) {
  std::string out(text.size() + text.size() / 50 + 1000, '\0');
  unsigned int len = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(text.data()),
                               static_cast<unsigned int>(text.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 failed");
  out.resize(len);
  return out;
}

std::string Unbz2(const std::string& data, std::size_t room) {
  std::string out(room, '\0');
  unsigned int len = static_cast<unsigned int>(room);
  if (BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 0, 0) != BZ_OK)
    return "<not bzip2>";
  out.resize(len);
  return out;
}

FakeService::FakeService() : server_("127.0.0.1", 64, [this](plat::Socket s) { Serve(s); }) {
  plat::ProcessSetup();
}

FakeService::FakeService(std::shared_ptr<tls::Context> tls)
    : tls_(std::move(tls)), server_("127.0.0.1", 64, [this](plat::Socket s) { Serve(s); }) {
  plat::ProcessSetup();
}

FakeService::~FakeService() {
  server_.StopAccepting();
  DropWatchdogs();
  server_.WaitUntilIdle();
}

void FakeService::Expect(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

void FakeService::BehindProxy(std::string answer, bool thenService) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_ = true;
  proxyAnswer_ = std::move(answer);
  proxyThenService_ = thenService;
}

std::vector<FakeService::Request> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool FakeService::WaitForRequests(std::size_t n, std::uint32_t ms) const {
  for (std::uint32_t waited = 0; waited <= ms; waited += 10) {
    if (Requests().size() >= n) return true;
    plat::SleepMs(10);
  }
  return false;
}

int FakeService::WatchdogsHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(watchdogs_.size());
}

bool FakeService::WaitForWatchdogs(int seen, std::uint32_t ms) const {
  for (std::uint32_t waited = 0; waited <= ms; waited += 10) {
    if (watchdogsSeen_ >= seen) return true;
    plat::SleepMs(10);
  }
  return false;
}

std::vector<std::string> FakeService::Connects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

void FakeService::DropWatchdogs() {
  std::set<plat::Socket> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(watchdogs_);
  }
  // Shut down only: the serving thread closes its own socket once its receive returns.
  for (const plat::Socket s : held) plat::ShutdownBoth(s);
}

void FakeService::Serve(plat::Socket s) {
  Request r;
  bool proxy, thenService;
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy = proxy_;
    thenService = proxyThenService_;
    answer = proxyAnswer_;
  }
  if (proxy) {
    char c;
    while (r.connect.find("\r\n\r\n") == std::string::npos && r.connect.size() < 100000 && plat::Recv(s, &c, 1) == 1)
      r.connect += c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connects_.push_back(r.connect);
    }
    SendAll(s, answer);
    if (!thenService) {
      plat::ShutdownBoth(s);
      plat::Close(s);
      return;
    }
  }
  if (!tls_) {
    plat::SocketLink link(s);
    ServeLink(link, std::move(r));
  } else {
    std::string error;
    std::unique_ptr<tls::Stream> stream = tls::Stream::Server(*tls_, s, &error);
    if (stream && stream->Handshake(plat::Deadline::In(5000))) {
      if (stream->Resumed()) ++resumedHandshakes_;
      ServeLink(*stream, std::move(r));
    } else {
      ++failedHandshakes_;
    }
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
}

void FakeService::ServeLink(plat::Link& link, Request r) {
  const plat::Socket s = link.socket();
  const plat::Deadline wait = plat::Deadline::EachWait(10000);
  unsigned char raw[QV_HEADER_SIZE];
  if (!link.RecvAll(raw, sizeof raw, wait)) return;
  if (IsWatchdogPing(raw)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watchdogs_.insert(s);
    }
    ++watchdogsSeen_;
    char c;
    while (link.Recv(&c, 1, plat::Deadline::Never()) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    watchdogs_.erase(s);
    return;
  }
  // The full-length code, when the header says one follows.
  auto code = [&](const qvheader& h) {
    std::string bytes(QV_FULL_CODE_SIZE, '\0');
    if (!(h.reserved & QV_HEADER_FULL_CODE) || !link.RecvAll(bytes.data(), bytes.size(), wait)) bytes.clear();
    return bytes;
  };
  r.headerBytes.assign(reinterpret_cast<char*>(raw), sizeof raw);
  r.header = ParseQvHeader(raw);
  r.fullCode = code(r.header);
  if (r.header.size <= (4u << 20)) {
    r.body.resize(r.header.size);
    if (!link.RecvAll(r.body.data(), r.body.size(), wait)) r.body.clear();
  }
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = requests_.size();
    requests_.push_back(r);
  }
  for (const Action& a : script) {
    if (a.kind == Action::kSend) {
      if (!link.SendAll(a.bytes.data(), a.bytes.size(), wait)) break;
    } else if (a.kind == Action::kPauseMs) {
      plat::SleepMs(a.ms);
    } else {
      unsigned char reply[QV_HEADER_SIZE];
      if (!link.RecvAll(reply, sizeof reply, wait)) break;
      const qvheader h = ParseQvHeader(reply);
      const std::string replyCode = code(h);
      std::lock_guard<std::mutex> lock(mutex_);
      requests_[index].replies.push_back(h);
      requests_[index].replyCodes.push_back(replyCode);
    }
  }
  link.ShutdownSend();
}

}  // namespace qvtest
