// MD5 (RFC 1321). The system needs it for the password digest it stores and for the authentication
// code of the service protocol; it is not used to protect anything.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
  std::uint32_t state[4];
  std::uint32_t count[2];  // message length in bits, low word first
  unsigned char buffer[64];
};

void my_MD5Init(MD5_CTX* ctx);
void my_MD5Update(MD5_CTX* ctx, const unsigned char* input, std::size_t len);
// Pads, writes the 16-byte digest and clears the context.
void my_MD5Final(unsigned char digest[16], MD5_CTX* ctx);

// The digest of the zero-terminated text `in` as 32 lower-case hex digits and a zero byte; `out`
// must have room for 33 bytes.
void md5str(char* out, const char* in);
