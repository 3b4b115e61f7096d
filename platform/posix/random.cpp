// The system's cryptographic random source on POSIX: the kernel's getrandom(), which blocks only
// until the pool has been seeded once after boot.
#include "platform/secret.h"

#include <sys/random.h>

#include <cerrno>

namespace plat {

bool RandomBytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace plat
