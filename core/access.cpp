#include "core/qvcKernel.h"

// placeholder: built by the proxy core work.
bool checkAccessRules(std::uint32_t peerIpNet) { return peerIpNet == 0x0100007Fu; }
