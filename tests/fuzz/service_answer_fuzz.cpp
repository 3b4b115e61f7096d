// What the compression service sends is outside input: the exchange takes any bytes as its answer,
// stays inside the request buffer, allocates no more than a packet's realSize asks for, and ends
// when the service closes. Each input is sent, as it is, by a stand-in service on loopback; it is
// also unpacked as the body of a br packet on its own (its first four bytes the realSize), since
// few inputs make a brotli stream that gets far inside a whole exchange.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/exchange.h"
#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "protocol/packets.h"

namespace {

class NullSink : public qvLogSink {
 public:
  void WriteLine(const char*, std::size_t) override {}
};

std::mutex g_mutex;
std::string g_answer;  // what the stand-in service sends next
// A no-money packet hands the request to direct forwarding: its site is a loopback port that
// nothing listens on, so the attempt fails at once and stays on this machine.
std::uint16_t g_closedPort = 0;

bool RecvAll(plat::Socket s, void* buf, std::size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const int n = plat::Recv(s, p, static_cast<int>(len));
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// One service connection: read the request, send the current input, close.
void ServeOne(plat::Socket s) {
  unsigned char raw[QV_HEADER_SIZE];
  if (RecvAll(s, raw, sizeof raw)) {
    const qvheader h = ParseQvHeader(raw);
    std::vector<char> body(h.size);
    if (h.size < (1u << 20) && RecvAll(s, body.data(), body.size())) {
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        answer = g_answer;
      }
      // A time-shift reply may be expected: the client's sends go to the socket buffer, unread.
      plat::Send(s, answer.data(), static_cast<int>(answer.size()));
    }
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
}

std::uint16_t StartService() {
  const plat::Socket l = plat::TcpSocket();
  std::uint32_t lo;
  plat::ResolveIPv4("127.0.0.1", &lo);
  std::uint16_t port = 0;
  if (!plat::Bind(l, lo, 0) || !plat::Listen(l, 16) || !plat::LocalPort(l, &port)) std::abort();
  plat::StartThread([l] {
    for (;;) {
      std::uint32_t peer;
      int len = 16;
      const plat::Socket s = plat::Accept(l, &peer, &len);
      if (s != plat::kInvalidSocket) ServeOne(s);
    }
  });
  return port;
}

}  // namespace

// A packet may ask for a 4 GB decompression area; that allocation is allowed, so the fuzzer's
// malloc limit is set above it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char limit[] = "-malloc_limit_mb=6000";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, limit);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NullSink sink;
  static ClientContext ctx;
  static const bool ready = [] {
    plat::ProcessSetup();
    plat::NetStartup();
    qvdebug.SetSink(&sink);
    ctx.serviceHostName = "127.0.0.1";
    ctx.servicePort = StartService();
    const plat::Socket probe = plat::TcpSocket();
    std::uint32_t lo;
    plat::ResolveIPv4("127.0.0.1", &lo);
    plat::Bind(probe, lo, 0);
    plat::LocalPort(probe, &g_closedPort);
    plat::Close(probe);
    Program_Options po;
    po.iLogin = 1;
    po.sPassword = "5ebe2294ecd0e0f08eab7690d2a6ee69";
    po.vsBlockingContent = {"casino"};
    SetProgramOptions(ctx, po);
    return true;
  }();
  (void)ready;
  if (size >= 4) {
    std::uint32_t realSize = 0;
    std::memcpy(&realSize, data, 4);
    unsigned int len = 0;
    const auto area = UnpackBrotliPacket(reinterpret_cast<const char*>(data) + 4, static_cast<std::uint32_t>(size - 4),
                                         realSize, &len);
    if (area && area[len] != '\0') std::abort();
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answer.assign(reinterpret_cast<const char*>(data), size);
  }
  // The browser's end: a connected pair on loopback, drained by a thread of its own.
  const plat::Socket l = plat::TcpSocket();
  std::uint32_t lo;
  plat::ResolveIPv4("127.0.0.1", &lo);
  std::uint16_t port = 0;
  plat::Bind(l, lo, 0);
  plat::Listen(l, 1);
  plat::LocalPort(l, &port);
  const plat::Socket browser = plat::TcpSocket();
  plat::Connect(browser, lo, port);
  std::uint32_t peer;
  int len = 16;
  const plat::Socket proxySide = plat::Accept(l, &peer, &len);
  plat::Close(l);
  std::atomic<bool> drained{false};
  plat::StartThread([browser, &drained] {
    char sink[65536];
    while (plat::Recv(browser, sink, sizeof sink) > 0) {
    }
    drained = true;
  });

  std::vector<char> buff(QV_REQUEST_BUFFER_SIZE);
  const char request[] = "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n";
  std::memcpy(buff.data(), request, sizeof request - 1);
  ThreadArgs args;
  args.ctx = &ctx;
  args.sckBrowser = proxySide;
  plat::SocketLink browserLink(proxySide);
  args.browser = &browserLink;
  args.ip = lo;
  args.port = g_closedPort;
  args.buff = buff.data();
  args.iSize = sizeof request - 1;
  args.iRequestSize = args.iSize;
  ctx.iNoMoneyLogin = 0;
  processRequestWithService(&args);
  if (args.sckServer != plat::kNoSocket) {
    plat::ShutdownBoth(args.sckServer);
    plat::Close(args.sckServer);
  }
  plat::ShutdownBoth(proxySide);
  plat::Close(proxySide);
  while (!drained) plat::SleepMs(1);
  plat::Close(browser);
  return 0;
}
