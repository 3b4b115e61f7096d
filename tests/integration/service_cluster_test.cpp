// The client in front of the cluster of scripts/run-service-cluster.sh when one instance dies
// outright while it holds requests whose answers have not begun.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/qvcKernel.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/client_process.h"
#include "tests/support/exchange_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/scripted_site.h"
#include "tests/support/service_cluster.h"
#include "tests/support/static_site.h"

namespace {

// Every page in flight arrives whole: the requests that the dead instance held go direct, as the
// watchdog would have routed them had it seen the service gone, and the balancer sends no new
// connection to it. Before, each of them got an empty reply.
TEST(ServiceCluster, PagesInFlightArriveWholeWhenOneInstanceDies) {
  constexpr int kPages = 60;  // 20 an instance, within each instance's caps for one address and account
  qvtest::LogCapture log;
  qvtest::ScriptedSite site;
  std::string body;
  for (int i = 0; body.size() < 20000; ++i) body += "<p>paragraph " + std::to_string(i) + " of the page</p>\n";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  // Held until the instance has died, so that no answer has begun.
  site.On("/p.html", {{{answer, 0, true}}});

  const std::uint16_t port = qvtest::FreePorts(1)[0];
  qvtest::ServiceCluster cluster({"INSTANCES=3"}, port);
  ASSERT_TRUE(cluster.WaitReady(port)) << "the cluster did not start";

  qvtest::InProcessProxy proxy;
  ClientContext& ctx = proxy.ctx;
  Program_Options po = GetProgramOptions(ctx);
  po.iLogin = 1001;
  po.sPassword = qvtest::PasswordDigest("demo");
  SetProgramOptions(ctx, po);
  ctx.serviceHostName = "127.0.0.1";
  ctx.servicePort = port;
  ctx.bOnLine = true;

  std::vector<std::string> got(kPages);
  std::vector<std::thread> browsers;
  for (int i = 0; i < kPages; ++i)
    browsers.emplace_back([&, i] {
      const plat::Socket s = qvtest::ConnectFrom("127.0.0.1", proxy.port());
      if (s == plat::kInvalidSocket) return;
      plat::SetRecvLimit(s, plat::Deadline::EachWait(30000));
      if (qvtest::SendAll(s, qvtest::ProxyGet(site.hostPort(), "/p.html"))) got[i] = qvtest::RecvUntilClosed(s);
      plat::Close(s);
    });
  for (int i = 0; i < 300 && site.Held() < kPages; ++i) plat::SleepMs(100);
  ASSERT_EQ(site.Held(), kPages) << "not every request reached the site through the cluster";

  std::ifstream pids(cluster.dir() / "instance-pids");
  std::string victim;
  ASSERT_TRUE(std::getline(pids, victim));
  EXPECT_EQ(plat::RunAndWait("/bin/kill", {"-KILL", victim}), 0);
  plat::SleepMs(300);
  site.Release();
  for (std::thread& t : browsers) t.join();
  ctx.bOnLine = false;

  int whole = 0;
  for (const std::string& page : got) whole += page == answer ? 1 : 0;
  EXPECT_EQ(whole, kPages);
  EXPECT_TRUE(log.Contains("the service failed before its answer began: the request goes direct"))
      << "no request was held by the instance that died";
  EXPECT_GT(site.Requests().size(), static_cast<std::size_t>(kPages)) << "none went direct";
  EXPECT_EQ(cluster.Stop(), 0);
}

}  // namespace
