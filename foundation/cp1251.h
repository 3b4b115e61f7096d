// Windows-1251, the code page of every Russian text the client shows, stores or sends.
// Source files stay UTF-8 and readable: "Выход"_w1251 is converted to windows-1251 bytes at compile
// time (a character the code page lacks is a compile error). The run-time converters serve the few
// places that show such bytes on a UTF-8 terminal or take UTF-8 from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Unicode code points of the bytes 0x80 to 0xFF; 0 marks the one byte (0x98) without a character.
inline constexpr char32_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The windows-1251 byte of a code point, or -1 when the code page has none.
constexpr int Cp1251FromCodePoint(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (int i = 0; i < 128; ++i)
    if (kCp1251High[i] == cp && cp != 0) return 0x80 + i;
  return -1;
}

// Decodes one UTF-8 sequence at s[i] (advancing i); returns 0xFFFFFFFF on a malformed sequence.
constexpr char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = (b0 >= 0xF0) ? 3 : (b0 >= 0xE0) ? 2 : (b0 >= 0xC0) ? 1 : -1;
  if (extra < 0) return 0xFFFFFFFF;
  char32_t cp = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return 0xFFFFFFFF;
    const auto b = static_cast<unsigned char>(s[i++]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

template <std::size_t N>
struct Cp1251Text {
  char data[N] = {};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {data, size}; }
  constexpr const char* c_str() const { return data; }
  std::string str() const { return std::string(data, size); }
  constexpr operator std::string_view() const { return view(); }
};

template <std::size_t N>
struct Utf8Literal {
  char text[N] = {};
  constexpr Utf8Literal(const char (&in)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = in[i];
  }
};

template <Utf8Literal S>
consteval auto operator""_w1251() {
  Cp1251Text<sizeof(S.text)> out{};
  const std::string_view in(S.text, sizeof(S.text) - 1);
  std::size_t i = 0;
  while (i < in.size()) {
    const int b = Cp1251FromCodePoint(DecodeUtf8(in, i));
    if (b < 0) throw "character not in windows-1251";
    out.data[out.size++] = static_cast<char>(b);
  }
  return out;
}

// Windows-1251 bytes as UTF-8 (the byte without a character becomes U+FFFD).
inline std::string Cp1251ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (const char c : in) {
    const auto b = static_cast<unsigned char>(c);
    char32_t cp = b < 0x80 ? b : kCp1251High[b - 0x80];
    if (cp == 0 && b != 0) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// UTF-8 as windows-1251; characters the code page lacks (and malformed bytes) become '?'.
inline std::string Utf8ToCp1251(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const int b = Cp1251FromCodePoint(DecodeUtf8(in, i));
    out += b < 0 ? '?' : static_cast<char>(b);
  }
  return out;
}

}  // namespace qv

using qv::operator""_w1251;
