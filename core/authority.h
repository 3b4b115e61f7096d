// HTTPS saving's certificate authority through its life: made once when the user turns the mode on,
// loaded at start, made anew before it ends, taken into the user's Root store on Windows (which asks
// the user, so always on a thread of its own), and taken out of the store with its files when the
// mode goes off. The key stays sealed in its owner-only file and in memory; no log line holds it.
// The files are those of foundation/authority_files.h, in the working folder (the program's).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/leaf_cache.h"
#include "foundation/pki.h"

struct ClientContext;

// What the user's Root store says of the authority in force.
enum class AuthorityTrust {
  kNoStore,     // the system has no such store (POSIX): the user adds the certificate to the browser
  kAsking,      // a change waits for the user's answer to the system's question
  kTrusted,     // the store holds it
  kNotTrusted,  // it does not: the user refused, or took it out since
};

struct HttpsSavingState {
  bool bOn = false;           // the mode, as the options say
  bool bReady = false;        // an authority is loaded and may sign leaves
  std::string sProblem;       // the mode is on but nothing is decrypted: why, for the page (English, plain)
  std::string sCommonName;    // UTF-8
  std::string sComputerName;  // the computer it was made for, as its name says (UTF-8)
  std::int64_t iNotAfter = 0; // seconds since 1970, UTC
  AuthorityTrust trust = AuthorityTrust::kNoStore;
  // The mode is off, but the store still holds a certificate of this installation (the user refused
  // its removal): the page offers to ask again.
  bool bLeftInStore = false;
};

// A new authority is made when less than this is left of the one in force.
inline constexpr std::int64_t kAuthorityRenewSeconds = 30 * 86400;

// Start-up, after the options are loaded. Mode on: loads the authority (and renews it when due);
// files that are missing, damaged or sealed for another user leave the mode on and decryption off,
// with one log line, until the user turns the mode off and on again. Mode off: deletes what a
// crashed shutdown of the mode left, except a certificate the store still holds.
void LoadHttpsSaving(ClientContext& ctx);
// The settings page's switch turned on: takes the authority whose files are there, or makes one
// (for plat::ComputerNameUtf8(), valid two years) and writes its files, then sets the option and
// saves the options. Where the system has a user Root store, asks it to take the certificate on a
// thread of its own. False with *sError, the option left off, when the authority could not be made
// or written.
bool EnableHttpsSaving(ClientContext& ctx, std::string* sError);
// The switch turned off: clears the option, saves, deletes the key at once and forgets the
// authority; the certificate leaves the store (on a thread of its own) and then its files go.
void DisableHttpsSaving(ClientContext& ctx);
// Asks the store again: to take the authority (mode on, not trusted) or to let go of the certificate
// left in it (mode off). Does nothing when nothing is to be asked.
void RetryAuthorityStore();

// For the decrypting code: the authority that may sign leaves now, or none. None while the mode is
// off, its files were not usable, or (where the system has a user Root store) the store does not
// hold it yet, so that browsers never see a certificate they were not told to trust. Makes a new
// authority when less than kAuthorityRenewSeconds are left. Cheap: a lock and a few comparisons.
std::optional<tls::Identity> LocalAuthority();
// The leaves of that authority: one cache for as long as it is in force, made anew when it changes;
// nullptr when LocalAuthority gives none.
std::shared_ptr<tls::LeafCache> LocalLeafCache();

// For the settings page; looks at the store again (no question is asked).
HttpsSavingState GetHttpsSavingState();
// The authority's certificate (PEM, the bytes of its file) for download; empty while none is loaded.
std::string LocalAuthorityPem();

// Waits until no change of the store is pending; false when ms passed first. For tests.
bool WaitForAuthorityStore(std::uint32_t ms);
// Forgets everything held in memory, as a new process starts. For tests; the files stay.
void ForgetHttpsSaving();
