#include "tests/support/service_cluster.h"

#include "platform/net.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "tests/support/static_site.h"

namespace qvtest {

ServiceCluster::ServiceCluster(const std::vector<std::string>& env, std::uint16_t port) {
  std::vector<std::string> args = {"LISTEN=127.0.0.1:" + std::to_string(port), "DIR=" + dir().string(),
                                   std::string("BIN=") + QV_TEST_BIN_DIR, "STOP_ON_EOF=1",
                                   "ALLOW_SITE_NET=127.0.0.0/8", "ALLOW_SITE_PORT=1024-65535"};
  args.insert(args.end(), env.begin(), env.end());
  args.push_back("/bin/bash");
  args.push_back(std::string(QV_TEST_SOURCE_DIR) + "/scripts/run-service-cluster.sh");
  script_ = plat::SpawnWithInputPipe("/usr/bin/env", args);
}

ServiceCluster::~ServiceCluster() { Stop(); }

bool ServiceCluster::WaitReady(std::uint16_t port) {
  const auto ready = [&] {
    if (!script_ || !std::filesystem::exists(dir() / "haproxy-pid")) return false;
    const plat::Socket s = ConnectTo(Ip("127.0.0.1"), port);
    if (s == plat::kInvalidSocket) return false;
    plat::Close(s);
    return true;
  };
  for (int i = 0; i < 600 && !ready(); ++i) plat::SleepMs(100);
  return ready();
}

int ServiceCluster::Stop() {
  if (!script_) return -1;
  std::FILE* script = script_;
  script_ = nullptr;
  return plat::ClosePipeAndWait(script);
}

}  // namespace qvtest
