// Where HTTPS saving keeps the local authority: three files in the client's folder, beside the
// program. The uninstaller (packaging/QuorvelClient.nsi) knows these names: it takes the
// authority out of the user's Root store by the thumbprint and deletes them all.
#pragma once

#include <string>

#include "foundation/pki.h"

namespace tls {

inline constexpr char kAuthorityCertFile[] = "QuorvelClientCA.crt";  // PEM; public, offered for download
inline constexpr char kAuthorityKeyFile[] = "QuorvelClientCA.key";   // SealPrivateKey's bytes; owner-only
// Certificate::Thumbprint(): 40 hexadecimal digits without a line end.
inline constexpr char kAuthorityThumbprintFile[] = "QuorvelClientCA.thumbprint";

// Writes the three files into sDir (empty: the working folder), each whole or not at all (the key
// first, the thumbprint last). False with *sError.
bool SaveAuthority(const Identity& authority, const std::string& sDir, std::string* sError);
// Reads them back. False with *sError when the certificate or key is missing or unreadable, the key
// does not unseal (another user or machine sealed it) or does not belong to the certificate.
bool LoadAuthority(const std::string& sDir, Identity* authority, std::string* sError);
// Deletes the three files; true when none of them is left.
bool DeleteAuthority(const std::string& sDir);
// Reads a file of a few kilobytes whole (a certificate, a sealed key, a thumbprint); false when it is
// missing, unreadable, or 1 MiB or larger, which no such file is.
bool ReadSmallFile(const std::string& path, std::string* out);

}  // namespace tls
