#include "foundation/base64.h"

std::string Base64::encodeFromArray(const unsigned char* data, std::size_t len) {
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += cb64[(v >> 18) & 63];
    out += cb64[(v >> 12) & 63];
    out += cb64[(v >> 6) & 63];
    out += cb64[v & 63];
  }
  if (len - i == 1) {
    const unsigned v = data[i] << 16;
    out += cb64[(v >> 18) & 63];
    out += cb64[(v >> 12) & 63];
    out += "==";
  } else if (len - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += cb64[(v >> 18) & 63];
    out += cb64[(v >> 12) & 63];
    out += cb64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64::encode(const std::string& data) {
  return encodeFromArray(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

bool Base64::decode(const std::string& text, std::string* out) {
  std::size_t end = text.size();
  std::size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  if (pad > 0 && text.size() % 4 != 0) return false;
  std::string result;
  result.reserve(end * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = cd64[static_cast<unsigned char>(text[i])];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone sixth of a byte cannot end a valid encoding.
  if (bits >= 6) return false;
  *out = std::move(result);
  return true;
}
