// TLS between two ends of one loopback connection in the test process: a throwaway authority with
// leaves for the test's hosts, and a handshake of a client context against a server context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/pki.h"
#include "foundation/tls.h"
#include "platform/net.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// Both ends of one TCP connection on 127.0.0.1, blocking; closed when it goes.
struct LoopbackPair {
  LoopbackPair();
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  plat::Socket client = plat::kInvalidSocket;
  plat::Socket server = plat::kInvalidSocket;
};

// An authority made `ageDays` ago, and what a test needs around it: its PEM in a file to trust.
struct TestAuthority {
  explicit TestAuthority(int ageDays = 0);
  tls::Identity ca;
  TempDir dir;
  std::string trustFile;  // the authority's certificate, PEM
  // A leaf for host minted `ageDays` ago; fails the test when minting fails.
  tls::Identity Leaf(const std::string& host, int ageDays = 0) const;
  std::shared_ptr<tls::Context> ServerFor(const tls::Identity& leaf, bool alpn = false) const;
  // A client context that trusts this authority only (besides the default paths).
  std::shared_ptr<tls::Context> Client(const std::vector<std::string>& alpn = {}) const;
  // A leaf for host written as PEM files in this authority's folder (`name`.crt, `name`.key), for
  // a program that reads what it presents from files (the service's --cert and --key).
  std::pair<std::string, std::string> LeafFiles(const std::string& host, const std::string& name) const;
};

struct HandshakeResult {
  bool client = false;
  bool server = false;
  std::string clientError;
  bool clientRefusedCertificate = false;
  std::string serverError;
  bool serverSawAlert = false;
  std::string clientAlpn;
  std::string serverAlpn;
};

// The client's handshake towards `host` against the server's, each with timeoutMs, on one loopback
// connection (the server on a thread of its own).
HandshakeResult Handshake(const tls::Context& client, const std::string& host, const tls::Context& server,
                          std::uint32_t timeoutMs = 5000);

}  // namespace qvtest
