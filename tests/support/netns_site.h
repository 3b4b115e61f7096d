// A web site on a machine of its own, for tests whose point is that a site is not this machine: a
// network namespace joined to this one by a veth pair, with Python's http.server on its far end
// serving the files a test writes. This machine gets an address of its own on the link, which
// counts among its addresses as any network card's does. Needs root and iproute2 (POSIX only); the
// namespace and the link go when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class NamespaceSite {
 public:
  NamespaceSite() = default;
  ~NamespaceSite();
  NamespaceSite(const NamespaceSite&) = delete;
  NamespaceSite& operator=(const NamespaceSite&) = delete;

  // Empty when a namespace can be tried here; else what is lacking.
  static std::string Missing();
  // Makes the namespace and the link and starts the site; false, with the reason in error(), when
  // the system does not allow it.
  bool Start();
  const std::string& error() const { return error_; }

  // The site's address (in the namespace) and this machine's own address on the link.
  const std::string& ip() const { return siteIp_; }
  const std::string& ownIp() const { return ownIp_; }
  std::uint16_t port() const { return 80; }
  std::string hostPort() const { return siteIp_ + ":80"; }
  // The site answers GET /name with these bytes.
  void File(const std::string& name, const std::string& bytes) const;
  // Takes the site's end of the link down: from then on its packets vanish without an answer, as
  // when its machine is gone or the network is cut.
  bool Cut();

 private:
  bool RunIp(const std::vector<std::string>& args);
  void Remove();

  TempDir dir_;
  std::string name_, hostLink_, siteLink_, siteIp_, ownIp_, error_;
  bool made_ = false;
  plat::Process* process_ = nullptr;
};

}  // namespace qvtest
