// The service exchange: one browser request fetched through the compression service.
#pragma once

#include <cstdint>

#include "platform/link.h"

// Sends the request header and the bzip2-compressed request on the link to the service; true when
// both went out whole.
bool sendDataToServer(plat::Link& ssocket, std::uint32_t ip, int port, char* buff, int iSize);
