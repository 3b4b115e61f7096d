// The service exchange: one browser request fetched through the compression service.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/link.h"

// Sends the request header and the bzip2-compressed request on the link to the service; true when
// both went out whole.
bool sendDataToServer(plat::Link& ssocket, std::uint32_t ip, int port, char* buff, int iSize);

// How long requests go direct after a no-money answer (milliseconds) before one asks the service
// again; a minute unless a test shortens it.
extern std::atomic<std::uint32_t> iNoMoneyRetryMs;
// True while requests are to go direct since the account had no money. The account counts as
// without money (qvNoMoney) until the service serves it again.
bool NoMoneySendsDirect();
