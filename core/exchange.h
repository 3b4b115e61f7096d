// The service exchange: one browser request fetched through the compression service.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Sends the request header and the bzip2-compressed request on a connected socket; true when both
// went out whole.
bool sendDataToServer(plat::Socket ssocket, std::uint32_t ip, int port, char* buff, int iSize);
