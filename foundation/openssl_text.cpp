#include "foundation/openssl_text.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace tls {

std::string OpensslError(const std::string& what) {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason ? what + ": " + reason : what;
}

std::string BioBytes(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace tls
