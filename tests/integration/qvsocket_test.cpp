// The settings server's socket object on loopback: its results, what it prints, and the wake-up of
// an accept that waits while another thread closes the listening socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/qvSocket.h"
#include "tests/support/client_process.h"
#include "tests/support/loopback_client.h"

namespace {

using qvtest::ConnectLoopback;

std::string Captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// A listening object and one accepted connection on it, with the test's end of that connection.
struct Connected {
  qvSocket listening;
  qvSocket server;
  plat::Socket client = plat::kInvalidSocket;
  Connected() {
    EXPECT_TRUE(listening.Listen(0));
    client = ConnectLoopback(listening.Port());
    EXPECT_NE(client, plat::kInvalidSocket);
    EXPECT_TRUE(listening.Accept(server));
  }
  ~Connected() {
    if (client != plat::kInvalidSocket) plat::Close(client);
  }
};

TEST(qvSocketListen, RefusesPortsOutsideTheRangeSilentlyAndATakenPortWithBindFailed) {
  qvSocket s;
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(s.Listen(70000)); }), "");
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(s.Listen(-1)); }), "");

  qvSocket first;
  ASSERT_TRUE(first.Listen(0));
  const int port = first.Port();
  qvSocket second;
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(second.Listen(port)); }), "bind failed\n");
}

TEST(qvSocketAccept, HandsTheConnectionAndThePeerAddressOver) {
  qvSocket listening;
  ASSERT_TRUE(listening.Listen(0));
  const plat::Socket client = ConnectLoopback(listening.Port(), "127.0.0.7");
  ASSERT_NE(client, plat::kInvalidSocket);
  qvSocket server;
  const std::string out = Captured([&] { EXPECT_TRUE(listening.Accept(server)); });
  EXPECT_EQ(server.ip(), static_cast<int>(qvtest::Ipv4("127.0.0.7")));
  EXPECT_EQ(out.rfind("qvSocket qvSocket::Accept()::sckAcc=", 0), 0u) << out;
  EXPECT_NE(out.find("\nwsAccept.m_IP=" + std::to_string(qvtest::Ipv4("127.0.0.7")) + "\n"),
            std::string::npos)
      << out;
  plat::Close(client);
}

TEST(qvSocketRecv, WithoutASocketPrintsAndLeavesTheTextAlone) {
  qvSocket empty;
  std::string s = "untouched";
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(empty.Recv(s, 4096)); }),
            "bool qvSocket::Recv (string& s, int iLength) : m_sck <= 0\n");
  EXPECT_EQ(s, "untouched");
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(empty.Send("x")); }),
            "bool qvSocket::Send (string s) : m_sck <= 0\n");
}

TEST(qvSocketRecv, DeliversZeroBytesWholeAndReportsTheClosedPeer) {
  Connected c;
  const std::string block("a\0b\0\0c", 6);
  ASSERT_TRUE(qvtest::SendText(c.client, block));
  std::string s;
  ASSERT_TRUE(c.server.Recv(s, 4096));
  EXPECT_EQ(s, block);

  plat::Close(c.client);
  c.client = plat::kInvalidSocket;
  s = "old";
  EXPECT_EQ(Captured([&] { EXPECT_FALSE(c.server.Recv(s, 4096)); }), "iRecvLen=0\n");
  EXPECT_EQ(s, "");
}

TEST(qvSocketRecv, TakesAtMostTheAskedLength) {
  Connected c;
  ASSERT_TRUE(qvtest::SendText(c.client, "0123456789"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string s;
  ASSERT_TRUE(c.server.Recv(s, 4));
  EXPECT_EQ(s, "0123");
  ASSERT_TRUE(c.server.Recv(s, 100));
  EXPECT_EQ(s, "456789");
}

TEST(qvSocketSend, SendsEverythingAndAnEmptyTextIsASuccess) {
  Connected c;
  EXPECT_TRUE(c.server.Send(""));
  EXPECT_TRUE(c.server.Send("hello"));
  c.server.Close();
  EXPECT_EQ(qvtest::ReadUntilClosed(c.client), "hello");
}

TEST(qvSocketAccept, ClosingTheListeningSocketWakesAWaitingAcceptAtOnce) {
  qvSocket listening;
  ASSERT_TRUE(listening.Listen(0));
  const int port = listening.Port();
  qvSocket connection;
  std::atomic<bool> returned{false};
  bool result = false;
  std::thread waiter([&] {
    result = listening.Accept(connection);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(returned) << "Accept returned without a connection";
  const auto closed = std::chrono::steady_clock::now();
  listening.Close();
  while (!returned && std::chrono::steady_clock::now() - closed < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!returned) {
    ADD_FAILURE() << "Accept still waits after the listening socket was closed";
    plat::Close(ConnectLoopback(port));  // a socket closed without waking still takes this
  }
  waiter.join();
  // Reported as accepted, with a connection that cannot be used.
  EXPECT_TRUE(result);
  std::string s = "x";
  EXPECT_FALSE(connection.Recv(s, 10));
  EXPECT_FALSE(connection.Send("answer"));
  // The port is free again.
  qvSocket again;
  EXPECT_TRUE(again.Listen(port));
}

}  // namespace
