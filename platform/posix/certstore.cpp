// The certificate stores on POSIX: OpenSSL reads the system's roots from its own files, and there
// is no per-user store of trusted roots to put the client's authority in.
#include "platform/certstore.h"

#include <unistd.h>

namespace plat {

std::string ComputerNameUtf8() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::vector<std::string> SystemRootCertificates() { return {}; }

bool HasUserRootStore() { return false; }
bool AddUserRootCertificate(const std::string& /*der*/) { return false; }
bool RemoveUserRootCertificate(const std::string& /*der*/) { return false; }
bool UserRootHasCertificate(const std::string& /*der*/) { return false; }

}  // namespace plat
