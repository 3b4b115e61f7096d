// The settings server's socket object. Empty is the handle 0; the platform never hands out 0 for a
// socket once the process is set up, and a failed accept is kept as the platform's invalid value,
// which is never closed.
#include "foundation/qvSocket.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>

std::atomic<bool> bWSAInitOK{false};

namespace {

bool Owned(plat::Socket s) { return s != plat::kNoSocket && s != plat::kInvalidSocket; }

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

qvSocket::qvSocket() {
  // A failed start is tried again by the next object.
  if (!bWSAInitOK && plat::NetStartup()) bWSAInitOK = true;
}

qvSocket::~qvSocket() { Close(); }

bool qvSocket::Listen(int port, std::uint32_t ipNet) {
  if (port > 65535 || port < 0) return false;
  Close();
  m_bListening = false;
  const plat::Socket s = plat::TcpSocket();
  m_sck = s;
  if (s == plat::kInvalidSocket) {
    Print("bind failed\n");
    return false;
  }
  plat::SetBlocking(s, true);
  if (!plat::Bind(s, ipNet, static_cast<std::uint16_t>(port))) {
    Print("bind failed\n");
    return false;
  }
  if (!plat::Listen(s, plat::kMaxBacklog)) {
    Print("listen failed\n");
    return false;
  }
  m_bListening = true;
  return true;
}

std::uint16_t qvSocket::Port() const {
  std::uint16_t port = 0;
  const plat::Socket s = m_sck;
  if (s == plat::kNoSocket || !plat::LocalPort(s, &port)) return 0;
  return port;
}

bool qvSocket::Accept(qvSocket& wsAccept) {
  std::uint32_t peer = 0;
  int addrLen = 16;
  const plat::Socket listening = m_sck;
  // Once closed there is nothing to wait on: that is the failed accept of a closed socket.
  const plat::Socket s =
      Owned(listening) ? plat::Accept(listening, &peer, &addrLen) : plat::kInvalidSocket;
  std::printf("qvSocket qvSocket::Accept()::sckAcc=%" PRIuMAX "\n", static_cast<std::uintmax_t>(s));
  std::fflush(stdout);
  if (s == plat::kNoSocket || addrLen <= 0) return false;
  wsAccept.Close();
  wsAccept.m_bListening = false;
  wsAccept.m_sck = s;
  wsAccept.m_IP = peer;
  std::printf("wsAccept.m_IP=%" PRIu32 "\n", peer);
  std::fflush(stdout);
  return true;
}

bool qvSocket::Recv(std::string& s, int iLength) {
  const plat::Socket sck = m_sck;
  if (sck == plat::kNoSocket) {
    Print("bool qvSocket::Recv (string& s, int iLength) : m_sck <= 0\n");
    return false;
  }
  if (iLength < 0) return false;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[iLength > 0 ? iLength : 1]);
  if (!buf) return false;
  const int n = plat::Recv(sck, buf.get(), iLength);
  if (n >= 1) {
    s.assign(buf.get(), static_cast<std::size_t>(n));
    return true;
  }
  s.clear();
  std::printf("iRecvLen=%d\n", n);
  std::fflush(stdout);
  return false;
}

bool qvSocket::Send(const std::string& s) {
  const plat::Socket sck = m_sck;
  if (sck == plat::kNoSocket) {
    Print("bool qvSocket::Send (string s) : m_sck <= 0\n");
    return false;
  }
  if (s.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int len = static_cast<int>(s.size());
  return plat::Send(sck, s.data(), len) == len;
}

bool qvSocket::SetRecvLimit(plat::Deadline each) {
  const plat::Socket sck = m_sck;
  return Owned(sck) && plat::SetRecvLimit(sck, each);
}

bool qvSocket::SetSendLimit(plat::Deadline each) {
  const plat::Socket sck = m_sck;
  return Owned(sck) && plat::SetSendLimit(sck, each);
}

int qvSocket::ip() { return static_cast<int>(m_IP); }

int qvSocket::Close() {
  const plat::Socket s = m_sck.exchange(plat::kNoSocket);
  if (!Owned(s)) return 0;
  if (m_bListening) return plat::CloseWaking(s);
  plat::ShutdownBoth(s);
  return plat::Close(s);
}
