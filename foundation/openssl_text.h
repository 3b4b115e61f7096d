// What the TLS and certificate files read out of OpenSSL as text: the reason of the last error in
// the thread's queue, and what a memory BIO holds. Internal to foundation/.
#pragma once

#include <openssl/types.h>

#include <string>

namespace tls {

// "what: reason" with the reason of the newest error in the calling thread's queue ("what" alone
// when the queue is empty), which it then clears.
std::string OpensslError(const std::string& what);

// The bytes a memory BIO holds.
std::string BioBytes(BIO* bio);

}  // namespace tls
