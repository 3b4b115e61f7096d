// The account store, the same cases against SQLite (one machine) and PostgreSQL (a throwaway
// cluster, as several service instances share it): accounts kept by digest, charges that keep
// their fractions, concurrent charges from two instances that lose or repeat nothing, and the real
// service charging the bytes of its answers.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "foundation/md5.h"
#include "service/accounts.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::int64_t kUnitsPerHundredth = std::int64_t{1} << qvs::kCarryBits;

class AccountsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "postgresql") {
      cluster = std::make_unique<qvtest::PostgresCluster>();
      ASSERT_TRUE(cluster->ok()) << cluster->error();
      where = cluster->uri();
    } else {
      where = dir.str() + "/accounts.sqlite";
    }
  }

  std::unique_ptr<qvs::AccountStore> Open() {
    std::string error;
    auto store = qvs::OpenAccountStore(where, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }
  // What the account holds, in charge units: the balance less what is carried (charged, not yet a
  // whole hundredth).
  std::int64_t Held(qvs::AccountStore& store, std::int32_t login) {
    bool failed = false;
    const auto a = store.Find(login, &failed);
    EXPECT_FALSE(failed);
    return a ? a->iBalance * kUnitsPerHundredth - a->iCarry : -1;
  }

  qvtest::TempDir dir;
  std::unique_ptr<qvtest::PostgresCluster> cluster;
  std::string where;
};

TEST_P(AccountsTest, AccountsAreKeptByDigestAndReplaced) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Put(99, "s3cret-Word", 1250, &error)) << error;
  ASSERT_TRUE(store->Put(99, "other", 700, &error)) << error;  // replaces, does not add a second
  ASSERT_TRUE(store->Put(-5, "x", -307, &error)) << error;
  bool failed = true;
  const auto a = store->Find(99, &failed);
  ASSERT_TRUE(a);
  EXPECT_FALSE(failed);
  char digest[33];
  md5str(digest, "other");
  EXPECT_EQ(a->sDigest, digest);
  EXPECT_EQ(a->iBalance, 700);
  EXPECT_EQ(a->iCarry, 0);
  EXPECT_FALSE(store->Find(12345, &failed));
  EXPECT_FALSE(failed) << "a missing account is no failure of the store";
  const auto all = store->List();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].login, -5);
  EXPECT_EQ(all[0].iBalance, -307);
  EXPECT_EQ(all[1].login, 99);
  EXPECT_FALSE(store->Charge(12345, 100)) << "no account, no charge";
}

// A thousand answers of 241 bytes at 1.00 per MB cost what one of 241000 bytes costs: 0.2298..., of
// which 0.22 leaves the balance and the rest is carried. Charged one by one at least a hundredth
// each, they would have cost 10.00.
TEST_P(AccountsTest, ChargesKeepTheirFractions) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Put(1, "a", 10000, &error) && store->Put(2, "b", 10000, &error)) << error;
  const std::int64_t units = 241 * 100;
  std::optional<qvs::Charged> last;
  for (int i = 0; i < 1000; ++i) last = store->Charge(1, units);
  const std::optional<qvs::Charged> once = store->Charge(2, 1000 * units);
  ASSERT_TRUE(last && once);
  EXPECT_EQ(last->iBalance, 10000 - 22);
  EXPECT_EQ(last->iCarry, 1000 * units - 22 * kUnitsPerHundredth);
  EXPECT_EQ(once->iBalance, last->iBalance);
  EXPECT_EQ(once->iCarry, last->iCarry);
  EXPECT_EQ(Held(*store, 1), 10000 * kUnitsPerHundredth - 1000 * units);
  EXPECT_EQ(Held(*store, 1), Held(*store, 2));
  // A balance that goes below zero keeps its carry right as well.
  ASSERT_TRUE(store->Charge(2, 10000 * kUnitsPerHundredth));
  EXPECT_EQ(Held(*store, 2), -1000 * units);
}

// Two store objects, as two service instances, charge one account from many threads at once.
TEST_P(AccountsTest, ConcurrentChargesAreAllCountedOnce) {
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  std::string error;
  ASSERT_TRUE(first->Put(7, "p", 500000, &error)) << error;
  constexpr int kThreads = 8, kCharges = 150;
  std::vector<std::int64_t> charged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      qvs::AccountStore& store = t % 2 ? *first : *second;
      for (int i = 0; i < kCharges; ++i) {
        const std::int64_t units = rng() % (3 * kUnitsPerHundredth);
        if (store.Charge(7, units)) charged[t] += units;
      }
    });
  for (auto& t : threads) t.join();
  std::int64_t total = 0;
  for (const std::int64_t c : charged) total += c;
  EXPECT_GT(total, 0);
  EXPECT_EQ(Held(*first, 7), 500000 * kUnitsPerHundredth - total);
}

// The real service on this store: what each answer costs follows from its bytes on the wire, and
// the balance the packets report is what the store holds after the charge.
TEST_P(AccountsTest, TheServiceChargesTheBytesItSends) {
  qvtest::ServiceProcess service({"--price", "100"}, 0, where);
  ASSERT_EQ(service.AddAccount(4711, "pw", "5"), 0);
  qvtest::StaticSite site;
  site.Page("/tiny.html", "text/html", "<html>tiny</html>");
  std::uint64_t bytes = 0;
  std::int32_t reported = 0;
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) {
    const qvtest::ServiceAnswer a = qvtest::ServiceRequest(service.port(), 4711, "pw", site.ipNet(), site.port(),
                                                           "GET /tiny.html HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(a.packets.empty()) << "request " << i;
    for (const auto& p : a.packets) bytes += QV_SERVICE_HEADER_SIZE + p.body.size();
    reported = a.packets.back().h.money;
  }
  auto store = Open();
  ASSERT_TRUE(store);
  const std::int64_t units = static_cast<std::int64_t>(bytes) * 100;
  EXPECT_EQ(Held(*store, 4711), 500 * kUnitsPerHundredth - units);
  bool failed = false;
  EXPECT_EQ(reported, store->Find(4711, &failed)->iBalance);
  EXPECT_EQ(reported, 500 - qvs::WholeHundredths(0, units));
  EXPECT_GT(reported, 500 - kRequests / 2) << "small answers are not charged a hundredth each";
}

// A database that goes away is no wrong password: the client gets the service's "unavailable" page,
// no auth-failed packet, and no login delay builds up.
TEST(PostgresAccounts, ALostDatabaseIsNoFailedLogin) {
  auto cluster = std::make_unique<qvtest::PostgresCluster>();
  ASSERT_TRUE(cluster->ok()) << cluster->error();
  qvtest::ServiceProcess service({}, 0, cluster->uri());
  ASSERT_EQ(service.AddAccount(4711, "pw", "5"), 0);
  qvtest::StaticSite site;
  site.Page("/p.html", "text/html", "<html>p</html>");
  auto request = [&] {
    return qvtest::ServiceRequest(service.port(), 4711, "pw", site.ipNet(), site.port(),
                                  "GET /p.html HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  ASSERT_NE(request().delivered.find("<html>p</html>"), std::string::npos);
  cluster.reset();
  for (int i = 0; i < 4; ++i) {
    const qvtest::ServiceAnswer a = request();
    ASSERT_EQ(a.packets.size(), 1u) << "try " << i;
    EXPECT_EQ(a.packets[0].h.type, QV_PACKET_NOCOMPRESS);
    EXPECT_EQ(a.delivered.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << a.delivered;
    EXPECT_EQ(a.delivered.find("Retry-After"), std::string::npos) << "not slowed down as a failed login";
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AccountsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
