#include "tests/support/tls_pair.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <thread>

#include "platform/net.h"
#include "platform/threads.h"
#include "tests/support/loopback_client.h"

namespace qvtest {

LoopbackPair::LoopbackPair() {
  const plat::Socket listener = plat::TcpSocket();
  std::uint16_t port = 0;
  if (plat::Bind(listener, Ipv4("127.0.0.1"), 0) && plat::Listen(listener, 4) && plat::LocalPort(listener, &port)) {
    client = ConnectLoopback(port);
    std::uint32_t peer = 0;
    int len = 16;
    if (client != plat::kInvalidSocket) server = plat::Accept(listener, &peer, &len);
  }
  plat::Close(listener);
  EXPECT_NE(server, plat::kInvalidSocket) << "no loopback connection";
}

LoopbackPair::~LoopbackPair() {
  for (const plat::Socket s : {client, server})
    if (s != plat::kInvalidSocket) plat::Close(s);
}

TestAuthority::TestAuthority(int ageDays) {
  std::string error;
  EXPECT_TRUE(tls::MakeAuthority("TESTPC", plat::UtcNow() - ageDays * 86400LL, &ca, &error)) << error;
  trustFile = (dir.path() / "authority.pem").string();
  WriteFile(trustFile, ca.cert.Pem());
}

tls::Identity TestAuthority::Leaf(const std::string& host, int ageDays) const {
  tls::Identity leaf;
  std::string error;
  EXPECT_TRUE(tls::MintLeaf(ca, host, plat::UtcNow() - ageDays * 86400LL, &leaf, &error)) << host << ": " << error;
  return leaf;
}

std::shared_ptr<tls::Context> TestAuthority::ServerFor(const tls::Identity& leaf, bool alpn) const {
  std::string error;
  auto ctx = tls::Context::Server(leaf, alpn, &error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

std::shared_ptr<tls::Context> TestAuthority::Client(const std::vector<std::string>& alpn) const {
  std::string error;
  auto ctx = tls::Context::Client(trustFile, alpn, &error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

std::pair<std::string, std::string> TestAuthority::LeafFiles(const std::string& host, const std::string& name) const {
  const tls::Identity leaf = Leaf(host);
  const std::string cert = (dir.path() / (name + ".crt")).string();
  const std::string key = (dir.path() / (name + ".key")).string();
  WriteFile(cert, leaf.cert.Pem());
  std::string pem;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio && PEM_write_bio_PrivateKey(bio, leaf.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  EXPECT_FALSE(pem.empty()) << "no PEM of the key";
  WriteFile(key, pem);
  return {cert, key};
}

HandshakeResult Handshake(const tls::Context& client, const std::string& host, const tls::Context& server,
                          std::uint32_t timeoutMs) {
  HandshakeResult r;
  LoopbackPair pair;
  std::string error;
  auto serverStream = tls::Stream::Server(server, pair.server, &error);
  auto clientStream = tls::Stream::Client(client, pair.client, host, &error);
  if (!serverStream || !clientStream) {
    r.clientError = r.serverError = error;
    return r;
  }
  std::thread serverSide([&] {
    r.server = serverStream->Handshake(plat::Deadline::In(timeoutMs));
    r.serverError = serverStream->Error();
    r.serverSawAlert = serverStream->PeerSentAlert();
    r.serverAlpn = serverStream->Alpn();
    // The client reads the server's end once it is done (or gone), whichever side failed.
    plat::ShutdownBoth(pair.server);
  });
  r.client = clientStream->Handshake(plat::Deadline::In(timeoutMs));
  r.clientError = clientStream->Error();
  r.clientRefusedCertificate = clientStream->CertificateRefused();
  r.clientAlpn = clientStream->Alpn();
  plat::ShutdownBoth(pair.client);
  serverSide.join();
  return r;
}

}  // namespace qvtest
