// The certificate stores of the Win32 layer, seen from the system's side: the roots every program
// trusts reach OpenSSL, and the local authority goes into the current user's Root store and out of
// it again, after which the client's TLS trusts (and then no longer trusts) its leaves without any
// file of its own.
#include "platform/certstore.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>

#include "foundation/pki.h"
#include "foundation/tls.h"
#include "platform/win32/tests/dialogs.h"
#include "tests/support/tls_pair.h"

namespace {

using namespace std::chrono_literals;

// Runs a store change that Windows may confirm with a dialog of its own; the test answers it "Yes",
// as the user turning HTTPS saving on would. Says on the test's output whether a dialog came.
bool Confirmed(const char* what, bool (*change)(const std::string&), const std::string& der) {
  auto done = std::async(std::launch::async, change, der);
  bool asked = false;
  while (done.wait_for(0ms) != std::future_status::ready) {
    if (HWND dialog = qvtest::VisibleDialogOf(::GetCurrentProcessId(), 200ms)) {
      asked = true;
      ::SendMessageW(dialog, WM_COMMAND, IDYES, 0);
    }
  }
  std::cout << what << ": " << (asked ? "the system asked for confirmation" : "no confirmation dialog") << "\n";
  return done.get();
}

TEST(Win32CertStore, TheSystemRootsAreCertificates) {
  const auto roots = plat::SystemRootCertificates();
  std::cout << "system roots: " << roots.size() << "\n";
  EXPECT_FALSE(roots.empty());
  int parsed = 0;
  for (const std::string& der : roots) parsed += tls::Certificate::FromDer(der) ? 1 : 0;
  EXPECT_EQ(parsed, static_cast<int>(roots.size()));
}

TEST(Win32CertStore, TheAuthorityGoesIntoTheUsersRootStoreAndOut) {
  const qvtest::TestAuthority ca;
  const std::string der = ca.ca.cert.Der();
  const auto server = ca.ServerFor(ca.Leaf("localhost"));
  // Trusting only what the system trusts: no file of its own.
  const auto trusted = [&] {
    std::string error;
    auto client = tls::Context::Client("", {}, &error);
    EXPECT_TRUE(client) << error;
    return qvtest::Handshake(*client, "localhost", *server).clientError;
  };
  ASSERT_FALSE(plat::UserRootHasCertificate(der));
  EXPECT_EQ(trusted(), "unable to get local issuer certificate");

  ASSERT_TRUE(Confirmed("add", plat::AddUserRootCertificate, der));
  EXPECT_TRUE(plat::UserRootHasCertificate(der));
  EXPECT_EQ(trusted(), "") << "the client's TLS trusts what the user's Root store holds";

  ASSERT_TRUE(Confirmed("remove", plat::RemoveUserRootCertificate, der));
  EXPECT_FALSE(plat::UserRootHasCertificate(der));
  EXPECT_EQ(trusted(), "unable to get local issuer certificate");
  EXPECT_TRUE(plat::RemoveUserRootCertificate(der)) << "removing what is not there leaves it not there";

  EXPECT_FALSE(plat::AddUserRootCertificate("not a certificate"));
  EXPECT_FALSE(plat::UserRootHasCertificate(""));
}

TEST(Win32CertStore, TheComputerHasAName) {
  const std::string name = plat::ComputerNameUtf8();
  std::cout << "computer name: " << name << "\n";
  EXPECT_FALSE(name.empty());
}

}  // namespace
