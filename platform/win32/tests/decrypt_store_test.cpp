// HTTPS saving on Windows: once the user's Root store holds the local authority (Windows' question
// answered "Yes"), a CONNECT from this computer is decrypted with a leaf of it and the page comes
// through, the site reached over TLS verified as on Linux; turning the mode off takes the authority
// out of the store, deletes its key and files, and the next CONNECT is a plain tunnel again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/authority.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/authority_files.h"
#include "platform/certstore.h"
#include "platform/threads.h"
#include "platform/win32/tests/dialogs.h"
#include "platform/win32/win32.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_browser.h"
#include "tests/support/tls_pair.h"
#include "tests/support/tls_test_site.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the store's changes to end, answering "Yes" to any question Windows asks meanwhile.
bool StoreDone() {
  for (int i = 0; i < 600 && !WaitForAuthorityStore(50); ++i)
    if (HWND dialog = qvtest::VisibleDialogOf(::GetCurrentProcessId(), 50ms)) ::SendMessageW(dialog, WM_COMMAND, IDYES, 0);
  return WaitForAuthorityStore(0);
}

TEST(Win32Decrypting, TheStoresAuthoritySignsTheLeafThePageComesAndTheModeOffTunnelsAgain) {
  ASSERT_TRUE(plat::HasUserRootStore());
  // The sites' authority, for the client's own TLS to them (OpenSSL reads it at the first site).
  const qvtest::TestAuthority sites;
  ASSERT_EQ(_putenv_s("SSL_CERT_FILE", sites.trustFile.c_str()), 0);
  const qvtest::TempDir dir;
  const qvtest::ScopedCwd cwd(dir.path());
  ForgetHttpsSaving();
  qvtest::InProcessProxy proxy;
  ClientContext& ctx = proxy.ctx;
  std::string error;
  ASSERT_TRUE(EnableHttpsSaving(ctx, &error)) << error;
  ASSERT_TRUE(StoreDone());
  ASSERT_TRUE(LocalAuthority()) << "the store holds it";
  ctx.bOnLine = true;
  ctx.bServiceTlsUp = true;

  qvtest::TlsTestSite site(sites.ServerFor(sites.Leaf("localhost"), true), "127.0.0.1");
  ctx.iTunnelPort = site.port();
  site.Page("/", "text/plain", "the site");
  {
    qvtest::Browser browser(proxy.port(), "localhost", site.port());
    ASSERT_TRUE(browser.Tunnel()) << browser.established();
    ASSERT_TRUE(browser.Handshake(tls::kAuthorityCertFile)) << browser.Error();
    const qvtest::Answer a = browser.Get("/");
    EXPECT_TRUE(a.framed) << a.header;
    EXPECT_EQ(a.body, "the site");
  }

  const std::string der = tls::Certificate::FromPem(qvtest::ReadFile(tls::kAuthorityCertFile)).Der();
  DisableHttpsSaving(ctx);
  EXPECT_FALSE(fs::exists(tls::kAuthorityKeyFile)) << "the key goes at once";
  ASSERT_TRUE(StoreDone());
  EXPECT_FALSE(plat::UserRootHasCertificate(der));
  EXPECT_FALSE(fs::exists(tls::kAuthorityCertFile));
  qvtest::Browser tunnelled(proxy.port(), "localhost", site.port());
  ASSERT_TRUE(tunnelled.Tunnel());
  EXPECT_TRUE(tunnelled.Handshake(sites.trustFile)) << tunnelled.Error();
  EXPECT_EQ(tunnelled.Get("/").body, "the site");
  ForgetHttpsSaving();
}

}  // namespace
