// What the module writes, read by Debian's `openssl` program, and files that program wrote, used by
// the module: the authority and its leaves verified and printed by an implementation that is not
// ours, a server on a certificate and key made by `openssl req`, and the default verification paths
// that SSL_CERT_FILE points at an authority of the test's own. POSIX only (the program is Linux's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/pki.h"
#include "foundation/tls.h"
#include "platform/testing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pair.h"

namespace {

namespace fs = std::filesystem;
const char* const kOpenssl = "/usr/bin/openssl";

class PkiOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kOpenssl)) GTEST_SKIP() << "needs openssl (apt-get install openssl)";
  }
  std::string Path(const std::string& name) const { return (ca_.dir.path() / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    qvtest::WriteFile(Path(name), bytes);
    return Path(name);
  }
  int Openssl(const std::vector<std::string>& args) const { return plat::RunAndWait(kOpenssl, args); }
  // What `openssl x509 <options>` prints for the certificate in file.
  std::string X509(const std::string& file, const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"x509", "-in", file, "-noout", "-out", Path("printed.txt")};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(Openssl(args), 0);
    return qvtest::ReadFile(Path("printed.txt"));
  }

  qvtest::TestAuthority ca_;
};

TEST_F(PkiOpenssl, VerifiesTheLeavesForTheirHostOnly) {
  const std::string caFile = ca_.trustFile;
  struct Case {
    const char* host;
    std::vector<std::string> check;
    int ok;
  };
  const Case cases[] = {
      {"example.com", {"-verify_hostname", "example.com"}, true},
      {"example.com", {"-verify_hostname", "www.example.com"}, false},
      {"127.0.0.1", {"-verify_ip", "127.0.0.1"}, true},
      {"127.0.0.1", {"-verify_ip", "127.0.0.2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.check[1]);
    const std::string leaf = Write("leaf.pem", ca_.Leaf(c.host).cert.Pem());
    std::vector<std::string> args = {"verify", "-CAfile", caFile, "-purpose", "sslserver", "-x509_strict"};
    args.insert(args.end(), c.check.begin(), c.check.end());
    args.push_back(leaf);
    EXPECT_EQ(Openssl(args) == 0, c.ok);
  }
}

TEST_F(PkiOpenssl, PrintsWhatTheCertificatesClaim) {
  const std::string caText = X509(ca_.trustFile, {"-text"});
  for (const char* line : {"Subject: CN = QuorvelClient local authority (TESTPC), O = QuorvelClient",
                           "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
                           "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
                           "X509v3 Subject Key Identifier:", "ASN1 OID: prime256v1",
                           "Signature Algorithm: ecdsa-with-SHA256"})
    EXPECT_NE(caText.find(line), std::string::npos) << line << "\n" << caText;

  const std::string leaf = Write("leaf.pem", ca_.Leaf("www.example.com").cert.Pem());
  const std::string leafText = X509(leaf, {"-text"});
  for (const char* line : {"Issuer: CN = QuorvelClient local authority (TESTPC), O = QuorvelClient",
                           "Subject: CN = www.example.com\n",
                           "X509v3 Basic Constraints: critical\n                CA:FALSE",
                           "X509v3 Key Usage: critical\n                Digital Signature\n",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                           "X509v3 Subject Alternative Name: \n                DNS:www.example.com\n",
                           "X509v3 Authority Key Identifier:", "ASN1 OID: prime256v1"})
    EXPECT_NE(leafText.find(line), std::string::npos) << line << "\n" << leafText;

  // The thumbprint the uninstaller hands to certutil is the SHA-1 fingerprint.
  std::string fingerprint = X509(ca_.trustFile, {"-fingerprint", "-sha1"});
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  std::erase(fingerprint, ':');
  std::erase(fingerprint, '\n');
  EXPECT_EQ(fingerprint, ca_.ca.cert.Thumbprint());
}

// A self-run service's certificate: made by `openssl req` (RSA, self-signed), presented from its
// files, and trusted by naming the same file.
TEST_F(PkiOpenssl, AServerOnFilesThatOpensslMadeIsTrustedThroughItsCertificateFile) {
  const std::string cert = Path("service.pem"), key = Path("service.key");
  ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key, "-out", cert,
                     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-batch"}),
            0);
  std::string error;
  auto server = tls::Context::ServerFromFiles(cert, key, false, &error);
  ASSERT_TRUE(server) << error;
  auto trusting = tls::Context::Client(cert, {}, &error);
  ASSERT_TRUE(trusting) << error;
  auto r = qvtest::Handshake(*trusting, "localhost", *server);
  EXPECT_TRUE(r.client && r.server) << r.clientError << " / " << r.serverError;
  r = qvtest::Handshake(*ca_.Client(), "localhost", *server);
  EXPECT_EQ(r.clientError, "self-signed certificate");
}

TEST_F(PkiOpenssl, TheDefaultVerificationPathsFollowSslCertFileAndSslCertDir) {
  const std::vector<std::string> names = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::optional<std::string>> saved;
  for (const std::string& name : names) {
    const char* value = std::getenv(name.c_str());
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  auto server = ca_.ServerFor(ca_.Leaf("localhost"));
  const qvtest::TestAuthority other;
  // A folder of certificates under their subject's hash, as `openssl rehash` names them.
  const auto hashedFolder = [&](const std::string& name, const qvtest::TestAuthority& authority) {
    const fs::path folder = ca_.dir.path() / name;
    fs::create_directories(folder);
    fs::copy_file(authority.trustFile, folder / "authority.pem", fs::copy_options::overwrite_existing);
    EXPECT_EQ(Openssl({"rehash", folder.string()}), 0);
    return folder.string();
  };
  const std::string none = Path("no-such-file.pem");
  struct Case {
    std::string certFile, certDir;  // an empty folder: SSL_CERT_DIR unset
    const char* reason;
  };
  const Case cases[] = {
      {ca_.trustFile, "", ""},
      {other.trustFile, "", "unable to get local issuer certificate"},
      {none, hashedFolder("ours", ca_), ""},
      {none, hashedFolder("others", other), "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    ::setenv("SSL_CERT_FILE", c.certFile.c_str(), 1);
    if (c.certDir.empty()) ::unsetenv("SSL_CERT_DIR");
    else ::setenv("SSL_CERT_DIR", c.certDir.c_str(), 1);
    std::string error;
    auto client = tls::Context::Client("", {}, &error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(qvtest::Handshake(*client, "localhost", *server).clientError, c.reason) << c.certFile << " " << c.certDir;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (saved[i]) ::setenv(names[i].c_str(), saved[i]->c_str(), 1);
    else ::unsetenv(names[i].c_str());
  }
}

}  // namespace
