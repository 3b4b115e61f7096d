// The system's certificate stores, and the computer's name that the client's own authority carries.
// Certificates travel as their DER bytes.
#pragma once

#include <string>
#include <vector>

namespace plat {

// UTF-8; empty when the system does not tell.
std::string ComputerNameUtf8();

// The certificates the system trusts as roots for every program (Windows: the Root store the
// current user sees, the machine's included). POSIX has no such store apart from OpenSSL's own
// files, which OpenSSL reads itself: none.
std::vector<std::string> SystemRootCertificates();
// The current user's Root store (Windows), where the client's own authority goes while HTTPS saving
// is on. Adding and removing make Windows ask the user first, so they may wait until the user
// answers; a refusal is a failure. Remove is true when the store no longer holds the certificate,
// whether it held it or not. POSIX has no such store: all three are false.
// Whether the system has such a store (Windows) at all.
bool HasUserRootStore();
bool AddUserRootCertificate(const std::string& der);
bool RemoveUserRootCertificate(const std::string& der);
bool UserRootHasCertificate(const std::string& der);

}  // namespace plat
