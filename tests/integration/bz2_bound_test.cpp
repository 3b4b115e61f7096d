// What a bz2 or br packet may ask of the client: a packet of a few hundred bytes that declares a
// gigabyte must neither make the client reserve it nor unpack it, and no log line carries a whole
// answer.
// The array allocations of this test program are counted to see the largest one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "core/exchange.h"
#include "core/qvcKernel.h"
#include "tests/support/codings.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"

namespace {
std::atomic<std::size_t> largestArray{0};

void* CountedAlloc(std::size_t n) {
  std::size_t seen = largestArray.load();
  while (n > seen && !largestArray.compare_exchange_weak(seen, n)) {
  }
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new[](std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using qvtest::Bz2;
using qvtest::FakeService;
using qvtest::Packet;

class Bz2Bound : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.serviceHostName = "127.0.0.1";
    ctx.servicePort = fake.port();
    Program_Options po;
    po.iLogin = 1234;
    po.sPassword = "0123456789abcdef0123456789abcdef";
    SetProgramOptions(ctx, po);
  }

  std::string Run() {
    return qvtest::ExchangeThroughService(ctx, "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", qvtest::Ip("10.0.0.1"),
                                          80);
  }

  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  FakeService fake;
  ClientContext ctx;
  qvtest::LogCapture log;
};

TEST_F(Bz2Bound, AGigabyteDeclaredBySmallPacketIsNeitherReservedNorUnpacked) {
  // 24 MiB of zeros pack into a few hundred bytes; the packet declares 1 GiB. The br one packs
  // them in brotli's largest ordinary window, and one in the window of the area's size.
  const std::string zeros(24u << 20, '\0');
  const struct {
    const char* what;
    std::uint16_t type;
    std::string bomb;
    const char* refused;
  } cases[] = {
      {"bz2", QV_PACKET_BZ2, Bz2(zeros), "bz2 don't worked. skeep packet"},
      {"br", QV_PACKET_BROTLI, qvtest::Brotli(zeros, 24), "br packet does not unpack. skip packet"},
      {"br in a 4 MiB window", QV_PACKET_BROTLI, qvtest::Brotli(zeros, 22), "br packet does not unpack. skip packet"},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.bomb.size(), 2000u) << c.what;
    std::string page(150000, 'p');
    fake.Expect({FakeService::Send(Packet(c.type, c.bomb, 1u << 30) +
                                   Packet(QV_PACKET_BZ2, Bz2(page), static_cast<std::uint32_t>(page.size())))});
    log.Clear();
    largestArray = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = Run();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(got == page) << c.what << ": the oversized packet is dropped, the next one delivered";
    EXPECT_EQ(log.Count(c.refused), 1u) << c.what;
    EXPECT_LE(largestArray.load(), std::size_t{QV_MAX_PACKET_UNPACKED} + 1) << c.what;
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << c.what;
    std::size_t longest = 0;
    for (const std::string& m : log.Messages()) longest = std::max(longest, m.size());
    EXPECT_LT(longest, 4096u) << c.what << ": a log line carries the content";
  }
}

}  // namespace
