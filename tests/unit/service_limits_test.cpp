// The service's limits on their own: which site addresses it reaches, how failed logins are slowed
// down over time, and the shared memory budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "service/limits.h"
#include "tests/support/static_site.h"

namespace {

using qvtest::Ip;

TEST(SiteNets, OnlyPublicAddressesUnlessAllowed) {
  const struct {
    const char* ip;
    bool reachable;
  } cases[] = {
      {"127.0.0.1", false},       {"127.255.255.254", false}, {"10.0.0.1", false},
      {"10.255.255.255", false},  {"172.16.0.1", false},      {"172.31.255.255", false},
      {"192.168.1.1", false},     {"169.254.169.254", false}, {"224.0.0.1", false},
      {"239.255.255.250", false}, {"0.0.0.0", false},         {"100.64.0.1", false},
      {"255.255.255.255", false}, {"240.0.0.1", false},       {"198.18.0.1", false},
      {"172.15.255.255", true},   {"172.32.0.0", true},       {"11.0.0.1", true},
      {"192.169.0.1", true},      {"169.253.255.255", true},  {"223.255.255.255", true},
      {"93.184.216.34", true},    {"100.128.0.1", true},      {"126.255.255.255", true},
  };
  qvs::SiteNets nets;
  for (const auto& c : cases) EXPECT_EQ(nets.Reachable(Ip(c.ip)), c.reachable) << c.ip;
  qvs::Net loop;
  ASSERT_TRUE(qvs::ParseNet("127.0.0.0/8", &loop));
  nets.Allow(loop);
  EXPECT_TRUE(nets.Reachable(Ip("127.0.0.1")));
  EXPECT_TRUE(nets.Reachable(Ip("127.9.8.7")));
  EXPECT_FALSE(nets.Reachable(Ip("10.0.0.1")));
  qvs::Net one;
  ASSERT_TRUE(qvs::ParseNet("192.168.5.7", &one));  // a lone address is /32
  nets.Allow(one);
  EXPECT_TRUE(nets.Reachable(Ip("192.168.5.7")));
  EXPECT_FALSE(nets.Reachable(Ip("192.168.5.8")));
}

TEST(SiteNets, RangesAreReadStrictly) {
  qvs::Net n;
  for (const char* bad : {"", "127.0.0", "127.0.0.0/33", "256.0.0.0/8", "1.2.3.4/", "1.2.3.4/x", "1.2.3.4.5",
                          "a.b.c.d", "1.2.3.4/8/8", " 1.2.3.4", "1..2.3", "01234.1.1.1"})
    EXPECT_FALSE(qvs::ParseNet(bad, &n)) << bad;
  ASSERT_TRUE(qvs::ParseNet("0.0.0.0/0", &n));
  EXPECT_TRUE(n.Contains(Ip("8.8.8.8")));
  ASSERT_TRUE(qvs::ParseNet("172.16.0.0/12", &n));
  EXPECT_TRUE(n.Contains(Ip("172.20.1.1")));
  EXPECT_FALSE(n.Contains(Ip("172.32.0.0")));
}

// Times are the guard's own milliseconds, so the whole course of a burst runs without waiting.
TEST(LoginGuard, DelaysDoubleAfterAFewFailuresAndASuccessEndsThem) {
  qvs::LoginGuard g;
  const std::uint32_t peer = Ip("203.0.113.9"), other = Ip("198.51.100.1");
  std::int64_t t = 1000000;
  using Started = qvs::LoginGuard::Started;
  EXPECT_EQ(g.Wait(5, peer, t), 0);
  EXPECT_EQ(g.Failed(5, peer, t), Started::kNothing);
  EXPECT_EQ(g.Failed(5, peer, t), Started::kNothing);
  EXPECT_EQ(g.Failed(5, peer, t), Started::kPairDelays) << "the third failure starts the burst, logged once";
  EXPECT_EQ(g.Wait(5, peer, t), 1);
  EXPECT_EQ(g.Wait(6, peer, t), 0) << "another login from the same address is not slowed by this login's burst";
  EXPECT_EQ(g.Wait(5, other, t), 0) << "the same login from another address is not slowed";
  std::int64_t expected = 2;
  for (int i = 0; i < 12; ++i) {
    t += 1000 * std::min<std::int64_t>(expected / 2, 300);  // the previous delay has passed
    ASSERT_EQ(g.Wait(5, peer, t), 0);
    EXPECT_NE(g.Failed(5, peer, t), Started::kPairDelays) << "no second log line in the same burst";
    EXPECT_EQ(g.Wait(5, peer, t), std::min<std::int64_t>(expected, 300)) << "failure " << i + 4;
    expected *= 2;
  }
  t += 300 * 1000;
  ASSERT_EQ(g.Wait(5, peer, t), 0);
  g.Succeeded(5, peer);
  EXPECT_EQ(g.Wait(5, peer, t), 0);
  EXPECT_EQ(g.Failed(5, peer, t), Started::kNothing) << "a success starts the pair's count again";
  EXPECT_EQ(g.Wait(5, peer, t), 64) << "while the address's run of 16 failures goes on: no success ends it";
}

// What each side may do after the other's failures and successes.
TEST(LoginGuard, ASuccessEndsOnlyItsOwnPairAndNobodyIsKeptOutFromElsewhere) {
  const std::uint32_t a = Ip("203.0.113.9"), b = Ip("198.51.100.1");
  constexpr std::int32_t kTarget = 5, kOwn = 6;
  using Step = std::function<void(qvs::LoginGuard&, std::int64_t)>;
  auto fail = [](std::int32_t login, std::uint32_t peer, int n) {
    return [=](qvs::LoginGuard& g, std::int64_t t) {
      for (int i = 0; i < n; ++i) g.Failed(login, peer, t);
    };
  };
  auto succeed = [](std::int32_t login, std::uint32_t peer) {
    return [=](qvs::LoginGuard& g, std::int64_t) { g.Succeeded(login, peer); };
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::int32_t login;
    std::uint32_t from;
    bool waits;
  } cases[] = {
      {"the attacker's own success leaves the target's pair slowed", {fail(kTarget, a, 3), succeed(kOwn, a)},
       kTarget, a, true},
      {"the attacker's own success leaves its address slowed", {fail(kTarget, a, 1), fail(7, a, 4), fail(8, a, 5),
       succeed(kOwn, a)}, kOwn, a, true},
      {"the target's success elsewhere leaves the attacker's pair slowed", {fail(kTarget, a, 3), succeed(kTarget, b)},
       kTarget, a, true},
      {"the target's success from the attacker's address ends that pair", {fail(kTarget, a, 3), succeed(kTarget, a)},
       kTarget, a, false},
      {"the owner elsewhere is not kept out by any number of failures", {fail(kTarget, a, 500)}, kTarget, b, false},
      {"nor are other logins from elsewhere", {fail(kTarget, a, 500)}, kOwn, b, false},
      {"a few failures of another login from the address slow nobody", {fail(7, a, 2)}, kTarget, a, false},
  };
  for (const auto& c : cases) {
    qvs::LoginGuard g;
    const std::int64_t t = 1000000;
    for (const Step& step : c.steps) step(g, t);
    EXPECT_EQ(g.Wait(c.login, c.from, t) > 0, c.waits) << c.what;
  }
}

// Attackers from one address that try as fast as the guard lets them, for three days: each gets
// at most kDailyFailures failures in any 24 hours, whatever it does between them, and is not shut
// out for good.
TEST(LoginGuard, AnAddressFailsAtMostAHundredTimesInAnyDay) {
  const std::uint32_t a = Ip("203.0.113.9");
  constexpr std::int32_t kOwn = 1;
  const struct {
    const char* what;
    std::function<std::int32_t(int)> target;  // the login of the i-th guess
    bool succeedsBetween;                     // logs in with its own account after every second guess
  } cases[] = {
      {"one login", [](int) { return 5; }, false},
      {"each target twice, then its own account", [](int i) { return 100 + i / 2; }, true},
      {"a new login every time", [](int i) { return 100 + i; }, false},
  };
  constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
  for (const auto& c : cases) {
    qvs::LoginGuard g;
    const std::int64_t start = 5 * kDayMs;
    std::vector<std::int64_t> failures;
    for (std::int64_t t = start; t < start + 3 * kDayMs && failures.size() < 10000;) {
      const std::int32_t login = c.target(static_cast<int>(failures.size()));
      if (const std::int64_t wait = g.Wait(login, a, t)) {
        t += wait * 1000;
        continue;
      }
      g.Failed(login, a, t);
      failures.push_back(t);
      if (c.succeedsBetween && failures.size() % 2 == 0) g.Succeeded(kOwn, a);
      t += 10;
    }
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; j < failures.size(); ++j) {
      while (failures[j] - failures[i] >= kDayMs) ++i;
      most = std::max(most, j - i + 1);
    }
    EXPECT_LE(most, static_cast<std::size_t>(qvs::LoginGuard::kDailyFailures)) << c.what;
    EXPECT_GE(failures.size(), 200u) << c.what << ": tries go on once old failures are a day old";
  }
}

// A flood of failures from ever new addresses: the table stays bounded, addresses beyond it are
// still slowed down (with their /16 network), and what is over is forgotten.
TEST(LoginGuard, TheTableStaysBoundedUnderAFloodOfAddresses) {
  qvs::LoginGuard g;
  std::int64_t t = 1000000;
  constexpr std::uint32_t kFlood = 300000;
  // 10.x.y.z in network order, x.y.z being the number i.
  auto address = [](std::uint32_t i) {
    const unsigned char bytes[4] = {10, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                                    static_cast<unsigned char>(i)};
    std::uint32_t ip;
    std::memcpy(&ip, bytes, 4);
    return ip;
  };
  for (std::uint32_t i = 0; i < kFlood; ++i) g.Failed(static_cast<std::int32_t>(i), address(i), t + i / 100);
  EXPECT_LE(g.Records(), qvs::LoginGuard::kMaxPairs + qvs::LoginGuard::kMaxAddresses + 65536);
  const std::uint32_t late = Ip("10.200.1.1");  // an address the table has no room for
  for (int i = 0; i < qvs::LoginGuard::kAddressFreeFailures; ++i) g.Failed(1000 + i, late, t + kFlood / 100);
  EXPECT_GT(g.Wait(2000, late, t + kFlood / 100), 0) << "counted with its network";
  EXPECT_GT(g.Wait(2000, Ip("10.200.1.2"), t + kFlood / 100), 0) << "which shares the delay";
  EXPECT_EQ(g.Wait(2000, Ip("10.201.1.2"), t + kFlood / 100), 0) << "other networks do not";
  t += 26LL * 3600 * 1000;
  g.Failed(1, Ip("192.0.2.1"), t);
  EXPECT_LE(g.Records(), 2u) << "a day later only the newest failure is held";
}

TEST(MemoryBudget, SharesNeverPassTheLimit) {
  qvs::MemoryBudget budget(1000);
  {
    qvs::BudgetShare a(budget), b(budget);
    EXPECT_TRUE(a.GrowTo(600));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.GrowTo(500)) << "not given back within the wait";
    EXPECT_GE(std::chrono::steady_clock::now() - start, qvs::MemoryBudget::kWait);
    EXPECT_EQ(b.held(), 0u);
    EXPECT_TRUE(b.GrowTo(400));
    EXPECT_TRUE(a.GrowTo(500)) << "a share never shrinks by asking for less";
    EXPECT_EQ(budget.used(), 1000u);
  }
  EXPECT_EQ(budget.used(), 0u);
  // More than the whole limit is refused at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.Take(1001));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Many threads at once: the sum of the shares granted never passes the limit.
  qvs::MemoryBudget shared(10000);
  std::atomic<int> over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        qvs::BudgetShare s(shared);
        if (s.GrowTo(3000) && shared.used() > 10000) ++over;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(over, 0);
  EXPECT_EQ(shared.used(), 0u);
}

// A picture that finds the budget held by others waits for them to give it back, instead of
// passing as it came while the memory frees a moment later.
TEST(MemoryBudget, WhatIsGivenBackWhileOneWaitsIsTaken) {
  qvs::MemoryBudget budget(1000);
  auto first = std::make_unique<qvs::BudgetShare>(budget);
  ASSERT_TRUE(first->GrowTo(800));
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.reset();
  });
  qvs::BudgetShare second(budget);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(second.GrowTo(700));
  EXPECT_LT(std::chrono::steady_clock::now() - start, qvs::MemoryBudget::kWait);
  giver.join();
  EXPECT_EQ(budget.used(), 700u);
}

}  // namespace
