// The current user's secret store: a short secret sealed so that only the same user on the same
// machine can open it again; and the system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

bool ProtectSecret(const std::string& clear, std::string* sealed);
bool UnprotectSecret(const std::string& sealed, std::string* clear);

// Fills out with len bytes from the system's cryptographic random source; false when it failed.
bool RandomBytes(void* out, std::size_t len);

}  // namespace plat
