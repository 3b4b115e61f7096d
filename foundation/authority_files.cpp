#include "foundation/authority_files.h"

#include <cstdio>

#include "platform/files.h"

namespace tls {

namespace {

std::string PathIn(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == plat::kPathSeparator ? dir + name : dir + plat::kPathSeparator + name;
}

// The bytes go to a file of their own first, which then takes the place of the old one.
bool WriteWhole(const std::string& path, const std::string& bytes, bool ownerOnly) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = ownerOnly ? plat::CreatePrivateFile(tmp) : std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && plat::SyncFile(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  ok = ok && plat::ReplaceFile(tmp, path);
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

bool Missing(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f == nullptr;
}

}  // namespace

bool SaveAuthority(const Identity& authority, const std::string& sDir, std::string* sError) {
  std::string sealed;
  if (!SealPrivateKey(authority.key, &sealed)) {
    *sError = "cannot seal the authority's key";
    return false;
  }
  const char* failed = nullptr;
  if (!WriteWhole(PathIn(sDir, kAuthorityKeyFile), sealed, true)) failed = kAuthorityKeyFile;
  else if (!WriteWhole(PathIn(sDir, kAuthorityCertFile), authority.cert.Pem(), false)) failed = kAuthorityCertFile;
  else if (!WriteWhole(PathIn(sDir, kAuthorityThumbprintFile), authority.cert.Thumbprint(), false))
    failed = kAuthorityThumbprintFile;
  if (failed) *sError = std::string("cannot write ") + failed;
  return failed == nullptr;
}

bool LoadAuthority(const std::string& sDir, Identity* authority, std::string* sError) {
  std::string pem, sealed;
  if (!ReadSmallFile(PathIn(sDir, kAuthorityCertFile), &pem) ||
      !ReadSmallFile(PathIn(sDir, kAuthorityKeyFile), &sealed)) {
    *sError = "no authority";
    return false;
  }
  Identity loaded{Certificate::FromPem(pem), UnsealPrivateKey(sealed)};
  if (!loaded.cert) {
    *sError = std::string("not a certificate: ") + kAuthorityCertFile;
    return false;
  }
  if (!loaded.key) {
    *sError = "the authority's key does not unseal for this user";
    return false;
  }
  if (!KeyMatches(loaded)) {
    *sError = "the authority's key does not belong to its certificate";
    return false;
  }
  *authority = std::move(loaded);
  return true;
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[4096];
  std::size_t n;
  // A certificate or a sealed key is a few kilobytes; anything far larger is not ours.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < (1u << 20)) out->append(buf, n);
  const bool ok = !std::ferror(f) && out->size() < (1u << 20);
  std::fclose(f);
  return ok;
}

bool DeleteAuthority(const std::string& sDir) {
  bool gone = true;
  for (const char* name : {kAuthorityThumbprintFile, kAuthorityCertFile, kAuthorityKeyFile}) {
    const std::string path = PathIn(sDir, name);
    std::remove(path.c_str());
    gone = Missing(path) && gone;
  }
  return gone;
}

}  // namespace tls
