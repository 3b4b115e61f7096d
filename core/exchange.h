// The service exchange: one browser request fetched through the compression service.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/link.h"

struct ClientContext;
struct ThreadArgs;

// Fetches the request of thArgs through the service and relays the answer to the browser; hands it
// to direct forwarding when the account has no money.
void processRequestWithService(ThreadArgs* thArgs);
// Sends the request header and the bzip2-compressed request on the link to the service; true when
// both went out whole. A TLS link carries the header's full-length code after it; bSiteTls asks
// the service to reach the site over TLS.
bool sendDataToServer(ClientContext& ctx, plat::Link& ssocket, std::uint32_t ip, int port, char* buff, int iSize,
                      bool bTlsLink, bool bSiteTls);

// True while requests are to go direct since the account had no money. The account counts as
// without money (qvNoMoney) until the service serves it again.
bool NoMoneySendsDirect(const ClientContext& ctx);
