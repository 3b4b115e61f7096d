// The cluster of scripts/run-service-cluster.sh for a test: PostgreSQL, the instances and HAProxy
// in a folder of the test's own, on free loopback ports; everything the script started ends when
// the object goes (it stops when its standard input closes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvtest {

class ServiceCluster {
 public:
  // `env`: further settings of the script (INSTANCES, TLS_LISTEN, SSL_CERT_FILE, ...).
  explicit ServiceCluster(const std::vector<std::string>& env, std::uint16_t port);
  ~ServiceCluster();
  ServiceCluster(const ServiceCluster&) = delete;
  ServiceCluster& operator=(const ServiceCluster&) = delete;

  // Waits (up to a minute) until HAProxy takes connections on `port` (the plain or the TLS one).
  bool WaitReady(std::uint16_t port);
  // Ends the script and what it started; its exit status.
  int Stop();
  // The script's folder: the logs, service.crt, instance-pids.
  std::filesystem::path dir() const { return dir_.path() / "cluster"; }

 private:
  TempDir dir_;
  std::FILE* script_ = nullptr;
};

}  // namespace qvtest
