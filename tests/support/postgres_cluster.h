// A throwaway PostgreSQL cluster for a test: Debian's initdb and postgres in a fresh folder,
// listening only on a Unix socket in that folder, stopped by its process id when the object goes.
// PostgreSQL refuses to run as root, so as root it runs as the "postgres" user that Debian's
// package creates.
#pragma once

#include <filesystem>
#include <string>

#include "platform/testing.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class PostgresCluster {
 public:
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  bool ok() const { return process_ != nullptr; }
  const std::string& error() const { return error_; }
  // A libpq connection URI for the cluster's database "postgres".
  std::string uri() const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::string error_;
  plat::Process* process_ = nullptr;
};

}  // namespace qvtest
