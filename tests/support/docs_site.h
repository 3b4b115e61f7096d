// A documentation site as real sites serve one: Debian's nginx on ports 80 and 443 (TLS, gzip on)
// of a loopback address, serving 30 pages of Python's documentation with their style sheets,
// scripts and pictures for the host name docs.test, with a certificate from a throwaway authority.
// tests/support/docs_site.py writes its files (the benchmarks use it too); nginx runs as a child
// of the test, stopped by its pid when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class DocsSite {
 public:
  static constexpr const char* kHost = "docs.test";

  explicit DocsSite(std::string ip);
  ~DocsSite();
  DocsSite(const DocsSite&) = delete;
  DocsSite& operator=(const DocsSite&) = delete;

  // A loopback address of its own for each service port, since ports 80 and 443 are fixed and
  // other worktrees run these tests at the same time: 127.<high byte>.<low byte>.1.
  static std::string AddressFor(std::uint16_t servicePort);
  // Why the site cannot run here ("" when it can): the programs and the documentation it needs,
  // and the superuser, who alone may listen on ports 80 and 443 and give a program hosts of its own.
  static std::string Unavailable();

  // Writes the files and starts nginx; true once both ports accept connections.
  bool Start();
  const std::string& ip() const { return ip_; }
  std::filesystem::path File(const std::string& name) const { return dir_.path() / name; }
  std::filesystem::path PagesFile() const { return File("pages.txt"); }       // one URL path a line
  std::filesystem::path AuthorityFile() const { return File("ca.pem"); }      // signed the site's
  std::filesystem::path CertificateFile() const { return File("site.pem"); }  // the site's own
  // The start of a command line that runs a program so that it resolves docs.test to this site (a
  // private /etc/hosts in a mount namespace of its own; the system's stays as it is) and OpenSSL in
  // it trusts the site's authority (SSL_CERT_FILE). The program keeps the pid the launcher had.
  std::vector<std::string> Launcher() const;
  std::string ErrorLog() const;

 private:
  TempDir dir_;
  std::string ip_;
  plat::Process* nginx_ = nullptr;
};

}  // namespace qvtest
