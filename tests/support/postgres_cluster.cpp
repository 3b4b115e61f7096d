#include "platform/process.h"
#include "platform/testing.h"
#include "tests/support/postgres_cluster.h"

#include <filesystem>
#include <vector>

namespace qvtest {

namespace {

constexpr int kPort = 5432;  // only names the socket file, which lies in the cluster's own folder

// The newest server installed the Debian way, /usr/lib/postgresql/VERSION/bin.
std::filesystem::path ServerBinDir() {
  std::filesystem::path best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!std::filesystem::exists(e.path() / "bin" / "postgres")) continue;
    if (std::stoi(name) > bestVersion) bestVersion = std::stoi(name), best = e.path() / "bin";
  }
  return best;
}

// `program` with `args`, as the postgres user when we are root.
std::pair<std::string, std::vector<std::string>> AsServerUser(const std::string& program,
                                                              std::vector<std::string> args) {
  if (!plat::IsSuperuser()) return {program, args};
  std::vector<std::string> all = {"--reuid", "postgres", "--regid", "postgres", "--init-groups", "--", program};
  all.insert(all.end(), args.begin(), args.end());
  return {"/usr/bin/setpriv", all};
}

}  // namespace

PostgresCluster::PostgresCluster() {
  bin_ = ServerBinDir();
  const std::filesystem::path& bin = bin_;
  if (bin.empty()) {
    error_ = "no PostgreSQL server in /usr/lib/postgresql (Debian's package postgresql)";
    return;
  }
  const std::string dir = dir_.str();
  if (plat::IsSuperuser() && plat::RunAndWait("/bin/chown", {"postgres:postgres", dir}) != 0) {
    error_ = "cannot hand " + dir + " to the postgres user";
    return;
  }
  const auto [initdb, initArgs] = AsServerUser((bin / "initdb").string(),
                                               {"-D", dir + "/data", "-A", "trust", "-U", "qvtest", "--no-sync",
                                                "-E", "UTF8", "--no-instructions"});
  if (plat::RunAndWait(initdb, initArgs) != 0) {
    error_ = "initdb failed";
    return;
  }
  const auto [postgres, args] = AsServerUser((bin / "postgres").string(),
                                             {"-D", dir + "/data", "-k", dir, "-p", std::to_string(kPort), "-c",
                                              "listen_addresses=", "-F", "-c", "max_connections=60"});
  process_ = plat::StartProcess(postgres, args, dir);
  if (!process_) {
    error_ = "cannot start postgres";
    return;
  }
  const std::string isready = (bin / "pg_isready").string();
  for (int i = 0; i < 200; ++i) {
    if (plat::RunAndWait(isready, {"-q", "-h", dir, "-p", std::to_string(kPort)}) == 0) return;
    int status = 0;
    if (plat::WaitProcess(process_, 50, &status)) break;
  }
  error_ = "postgres did not start accepting connections";
  plat::KillProcess(process_);
  plat::ReleaseProcess(process_);
  process_ = nullptr;
}

PostgresCluster::~PostgresCluster() {
  if (!process_) return;
  // A fast shutdown (pg_ctl signals the pid in the cluster's own pid file) ends the sessions that
  // a service still holds; a kill follows if it does not come.
  const auto [pgctl, args] = AsServerUser((bin_ / "pg_ctl").string(), {"stop", "-D", dir_.str() + "/data", "-m", "fast",
                                                                     "-w", "-s"});
  plat::RunAndWait(pgctl, args);
  int status = 0;
  if (!plat::WaitProcess(process_, 5000, &status)) plat::KillProcess(process_);
  plat::WaitProcess(process_, 5000, &status);
  plat::ReleaseProcess(process_);
}

std::string PostgresCluster::uri() const {
  return "postgresql:///postgres?host=" + dir_.str() + "&port=" + std::to_string(kPort) + "&user=qvtest";
}

}  // namespace qvtest
