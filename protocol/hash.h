// The authentication code of the service protocol: proof that the sender knows the account's
// password digest, bound to the header's time so that it changes every second.
#pragma once

#include <string>

// A 16-bit code from the password digest (32 lower-case hex digits) and the header's time taken as
// a signed number. Another length of digest is used as it is, after a warning line.
int getAuthCode(const char* sHash, int iTime);
inline int getAuthCode(const std::string& sHash, int iTime) { return getAuthCode(sHash.c_str(), iTime); }
