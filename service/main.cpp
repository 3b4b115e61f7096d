// quorvel-service: the reference compression service.
//
//   quorvel-service [--listen ADDR:PORT] [--tls-listen ADDR:PORT --cert FILE --key FILE]
//                   [--accounts FILE|postgresql://...] [options]
//   quorvel-service [--accounts FILE|postgresql://...] accounts add LOGIN PASSWORD BALANCE
//   quorvel-service [--accounts FILE|postgresql://...] accounts list
//
// One event loop holds every connection until it shows what it is; watchdog connections stay
// there, a request's header is checked by a small stage of threads, and each authenticated request
// gets an exchange slot and a thread of its own. With --tls-listen the same protocol also comes over
// TLS links, which present the certificate chain of --cert with the key of --key. Port 0 listens on
// a free port, which the "listening on" line names. With --until-stdin-closes the service ends when its standard input
// does, so that whoever started it through a pipe (a test, a supervisor) ends it by closing the pipe.
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tls.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "service/accounts.h"
#include "service/log.h"
#include "service/server.h"
#include "service/session.h"

namespace {

const char* kUsage =
    "usage: quorvel-service [--listen ADDR:PORT] [--tls-listen ADDR:PORT --cert FILE --key FILE]\n"
    "                       [--accounts FILE|postgresql://...] [options]\n"
    "       quorvel-service [--accounts FILE|postgresql://...] accounts add LOGIN PASSWORD BALANCE\n"
    "       quorvel-service [--accounts FILE|postgresql://...] accounts list\n"
    "options:\n"
    "  --tls-listen ADDR:PORT      also take TLS links there (with --cert and --key)\n"
    "  --cert FILE                 the TLS links' certificate chain, PEM, leaf first\n"
    "  --key FILE                  its private key, PEM\n"
    "  --price HUNDREDTHS_PER_MB   charge per megabyte sent (default 100)\n"
    "  --time-window SECONDS       how far a client's clock may be off (default 300)\n"
    "  --client-timeout SECONDS    longest wait for a client's read or write (default 30)\n"
    "  --site-timeout SECONDS      likewise for a web site (default 60)\n"
    "  --exchange-timeout SECONDS  the longest one request may take, answer included (default 600)\n"
    "  --max-connections N         connections at once, watchdogs included (default 16384)\n"
    "  --max-per-peer N            connections at once from one address (default 256)\n"
    "  --max-exchanges N           requests served at once (default 256)\n"
    "  --max-exchanges-per-peer N  of them from one address (default 32)\n"
    "  --max-exchanges-per-account N  of them for one account (default 32)\n"
    "  --max-memory MB             memory for images in flight (default 512)\n"
    "  --allow-site-net CIDR       also fetch from this non-public range (repeatable)\n"
    "  --allow-site-port N[-M]     also fetch from these ports; 80 and 443 always (repeatable)\n"
    "  --proxy-protocol-from CIDR  peers (a load balancer) that open with a PROXY v1 line\n"
    "  --until-stdin-closes        end when the standard input ends\n";

bool ParseInt(const std::string& text, long long lo, long long hi, long long* v) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// "N" or "N-M", within 1-65535.
bool ParsePorts(const std::string& text, std::uint16_t* first, std::uint16_t* last) {
  const std::size_t dash = text.find('-');
  long long a = 0, b = 0;
  if (!ParseInt(text.substr(0, dash), 1, 65535, &a)) return false;
  b = a;
  if (dash != std::string::npos && (!ParseInt(text.substr(dash + 1), a, 65535, &b))) return false;
  *first = static_cast<std::uint16_t>(a);
  *last = static_cast<std::uint16_t>(b);
  return true;
}

// "ADDR:PORT" into an address and a port (0: any free one).
bool ParseListen(const std::string& text, std::uint32_t* ip, std::uint16_t* port) {
  const std::size_t colon = text.rfind(':');
  long long p = 0;
  if (colon == std::string::npos || !ParseInt(text.substr(colon + 1), 0, 65535, &p) ||
      !plat::ResolveIPv4(text.substr(0, colon), ip))
    return false;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

// A listening socket and the port it got; kInvalidSocket when the address cannot be listened on.
plat::Socket ListenOn(std::uint32_t ip, std::uint16_t port, std::uint16_t* bound) {
  const plat::Socket s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) return s;
  if (!plat::Bind(s, ip, port) || !plat::Listen(s, plat::kMaxBacklog) || !plat::LocalPort(s, bound)) {
    plat::Close(s);
    return plat::kInvalidSocket;
  }
  return s;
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
  std::string tlsListen, certFile, keyFile;
  std::string accountsWhere = "quorvel-accounts.sqlite";
  bool untilStdinCloses = false;
  qvs::ServiceConfig cfg;
  qvs::ServerLimits limits;
  std::vector<qvs::Net> allowSites;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> allowPorts;
  long long maxMemoryMb = 512;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    const std::string value = hasValue ? argv[i + 1] : "";
    long long v = 0;
    qvs::Net net;
    std::uint16_t first = 0, last = 0;
    auto number = [&](long long lo, long long hi) { return hasValue && ParseInt(value, lo, hi, &v) && (++i, true); };
    if (a == "--listen" && hasValue) {
      listen = argv[++i];
    } else if (a == "--tls-listen" && hasValue) {
      tlsListen = argv[++i];
    } else if (a == "--cert" && hasValue) {
      certFile = argv[++i];
    } else if (a == "--key" && hasValue) {
      keyFile = argv[++i];
    } else if (a == "--accounts" && hasValue) {
      accountsWhere = argv[++i];
    } else if (a == "--price" && number(0, 1000000)) {
      cfg.iPricePerMb = v;
    } else if (a == "--time-window" && number(1, 86400)) {
      cfg.iTimeWindowSec = static_cast<std::uint32_t>(v);
    } else if (a == "--client-timeout" && number(1, 3600)) {
      cfg.iClientTimeoutMs = static_cast<std::uint32_t>(v * 1000);
    } else if (a == "--site-timeout" && number(1, 3600)) {
      cfg.iSiteTimeoutMs = static_cast<std::uint32_t>(v * 1000);
    } else if (a == "--max-connections" && number(1, 10000000)) {
      limits.iMaxConnections = static_cast<long>(v);
    } else if (a == "--max-per-peer" && number(1, 10000000)) {
      limits.iMaxPerPeer = static_cast<long>(v);
    } else if (a == "--max-exchanges" && number(1, 100000)) {
      limits.iMaxExchanges = static_cast<long>(v);
    } else if (a == "--max-exchanges-per-peer" && number(1, 100000)) {
      limits.iMaxExchangesPerPeer = static_cast<long>(v);
    } else if (a == "--max-exchanges-per-account" && number(1, 100000)) {
      limits.iMaxExchangesPerAccount = static_cast<long>(v);
    } else if (a == "--exchange-timeout" && number(1, 86400)) {
      cfg.iExchangeTimeoutMs = static_cast<std::uint32_t>(v * 1000);
    } else if (a == "--max-memory" && number(1, 1 << 20)) {
      maxMemoryMb = v;
    } else if (a == "--allow-site-net" && hasValue && qvs::ParseNet(value, &net)) {
      allowSites.push_back(net);
      ++i;
    } else if (a == "--allow-site-port" && hasValue && ParsePorts(value, &first, &last)) {
      allowPorts.emplace_back(first, last);
      ++i;
    } else if (a == "--proxy-protocol-from" && hasValue && qvs::ParseNet(value, &net)) {
      limits.proxyFrom.push_back(net);
      ++i;
    } else if (a == "--until-stdin-closes") {
      untilStdinCloses = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "quorvel-service: %s: unknown option or bad value\n", a.c_str());
      return Usage();
    } else {
      rest.push_back(a);
    }
  }

  std::string error;
  const std::unique_ptr<qvs::AccountStore> store = qvs::OpenAccountStore(accountsWhere, &error);
  // A URI may carry a password: only its scheme is named.
  const std::string storeName = accountsWhere.find("://") != std::string::npos
                                    ? accountsWhere.substr(0, accountsWhere.find("://")) + " database"
                                    : accountsWhere;
  if (!store) {
    std::fprintf(stderr, "quorvel-service: cannot open the accounts in %s: %s\n", storeName.c_str(), error.c_str());
    return 1;
  }
  if (!rest.empty()) return rest[0] == "accounts" ? Accounts(*store, rest) : Usage();

  std::uint32_t ip = 0, tlsIp = 0;
  std::uint16_t port = 0, tlsPort = 0;
  if (!ParseListen(listen, &ip, &port)) {
    std::fprintf(stderr, "quorvel-service: --listen wants ADDR:PORT, got %s\n", listen.c_str());
    return 2;
  }
  if (!tlsListen.empty() && !ParseListen(tlsListen, &tlsIp, &tlsPort)) {
    std::fprintf(stderr, "quorvel-service: --tls-listen wants ADDR:PORT, got %s\n", tlsListen.c_str());
    return 2;
  }
  if (tlsListen.empty() != certFile.empty() || certFile.empty() != keyFile.empty()) {
    std::fprintf(stderr, "quorvel-service: --tls-listen, --cert and --key go together\n");
    return 2;
  }
  qvs::Listeners listeners;
  if (!tlsListen.empty()) {
    listeners.tlsContext = tls::Context::ServerFromFiles(certFile, keyFile, false, &error);
    if (!listeners.tlsContext) {
      std::fprintf(stderr, "quorvel-service: %s\n", error.c_str());
      return 1;
    }
    // An idle session (a watchdog held for hours) keeps no buffers.
    SSL_CTX_set_mode(listeners.tlsContext->get(), SSL_MODE_RELEASE_BUFFERS);
  }
  const std::shared_ptr<tls::Context> siteTls = tls::Context::Client("", {"http/1.1"}, &error);
  if (!siteTls) {
    std::fprintf(stderr, "quorvel-service: %s\n", error.c_str());
    return 1;
  }
  // Every connection is a descriptor: the caps must fit in what the system lets the process open,
  // with room for the exchanges' site connections and the store.
  const long files = plat::RaiseOpenFileLimit();
  const long fit = files - 2 * limits.iMaxExchanges - 64;
  if (files > 0 && limits.iMaxConnections > fit) {
    qvs::Log(0, "only %ld open files allowed (ulimit -n): at most %ld connections instead of %ld", files,
             std::max(1L, fit), limits.iMaxConnections);
    limits.iMaxConnections = std::max(1L, fit);
  }
  if (!plat::NetStartup()) return 1;
  std::uint16_t bound = 0, tlsBound = 0;
  listeners.plain = ListenOn(ip, port, &bound);
  if (listeners.plain == plat::kInvalidSocket) {
    std::fprintf(stderr, "quorvel-service: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  if (!tlsListen.empty() && (listeners.tls = ListenOn(tlsIp, tlsPort, &tlsBound)) == plat::kInvalidSocket) {
    std::fprintf(stderr, "quorvel-service: cannot listen on %s: %s\n", tlsListen.c_str(), std::strerror(errno));
    return 1;
  }
  qvs::Log(0, "listening on %s:%u, accounts in %s", listen.substr(0, listen.rfind(':')).c_str(), bound,
           storeName.c_str());
  if (!tlsListen.empty())
    qvs::Log(0, "listening for TLS links on %s:%u, certificate %s", tlsListen.substr(0, tlsListen.rfind(':')).c_str(),
             tlsBound, certFile.c_str());
  qvs::Log(0,
           "caps: %ld connections, %ld per address, %ld exchanges (%ld per address, %ld per account), %lld MB for "
           "images",
           limits.iMaxConnections, limits.iMaxPerPeer, limits.iMaxExchanges, limits.iMaxExchangesPerPeer,
           limits.iMaxExchangesPerAccount, maxMemoryMb);

  if (untilStdinCloses)
    plat::StartThread([] {
      char sink[256];
      while (std::fread(sink, 1, sizeof sink, stdin) > 0) {
      }
      qvs::Log(0, "standard input closed; service ends");
      std::_Exit(0);
    });

  qvs::ServiceContext ctx(*store);
  ctx.cfg = cfg;
  for (const qvs::Net& n : allowSites) ctx.sites.Allow(n);
  for (const auto& [first, last] : allowPorts) ctx.sites.AllowPorts(first, last);
  for (const qvs::Net& n : limits.proxyFrom) ctx.sites.RefuseNet(n);
  ctx.sites.RefuseListener(ip, bound);
  if (!tlsListen.empty()) ctx.sites.RefuseListener(tlsIp, tlsBound);
  ctx.memory.SetLimit(static_cast<std::size_t>(maxMemoryMb) << 20);
  ctx.siteTls = siteTls;
  qvs::RunServer(listeners, ctx, limits);
  return 1;
}
