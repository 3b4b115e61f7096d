// One request connection of the service, in two stages: its header checked (in the event loop's
// small check stage, before any slot is given), then, in an exchange slot, the request read and
// answered as packets. Watchdog connections never come here; the event loop (service/server.h)
// holds them, and it closes every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/hmac.h"
#include "foundation/tls.h"
#include "platform/link.h"
#include "platform/net.h"
#include "protocol/packets.h"
#include "service/accounts.h"
#include "service/limits.h"

namespace qvs {

struct ServiceConfig {
  std::uint32_t iTimeWindowSec = 300;      // how far a header's time may lie from the service clock
  std::int64_t iPricePerMb = 100;          // hundredths charged per megabyte sent to the client
  std::uint32_t iClientTimeoutMs = 30000;  // longest wait for a client's read or write
  std::uint32_t iSiteTimeoutMs = 60000;    // likewise a web site
  std::uint32_t iExchangeTimeoutMs = 600000;  // the longest one exchange may take, whole answer included
  std::size_t iChunk = 150000;             // content bytes per packet (always under the client's 200000)
  std::size_t iMaxImage = 8u << 20;        // larger JPEG answers pass through unchanged
};

// Everything the connections of one service share.
struct ServiceContext {
  explicit ServiceContext(AccountStore& a) : accounts(a) {}
  AccountStore& accounts;
  ServiceConfig cfg;
  SiteNets sites;
  LoginGuard logins;
  MemoryBudget memory;
  // What sites reached over TLS are verified against: OpenSSL's default verification paths.
  std::shared_ptr<tls::Context> siteTls;
};

// The link a request came on and, on a TLS link, the full-length code that followed its header
// when the header announced one (QV_HEADER_FULL_CODE).
struct LinkAuth {
  bool bTls = false;
  std::optional<tls::Mac> code;
};

// The first stage, from the header alone (its sizes already found acceptable): whether the login
// may try now from this address, the account exists and the code is right (the 16-bit one on the
// plain link, the full-length one on a TLS link). A refusal is sent from here (a page, the
// auth-failed packet); nothing of the body is read. The account when the header authenticated.
// Sends bounded to a few seconds.
std::optional<Account> AuthenticateHeader(plat::Link& client, std::uint32_t peerIpNet, const qvheader& h,
                                          const LinkAuth& auth, ServiceContext& ctx, std::uint64_t conn);
// The second stage, in an exchange slot: the body (all of it by bodyBy), the clock round, the
// money, the site and the answer, all within the exchange time-out. Leaves the connection open.
// Nothing that happens in it (not even running out of memory) ends more than this exchange.
void ServeExchange(plat::Link& client, std::uint32_t peerIpNet, const qvheader& h, bool bTlsLink,
                   const Account& account, plat::Deadline bodyBy, ServiceContext& ctx, std::uint64_t conn);

// The service clock: seconds since 1970 in 32 bits, the reference of every header's time.
std::uint32_t ServiceClock();

// Milliseconds of a steady clock, for time-outs and delays.
std::int64_t SteadyMs();

}  // namespace qvs
