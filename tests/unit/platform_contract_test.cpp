// What the rest of the system relies on from platform/, whichever implementation is
// built: locks that stay apart and know their owner, sockets that wake and refuse as the kernel
// expects, programs started without a shell with their bytes intact, the crash handler, the
// secret store and the file replacement of the options save.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/link.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/testing.h"
#include "platform/threads.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A folder of the test's own, removed at the end.
class NamedTempDir {
 public:
  explicit NamedTempDir(const std::string& name)
      : path_(fs::temp_directory_path() /
              (name + "-" + std::to_string(plat::CurrentProcessId()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~NamedTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path LoggerProgram() {
  return fs::path(QV_TEST_BIN_DIR) / (std::string("qvlogger") + plat::kExeSuffix);
}

// ---- locks -----------------------------------------------------------------------------------

// The lock names are "QVMUTEX" and a tick count, so two locks made in one millisecond, or in two
// instances of the program, carry the same name; they must still be two locks.
TEST(PlatformContractMutex, LocksWithTheSameNameAreIndependent) {
  plat::Mutex* a = plat::MutexCreate("QVMUTEX4242");
  plat::Mutex* b = plat::MutexCreate("QVMUTEX4242");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(plat::MutexId(a), plat::MutexId(b));
  plat::MutexLock(a);
  bool tookB = false;
  std::thread other([&] {
    tookB = plat::MutexLockFor(b, 2000);
    if (tookB) plat::MutexUnlock(b);
  });
  other.join();
  EXPECT_TRUE(tookB);
  EXPECT_TRUE(plat::MutexUnlock(a));
  plat::MutexDestroy(a);
  plat::MutexDestroy(b);
}

TEST(PlatformContractMutex, OnlyTheHolderReleasesAndTheLockDoesNotNest) {
  plat::Mutex* m = plat::MutexCreate("QVMUTEX1");
  ASSERT_NE(m, nullptr);
  // Nobody holds it: a release fails.
  EXPECT_FALSE(plat::MutexUnlock(m));

  plat::MutexLock(m);
  // The holder cannot take it a second time...
  EXPECT_FALSE(plat::MutexLockFor(m, 50));
  // ...and another thread can neither release it nor take it.
  bool otherUnlocked = true, otherTook = true;
  std::thread([&] {
    otherUnlocked = plat::MutexUnlock(m);
    otherTook = plat::MutexLockFor(m, 100);
  }).join();
  EXPECT_FALSE(otherUnlocked);
  EXPECT_FALSE(otherTook);

  // One release frees it, however often the holder tried to take it again.
  EXPECT_TRUE(plat::MutexUnlock(m));
  bool tookAfter = false;
  std::thread([&] {
    tookAfter = plat::MutexLockFor(m, 2000);
    if (tookAfter) plat::MutexUnlock(m);
  }).join();
  EXPECT_TRUE(tookAfter);
  plat::MutexDestroy(m);
}

// ---- sockets ---------------------------------------------------------------------------------

class PlatformContractSockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plat::NetStartup()); }
  void TearDown() override { plat::NetCleanup(); }

  // A listening socket on a port of the system's choosing on the loopback address.
  plat::Socket Listener(std::uint16_t* port) {
    const plat::Socket s = plat::TcpSocket();
    EXPECT_NE(s, plat::kInvalidSocket);
    EXPECT_TRUE(plat::Bind(s, Loopback(), 0));
    EXPECT_TRUE(plat::Listen(s, plat::kMaxBacklog));
    EXPECT_TRUE(plat::LocalPort(s, port));
    return s;
  }
  static std::uint32_t Loopback() {
    std::uint32_t ip = 0;
    EXPECT_TRUE(plat::ResolveIPv4("127.0.0.1", &ip));
    return ip;
  }
};

TEST_F(PlatformContractSockets, APortInUseIsRefusedAndFreeAgainAfterClose) {
  // On every address, as the program listens: a port the system picked for loopback alone may be
  // in use on another address (a site of another test on 127.0.0.2), and then no program could
  // take it on all of them.
  std::uint16_t port = 0;
  const plat::Socket first = plat::TcpSocket();
  ASSERT_TRUE(plat::Bind(first, 0, 0));
  ASSERT_TRUE(plat::Listen(first, plat::kMaxBacklog));
  ASSERT_TRUE(plat::LocalPort(first, &port));

  // A second instance of the program must find its port taken.
  const plat::Socket second = plat::TcpSocket();
  EXPECT_FALSE(plat::Bind(second, 0, port));
  plat::Close(second);

  // A connection closed by the server side lingers in TIME_WAIT on the server's port; a
  // restarted program still binds that port at once.
  const plat::Socket client = plat::TcpSocket();
  ASSERT_TRUE(plat::Connect(client, Loopback(), port));
  const plat::Socket served = plat::Accept(first, nullptr, nullptr);
  ASSERT_NE(served, plat::kInvalidSocket);
  plat::ShutdownBoth(served);
  plat::Close(served);
  char byte;
  EXPECT_EQ(plat::Recv(client, &byte, 1), 0);
  plat::Close(client);
  plat::CloseWaking(first);

  const plat::Socket again = plat::TcpSocket();
  EXPECT_TRUE(plat::Bind(again, 0, port));
  EXPECT_TRUE(plat::Listen(again, 256));
  plat::Close(again);
}

TEST_F(PlatformContractSockets, BytesTravelWholeAndAcceptReportsThePeer) {
  std::uint16_t port = 0;
  const plat::Socket l = Listener(&port);
  const plat::Socket client = plat::TcpSocket();
  ASSERT_TRUE(plat::SetBlocking(client, true));
  ASSERT_TRUE(plat::Connect(client, Loopback(), port));
  std::uint32_t peer = 0;
  int len = 0;
  const plat::Socket served = plat::Accept(l, &peer, &len);
  ASSERT_NE(served, plat::kInvalidSocket);
  EXPECT_NE(served, plat::kNoSocket);
  EXPECT_EQ(peer, Loopback());
  EXPECT_EQ(len, 16);

  const std::string sent = "GET / HTTP/1.0\r\n\0\x1a\xff\r\n\r\n"s;
  EXPECT_EQ(plat::Send(client, sent.data(), static_cast<int>(sent.size())),
            static_cast<int>(sent.size()));
  plat::ShutdownSend(client);
  std::string got;
  char buf[7];
  for (int n; (n = plat::Recv(served, buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, sent);

  // Sending to a peer that has gone is an error result, not the end of the process.
  plat::Close(client);
  int rc = 0;
  for (int i = 0; i < 50 && rc >= 0; ++i) {
    rc = plat::Send(served, sent.data(), static_cast<int>(sent.size()));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(rc, 0);
  plat::Close(served);
  plat::Close(l);
}

// Names that need no name server: a dotted address, and the built-in service host's default.
TEST_F(PlatformContractSockets, ResolvesDottedAddressesAndLocalhostInNetworkOrder) {
  const struct {
    const char* host;
    unsigned char bytes[4];
  } cases[] = {{"10.1.2.3", {10, 1, 2, 3}}, {"192.168.200.7", {192, 168, 200, 7}},
               {"localhost", {127, 0, 0, 1}}};
  for (const auto& c : cases) {
    std::uint32_t ip = 0;
    ASSERT_TRUE(plat::ResolveIPv4(c.host, &ip)) << c.host;
    EXPECT_EQ(std::memcmp(&ip, c.bytes, 4), 0) << c.host;
  }
}

// Each direction keeps its own limit: a receive limit set later leaves the send limit as it was, so
// a peer that stops reading still ends a send. And every relaying socket has its send delay off:
// an accepted one from the start, a connecting one once asked.
TEST_F(PlatformContractSockets, ReceiveAndSendLimitsAreSeparateAndTheSendDelayGoesOff) {
  std::uint16_t port = 0;
  const plat::Socket l = Listener(&port);
  const plat::Socket client = plat::TcpSocket();
  ASSERT_TRUE(plat::Connect(client, Loopback(), port));
  const plat::Socket served = plat::Accept(l, nullptr, nullptr);
  ASSERT_NE(served, plat::kInvalidSocket);
  EXPECT_TRUE(plat::NoDelay(served));
  EXPECT_FALSE(plat::NoDelay(client));
  EXPECT_TRUE(plat::SetNoDelay(client));
  EXPECT_TRUE(plat::NoDelay(client));

  ASSERT_TRUE(plat::SetSendLimit(client, plat::Deadline::EachWait(300)));
  ASSERT_TRUE(plat::SetRecvLimit(client, plat::Deadline::In(200)));
  char byte;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::Recv(client, &byte, 1), plat::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The peer reads nothing: the sends fill what the buffers hold, then one runs out of its limit.
  const std::string block(1 << 20, 'x');
  start = std::chrono::steady_clock::now();
  std::future<int> sending = std::async(std::launch::async, [&] {
    int rc, sent = 0;
    while ((rc = plat::Send(client, block.data(), static_cast<int>(block.size()))) > 0 && sent < (1 << 30)) sent += rc;
    return rc;
  });
  const bool ended = sending.wait_for(10s) == std::future_status::ready;
  if (!ended) plat::ShutdownBoth(client);  // frees the thread
  EXPECT_TRUE(ended) << "the send limit was lost";
  EXPECT_EQ(sending.get(), plat::kTimedOut);
  plat::Close(client);
  plat::Close(served);
  plat::Close(l);
}

// A link's deadline for the whole against one for each wait, with a peer that sends a byte every
// 100 ms; a peek leaves what it saw for the next receive; a link that holds bytes is ready at once.
TEST_F(PlatformContractSockets, LinksHonourAWholeDeadlineOrOneForEachWait) {
  std::uint16_t port = 0;
  const plat::Socket l = Listener(&port);
  const struct {
    const char* what;
    std::function<plat::Deadline()> by;
    bool whole;
  } cases[] = {
      {"350 ms for all", [] { return plat::Deadline::In(350); }, false},
      {"350 ms for each wait", [] { return plat::Deadline::EachWait(350); }, true},
      {"no limit", [] { return plat::Deadline::Never(); }, true},
  };
  for (const auto& c : cases) {
    const plat::Socket client = plat::TcpSocket();
    ASSERT_TRUE(plat::Connect(client, Loopback(), port));
    const plat::Socket served = plat::Accept(l, nullptr, nullptr);
    std::thread drip([served] {
      for (int i = 0; i < 8 && plat::Send(served, "d", 1) == 1; ++i) std::this_thread::sleep_for(100ms);
    });
    plat::SocketLink link(client);
    char got[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.RecvAll(got, sizeof got, c.by()), c.whole) << c.what;
    if (!c.whole) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 650ms) << c.what;
    }
    drip.join();
    plat::Close(client);
    plat::Close(served);
  }

  const plat::Socket client = plat::TcpSocket();
  ASSERT_TRUE(plat::Connect(client, Loopback(), port));
  const plat::Socket served = plat::Accept(l, nullptr, nullptr);
  plat::SocketLink link(client);
  // The peek waits for bytes that are still to come.
  std::thread later([served] {
    std::this_thread::sleep_for(100ms);
    plat::Send(served, "ab", 2);
  });
  char peeked[2] = {}, taken[2] = {};
  const int seen = link.Peek(peeked, 2, plat::Deadline::In(5000));
  later.join();
  ASSERT_EQ(seen, 2);
  ASSERT_EQ(link.Recv(taken, 2, plat::Deadline::In(2000)), 2);
  EXPECT_EQ(std::string(taken, 2), "ab");
  EXPECT_EQ(std::string(peeked, 2), "ab");

  // Bytes a TLS session holds already do not show on the socket.
  class Holding : public plat::Link {
   public:
    explicit Holding(plat::Socket s) : Link(s) {}
    int Recv(void*, int, plat::Deadline) override { return -1; }
    int Peek(void*, int, plat::Deadline) override { return -1; }
    int Send(const void*, int, plat::Deadline) override { return -1; }
    void ShutdownSend() override {}
    bool HasBuffered() const override { return true; }
  } holding(served);
  plat::Link* const links[2] = {&link, &holding};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::WaitReadable(links, 2, plat::Deadline::In(2000)), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(plat::WaitReadable(links, 1, plat::Deadline::In(200)), 0);
  plat::Close(client);
  plat::Close(served);
  plat::Close(l);
}

// ---- programs --------------------------------------------------------------------------------

// The logger is started directly, not by a command interpreter: a folder name that a shell would
// read as operators or variables is just a name, and every byte of a line arrives unchanged.
TEST(PlatformContractProcess, ThePipeCarriesEveryByteToAProgramInAnOddlyNamedFolder) {
  NamedTempDir dir("qv platform & 100% ;pipe");
  const fs::path logger = dir.path() / LoggerProgram().filename();
  fs::copy_file(LoggerProgram(), logger);

  std::FILE* pipe = plat::SpawnWithInputPipe(logger.string());
  ASSERT_NE(pipe, nullptr);
  // A carriage return before the line feed, and byte 26, which ends text input on Windows.
  const std::string lines = "<1> first : a\r\n<2> second : b\x1a" "c\n<3> third\xff\n";
  ASSERT_EQ(std::fwrite(lines.data(), 1, lines.size(), pipe), lines.size());
  EXPECT_EQ(plat::ClosePipeAndWait(pipe), 0);
  EXPECT_EQ(ReadAll(dir.path() / "qvlogger.log"), lines);
}

TEST(PlatformContractProcess, RunAndWaitGivesTheExitStatus) {
  NamedTempDir dir("qv platform run");
  const fs::path logger = dir.path() / LoggerProgram().filename();
  fs::copy_file(LoggerProgram(), logger);
  // The logger answers an unknown option with its usage and status 2.
  EXPECT_EQ(plat::RunAndWait(logger.string(), {"--no such option"}), 2);
  EXPECT_EQ(plat::RunAndWait((dir.path() / "missing").string() + plat::kExeSuffix, {}), -1);
}

// ---- crash handler ---------------------------------------------------------------------------

void ReportCrash(int sig) {
  std::fprintf(stderr, "crash handler ran for signal %d\n", sig);
  std::fflush(stderr);
}

[[gnu::noinline]] void Fault() {
  // Not a null pointer: the sanitizers would stop at the null store before it faulted.
  volatile std::uintptr_t address = 64;
  *reinterpret_cast<volatile int*>(address) = 1;
}

volatile bool g_deeper = true;

[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!g_deeper) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

TEST(PlatformContractDeathTest, AFaultRunsTheHandlerAndEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::InstallCrashHandler(ReportCrash);
        Fault();
      },
      ::testing::ExitedWithCode(0), "crash handler ran for signal 11");
}

TEST(PlatformContractDeathTest, AStackOverflowRunsTheHandlerToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::InstallCrashHandler(ReportCrash);
        // In a started thread: the handler must catch faults in any thread.
        std::promise<void> never;
        plat::StartThread([] { Recurse(0); });
        never.get_future().wait_for(30s);
      },
      ::testing::ExitedWithCode(0), "crash handler ran for signal 11");
}

// ---- secrets and files -----------------------------------------------------------------------

TEST(PlatformContractSecret, SealedTextOpensOnlyUntouched) {
  const std::string clear = "pa:ss\0w\xf0rd"s;
  std::string sealed;
  ASSERT_TRUE(plat::ProtectSecret(clear, &sealed));
  EXPECT_EQ(sealed.find("pa:ss"), std::string::npos);
  std::string opened;
  ASSERT_TRUE(plat::UnprotectSecret(sealed, &opened));
  EXPECT_EQ(opened, clear);

  // A changed byte never opens to another text: either the seal is refused or (in fields that
  // the store does not use, such as a description) the text is the same.
  int refused = 0;
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    std::string tampered = sealed;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x5a);
    std::string out = "unchanged";
    if (!plat::UnprotectSecret(tampered, &out)) {
      ++refused;
      EXPECT_EQ(out, "unchanged") << "byte " << at;
    } else {
      EXPECT_EQ(out, clear) << "byte " << at;
    }
  }
  // Whatever the layout, the seal ends with checked bytes (the cipher text, or its signature).
  EXPECT_GT(refused, static_cast<int>(clear.size()));
  std::string lastChanged = sealed;
  lastChanged.back() = static_cast<char>(lastChanged.back() ^ 1);
  std::string ignored;
  EXPECT_FALSE(plat::UnprotectSecret(lastChanged, &ignored));
  std::string out;
  EXPECT_FALSE(plat::UnprotectSecret("", &out));
  EXPECT_FALSE(plat::UnprotectSecret(sealed.substr(0, 8), &out));
}

TEST(PlatformContractFiles, ReplaceFileTakesThePlaceOfAnExistingFile) {
  NamedTempDir dir("qv platform replace");
  const fs::path from = dir.path() / "QuorvelClient.ini.tmp";
  const fs::path to = dir.path() / "QuorvelClient.ini";
  std::ofstream(to, std::ios::binary) << "old";
  {
    std::FILE* f = std::fopen(from.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("new\n", f);
    EXPECT_TRUE(plat::SyncFile(f));
    std::fclose(f);
  }
  EXPECT_TRUE(plat::ReplaceFile(from.string(), to.string()));
  EXPECT_EQ(ReadAll(to), "new\n");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_FALSE(plat::ReplaceFile(from.string(), to.string()));
}

TEST(PlatformContractProcess, OwnPathNamesThisProgram) {
  const fs::path self = plat::OwnExecutablePath();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename().string(),
            std::string("unit_platform_contract_test") + plat::kExeSuffix);
  EXPECT_TRUE(fs::exists(self));
}

}  // namespace
