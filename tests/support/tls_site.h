// An HTTPS site for tunnel tests: tests/support/tls_site.py run by Python with a throwaway
// certificate that openssl makes for it, answering GET /bytes/N with N bytes of a pattern; and curl,
// which fetches through a proxy and checks the certificate. Stopped (by its process) when it goes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/testing.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class TlsSite {
 public:
  explicit TlsSite(const std::string& ip = "127.0.0.1");
  ~TlsSite();
  TlsSite(const TlsSite&) = delete;
  TlsSite& operator=(const TlsSite&) = delete;

  // Empty when python3, openssl and curl are not all there (or this is not a POSIX build).
  static std::string Missing();
  bool Start();
  std::uint16_t port() const { return port_; }
  // What curl got for https://localhost:port/bytes/size through the proxy at proxyPort, or a text
  // that starts with "curl failed" when it failed.
  std::string FetchThrough(std::uint16_t proxyPort, std::size_t size) const;
  // The bytes the site sends for /bytes/size.
  static std::string Expected(std::size_t size);

 private:
  TempDir dir_;
  std::string ip_;
  std::uint16_t port_ = 0;
  plat::Process* process_ = nullptr;
};

}  // namespace qvtest
