// Base64 with the standard alphabet (RFC 4648, section 4), without line breaks.
#pragma once

#include <array>
#include <cstddef>
#include <string>

class Base64 {
 public:
  static constexpr char cb64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The value of each byte in the alphabet; -1 for bytes outside it.
  static constexpr std::array<signed char, 256> cd64 = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(cb64[i])] = static_cast<signed char>(i);
    return t;
  }();

  static std::string encode(const std::string& data);
  static std::string encodeFromArray(const unsigned char* data, std::size_t len);
  // Decodes a padded or unpadded text; false when it holds a byte outside the alphabet or a
  // misplaced "=".
  static bool decode(const std::string& text, std::string* out);
};
