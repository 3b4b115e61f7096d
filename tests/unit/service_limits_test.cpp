// The service's limits on their own: which site addresses it reaches, how failed logins are slowed
// down over time, and the shared memory budget.
#include <gtest/gtest.h>

#include <chrono>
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
  EXPECT_EQ(g.Wait(5, peer, t), 0);
  EXPECT_FALSE(g.Failed(5, peer, t));
  EXPECT_FALSE(g.Failed(5, peer, t));
  EXPECT_TRUE(g.Failed(5, peer, t)) << "the third failure starts the burst, logged once";
  EXPECT_EQ(g.Wait(5, peer, t), 1);
  EXPECT_EQ(g.Wait(6, peer, t), 1) << "another login from the same address waits too";
  EXPECT_EQ(g.Wait(5, other, t), 1) << "the same login from another address waits too";
  EXPECT_EQ(g.Wait(6, other, t), 0) << "others are not slowed";
  std::int64_t expected = 2;
  for (int i = 0; i < 12; ++i) {
    t += 1000 * (expected / 2);  // the previous delay has passed
    ASSERT_EQ(g.Wait(5, peer, t), 0);
    EXPECT_FALSE(g.Failed(5, peer, t)) << "no second log line in the same burst";
    EXPECT_EQ(g.Wait(5, peer, t), std::min<std::int64_t>(expected, 300)) << "failure " << i + 4;
    expected *= 2;
  }
  t += 300 * 1000;
  ASSERT_EQ(g.Wait(5, peer, t), 0);
  g.Succeeded(5, peer);
  EXPECT_FALSE(g.Failed(5, peer, t)) << "a success starts the count again";
  EXPECT_EQ(g.Wait(5, peer, t), 0);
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
