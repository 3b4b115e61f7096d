// HMAC-SHA-256, and with it the authentication code of the links to the service that run over TLS,
// where the 16-bit code of the plain link would be a guess away: the client computes it and the
// service checks it, so both take it from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tls {

using Mac = std::array<unsigned char, 32>;

// HMAC-SHA-256 (RFC 2104 with SHA-256, RFC 4231) of data under key, by OpenSSL's EVP_MAC. An
// all-zero result only when OpenSSL fails.
Mac HmacSha256(const std::string& key, const std::string& data);

// The full-length authentication code of a request header or a time-shift reply sent on a TLS link:
//   HMAC-SHA-256 with the key: the password digest exactly as the client stores it in sPassword
//   (32 lower-case hexadecimal characters of MD5, the text getAuthCode starts from), as bytes;
//   over the 12 bytes: "QVTL", then iLogin as unsigned 32-bit little-endian, then iTime as 32-bit
//   little-endian (the header's `time` field as it travels).
// The result is the 32 bytes of the MAC.
Mac LinkAuthCode(const std::string& sHash, std::uint32_t iLogin, std::int32_t iTime);

// Compares two codes in time that does not depend on where they differ (the service's check).
bool SameMac(const Mac& a, const Mac& b);

}  // namespace tls
