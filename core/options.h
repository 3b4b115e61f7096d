// Everything the user can configure, with the persistent traffic and money statistics, in one record;
// the options file "QuorvelClient.ini" in the program's folder holds it between runs.
#pragma once

#include <string>
#include <vector>

struct ClientContext;

struct Program_Options {
  int iLogin = 0;                 // account number at the compression service
  std::string sPassword;          // MD5 hex digest of the account password
  std::string sRemoteLogin;       // from the settings form; kept in memory only
  std::string sRemotePassword;    // MD5 hex, kept in memory only
  std::string sProxyName;         // the user's upstream HTTP proxy; empty: connect directly
  std::string sProxyPort;         // held as text
  std::string sProxyLogin;
  std::string sProxyPassword;     // clear in memory (sent in Basic authorisation), sealed in the file
  int iPort = 0;                  // the proxy port
  int iSettingsPort = 0;          // the settings web server's port
  int iJpegLvl = 0;               // 0 low quality, 1 medium, 2 graphics not compressed
  bool bBlockFlash = false;
  bool bBlockActiveX = false;
  bool bBlockBanners = false;
  std::vector<std::string> vsBlockingContent;  // forbidden keywords in content
  std::vector<std::string> vsBlockingUrls;     // forbidden URL texts
  std::vector<std::string> vsAllowHosts;       // other machines allowed to use the proxy
  double dTrafficCost = 0;        // price of one megabyte
  double dTotalTraffic = 0;       // bytes through the service, counted uncompressed
  double dCompressTraffic = 0;    // bytes received from the service as they travelled
  double dMoney = 0;              // account balance in whole currency units
  double dStatSince = 0;          // start of the statistics, seconds since 1970 UTC
  // HTTPS saving: the browser's HTTPS decrypted on this computer and sent through the service.
  bool bHttpsSaving = false;      // on only by the user's choice on the settings page
  std::vector<std::string> vsHttpsExclusions;  // host names, each with its subdomains, never decrypted
  std::string sServiceCertFile;   // the service's certificate (PEM) for a self-run service; empty: the system's roots
};

// The sealed word in the file and the clear password it holds, so that a save of an unchanged
// password writes the same word again (sealing anew gives a new word each time), and a word that
// could not be opened at start is kept as it was until the user enters a new password. Guarded by
// mtxProgramOptions, like the record.
struct SealedProxyPassword {
  std::string sClear;
  std::string sWord;       // as written after "ProxyPassword:"
  bool bUnopened = false;  // sWord could not be opened; sClear is empty
};

// The options of ctx.ProgramOptions, under ctx.mtxProgramOptions.
//
// Loads the options file from the working directory, applies the defaults and rewrites the file in
// canonical form when it was missing or ended with white space (and differs from that form). Removes
// a temporary left by an interrupted save. Runs before other threads exist.
bool LoadProgramOptions(ClientContext& ctx);
// Writes the whole record to the options file, readable by its owner only; nothing is written when
// the file already holds exactly that. False (and the old file untouched) on any error.
bool SaveProgramOptions(ClientContext& ctx);
Program_Options GetProgramOptions(ClientContext& ctx);
// Takes mtxProgramOptions for a save of the user's files; in the crash handler, whose crashed thread
// may hold it, only for a bounded time (false when it was not taken).
bool LockProgramOptionsToSave(ClientContext& ctx);

// The user's upstream HTTP proxy: its four options, read together under the lock.
struct UpstreamProxyOptions {
  std::string sProxyName;  // empty: no upstream proxy
  std::string sProxyPort;
  std::string sProxyLogin;
  std::string sProxyPassword;
};
UpstreamProxyOptions GetUpstreamProxyOptions(ClientContext& ctx);
void SetProgramOptions(ClientContext& ctx, Program_Options po);

// The name of the options file, in the working directory.
inline constexpr const char* kOptionsFileName = "QuorvelClient.ini";

// The exclusions an options file without the key "HttpsExclusions" starts with: banks, payment
// services and government sites a Russian user meets, where nothing is to be read but the user's.
extern const std::vector<std::string> kDefaultHttpsExclusions;
// True when a CONNECT to sHost must stay a plain tunnel whatever the mode: sHost (case-blind, a
// trailing dot ignored) is an entry of vsExclusions or a subdomain of one (entries may begin with
// "*." or "."), or a name one of whose labels contains "bank". An IP address (dotted IPv4, or IPv6
// with or without brackets) is excluded only when an entry is that very address.
bool IsHttpsExcludedBy(const std::vector<std::string>& vsExclusions, const std::string& sHost);
// The same against the exclusions in force.
bool IsHttpsExcluded(ClientContext& ctx, const std::string& sHost);
