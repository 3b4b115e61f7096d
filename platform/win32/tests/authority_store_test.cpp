// HTTPS saving's authority and the user's Root store: turning the mode on puts the authority there
// (Windows' question answered "Yes", as the user would), and only then is it handed to the
// decrypting code; turning it off takes it out again and deletes its files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>

#include "core/authority.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/authority_files.h"
#include "platform/certstore.h"
#include "platform/win32/tests/dialogs.h"
#include "platform/win32/win32.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the store's changes to end, answering "Yes" to any question Windows asks meanwhile.
bool StoreDoneAnsweringYes(const char* what) {
  bool asked = false;
  for (int i = 0; i < 600 && !WaitForAuthorityStore(50); ++i) {
    if (HWND dialog = qvtest::VisibleDialogOf(::GetCurrentProcessId(), 50ms)) {
      asked = true;
      ::SendMessageW(dialog, WM_COMMAND, IDYES, 0);
    }
  }
  std::cout << what << ": " << (asked ? "the system asked for confirmation" : "no confirmation dialog") << "\n";
  return WaitForAuthorityStore(0);
}

TEST(Win32AuthorityStore, TurningOnPutsTheAuthorityInTheUsersRootStoreAndTurningOffTakesItOut) {
  ASSERT_TRUE(plat::HasUserRootStore());
  const qvtest::TempDir dir;
  const qvtest::ScopedCwd cwd(dir.path());
  ForgetHttpsSaving();
  ClientContext ctx;
  LoadProgramOptions(ctx);

  std::string error;
  ASSERT_TRUE(EnableHttpsSaving(ctx, &error)) << error;
  ASSERT_TRUE(StoreDoneAnsweringYes("add"));
  const std::string der = tls::Certificate::FromPem(qvtest::ReadFile(tls::kAuthorityCertFile)).Der();
  ASSERT_FALSE(der.empty());
  EXPECT_TRUE(plat::UserRootHasCertificate(der));
  EXPECT_EQ(GetHttpsSavingState().trust, AuthorityTrust::kTrusted);
  ASSERT_TRUE(LocalAuthority()) << "trusted by the store, it signs leaves";
  EXPECT_EQ(LocalAuthority()->cert.Der(), der);

  // Taken out behind the program's back (certmgr): no longer handed out once the page looks.
  auto removal = std::async(std::launch::async, plat::RemoveUserRootCertificate, der);
  while (removal.wait_for(0ms) != std::future_status::ready)
    if (HWND dialog = qvtest::VisibleDialogOf(::GetCurrentProcessId(), 100ms))
      ::SendMessageW(dialog, WM_COMMAND, IDYES, 0);
  ASSERT_TRUE(removal.get());
  EXPECT_EQ(GetHttpsSavingState().trust, AuthorityTrust::kNotTrusted);
  EXPECT_FALSE(LocalAuthority());
  RetryAuthorityStore();
  ASSERT_TRUE(StoreDoneAnsweringYes("add again"));
  EXPECT_TRUE(plat::UserRootHasCertificate(der));
  EXPECT_TRUE(LocalAuthority());

  DisableHttpsSaving(ctx);
  EXPECT_FALSE(fs::exists(tls::kAuthorityKeyFile)) << "the key goes at once";
  ASSERT_TRUE(StoreDoneAnsweringYes("remove"));
  EXPECT_FALSE(plat::UserRootHasCertificate(der));
  for (const char* f : {tls::kAuthorityKeyFile, tls::kAuthorityCertFile, tls::kAuthorityThumbprintFile})
    EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(LocalAuthority());
  EXPECT_FALSE(GetHttpsSavingState().bLeftInStore);
  ForgetHttpsSaving();
}

}  // namespace
