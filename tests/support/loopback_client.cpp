#include "tests/support/loopback_client.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace qvtest {

std::uint32_t Ipv4(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  std::uint32_t ip = 0;
  std::memcpy(&ip, bytes, 4);
  return ip;
}

plat::Socket ConnectLoopback(int port, const std::string& fromIp) {
  const plat::Socket s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) return s;
  if ((!fromIp.empty() && !plat::Bind(s, Ipv4(fromIp), 0)) ||
      !plat::Connect(s, Ipv4("127.0.0.1"), static_cast<std::uint16_t>(port))) {
    plat::Close(s);
    return plat::kInvalidSocket;
  }
  return s;
}

bool SendText(plat::Socket s, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const int n = plat::Send(s, text.data() + sent, static_cast<int>(text.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadUntilClosed(plat::Socket s, std::chrono::milliseconds timeout) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // A server that never closes must not hang the test: the socket is shut down at the deadline.
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) plat::ShutdownBoth(s);
  });
  std::string out;
  char buf[4096];
  while (true) {
    const int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  guard.join();
  return out;
}

std::string ExchangeFrom(const std::string& fromIp, int port, const std::string& request) {
  const plat::Socket s = ConnectLoopback(port, fromIp);
  if (s == plat::kInvalidSocket) return std::string();
  SendText(s, request);
  std::string answer = ReadUntilClosed(s);
  plat::Close(s);
  return answer;
}

}  // namespace qvtest
