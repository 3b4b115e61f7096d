// quorvel-service: the reference compression service.
//
//   quorvel-service [--listen ADDR:PORT] [--accounts FILE] [--price HUNDREDTHS_PER_MB]
//                   [--time-window SECONDS] [--max-connections N] [--until-stdin-closes]
//   quorvel-service [--accounts FILE] accounts add LOGIN PASSWORD BALANCE
//   quorvel-service [--accounts FILE] accounts list
//
// One thread per connection, at most --max-connections at once; a connection beyond that is closed
// at once. Port 0 listens on a free port, which the "listening on" line names. With
// --until-stdin-closes the service ends when its standard input does, so that whoever started it
// through a pipe (a test, a supervisor) ends it by closing the pipe.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "service/accounts.h"
#include "service/log.h"
#include "service/session.h"

namespace {

const char* kUsage =
    "usage: quorvel-service [--listen ADDR:PORT] [--accounts FILE] [--price HUNDREDTHS_PER_MB]\n"
    "                       [--time-window SECONDS] [--max-connections N] [--until-stdin-closes]\n"
    "       quorvel-service [--accounts FILE] accounts add LOGIN PASSWORD BALANCE\n"
    "       quorvel-service [--accounts FILE] accounts list\n";

bool ParseInt(const std::string& text, long long lo, long long hi, long long* v) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  *v = n;
  return true;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Accounts(qvs::AccountStore& store, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "list") {
    for (const qvs::Account& a : store.List())
      std::printf("%d %s\n", a.login, qvs::FormatBalance(a.iBalance).c_str());
    return 0;
  }
  if (args.size() == 5 && args[1] == "add") {
    long long login = 0;
    std::int64_t balance = 0;
    if (!ParseInt(args[2], INT32_MIN, INT32_MAX, &login) || login == 0) {
      std::fprintf(stderr, "quorvel-service: LOGIN must be a non-zero 32-bit number\n");
      return 2;
    }
    if (!qvs::ParseBalance(args[4], &balance)) {
      std::fprintf(stderr, "quorvel-service: BALANCE must be a number with at most two decimals\n");
      return 2;
    }
    std::string error;
    if (!store.Put(static_cast<std::int32_t>(login), args[3], balance, &error)) {
      std::fprintf(stderr, "quorvel-service: cannot store the account: %s\n", error.c_str());
      return 1;
    }
    std::printf("account %lld: balance %s\n", login, qvs::FormatBalance(balance).c_str());
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  plat::ProcessSetup();
  std::string listen = "127.0.0.1:443";
  std::string accountsFile = "quorvel-accounts.sqlite";
  long long maxConnections = 256;
  bool untilStdinCloses = false;
  qvs::ServiceConfig cfg;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    long long v = 0;
    if (a == "--listen" && hasValue) {
      listen = argv[++i];
    } else if (a == "--accounts" && hasValue) {
      accountsFile = argv[++i];
    } else if (a == "--price" && hasValue && ParseInt(argv[i + 1], 0, 1000000000, &v)) {
      cfg.iPricePerMb = v;
      ++i;
    } else if (a == "--time-window" && hasValue && ParseInt(argv[i + 1], 1, 86400, &v)) {
      cfg.iTimeWindowSec = static_cast<std::uint32_t>(v);
      ++i;
    } else if (a == "--max-connections" && hasValue && ParseInt(argv[i + 1], 1, 100000, &v)) {
      maxConnections = v;
      ++i;
    } else if (a == "--until-stdin-closes") {
      untilStdinCloses = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }

  qvs::AccountStore store;
  std::string error;
  if (!store.Open(accountsFile, &error)) {
    std::fprintf(stderr, "quorvel-service: cannot open the accounts file %s: %s\n", accountsFile.c_str(),
                 error.c_str());
    return 1;
  }
  if (!rest.empty()) return rest[0] == "accounts" ? Accounts(store, rest) : Usage();

  const std::size_t colon = listen.rfind(':');
  long long port = 0;
  std::uint32_t ip = 0;
  if (colon == std::string::npos || !ParseInt(listen.substr(colon + 1), 0, 65535, &port) ||
      !plat::ResolveIPv4(listen.substr(0, colon), &ip)) {
    std::fprintf(stderr, "quorvel-service: --listen wants ADDR:PORT, got %s\n", listen.c_str());
    return 2;
  }
  if (!plat::NetStartup()) return 1;
  const plat::Socket ls = plat::TcpSocket();
  if (ls == plat::kInvalidSocket || !plat::Bind(ls, ip, static_cast<std::uint16_t>(port)) ||
      !plat::Listen(ls, plat::kMaxBacklog)) {
    std::fprintf(stderr, "quorvel-service: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  std::uint16_t bound = 0;
  plat::LocalPort(ls, &bound);
  qvs::Log(0, "listening on %s:%u, accounts in %s", listen.substr(0, colon).c_str(), bound, accountsFile.c_str());

  if (untilStdinCloses)
    plat::StartThread([] {
      char sink[256];
      while (std::fread(sink, 1, sizeof sink, stdin) > 0) {
      }
      qvs::Log(0, "standard input closed; service ends");
      std::_Exit(0);
    });

  std::atomic<long long> active{0};
  std::uint64_t nextConn = 0;
  for (;;) {
    std::uint32_t peer = 0;
    int addrLen = 16;
    const plat::Socket s = plat::Accept(ls, &peer, &addrLen);
    if (s == plat::kInvalidSocket) {
      plat::SleepMs(100);  // out of descriptors, for instance: do not spin
      continue;
    }
    const std::uint64_t conn = ++nextConn;
    if (active.load() >= maxConnections) {
      qvs::Log(conn, "connection limit of %lld reached; closed", maxConnections);
      plat::Close(s);
      continue;
    }
    ++active;
    if (!plat::StartThread([s, peer, conn, &store, &cfg, &active] {
          qvs::ServeConnection(s, peer, store, cfg, conn);
          --active;
        })) {
      --active;
      plat::Close(s);
    }
  }
}
