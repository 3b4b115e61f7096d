// The HTTP/1 message as every part of the program reads it: the header's field lines, the length
// of a body (Content-Length, Transfer-Encoding), the chunked transfer coding, case-blind comparison
// of names and tokens, and the small texts made from messages (HTML escaping, an address as dotted
// decimal). The proxy's framing, the keyword test, the settings server and the service all read
// a message through this one module, so that none of them can take a body to end elsewhere than
// the others do. The readers allocate nothing.
//
// The narrower scans that the kernel's log lines are made of (getParameterFromHttpHeader and its
// kin) live in http.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Letters A-Z compared and lowered without regard to case; every other byte as it is, so that a
// windows-1251 text is never changed.
char LowerAscii(char c);
std::string LowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// `s` without the blanks and tabs around it.
std::string_view TrimBlanks(std::string_view s);

// The size of the header at the start of `message`, its empty line (CR LF CR LF) included; 0 while
// that line has not come.
std::size_t HttpHeaderSize(std::string_view message);

// One line of a header.
struct HttpHeaderLine {
  std::string_view sLine;  // as it came, its line end included
  std::string_view sText;  // without the line end
  std::size_t iColon = std::string_view::npos;  // of the first colon in sText

  // The line holds a colon, and so names a field.
  bool IsField() const { return iColon != std::string_view::npos; }
  // The text before the first colon, and after it, without the blanks and tabs around them.
  std::string_view Name() const { return IsField() ? TrimBlanks(sText.substr(0, iColon)) : std::string_view{}; }
  std::string_view Value() const { return IsField() ? TrimBlanks(sText.substr(iColon + 1)) : std::string_view{}; }
};

// The lines of the header at the start of `message`, the request or status line first. The
// header ends at its first CR LF CR LF, or with the text; a line ends at a line feed, and a
// carriage return before it is not part of the line's text.
class HttpHeaderLines {
 public:
  explicit HttpHeaderLines(std::string_view message) : rest_(message) {}
  // The next line; false after the last.
  bool Next(HttpHeaderLine* line);
  // Once Next said false: the size of the header, its empty line included (HttpHeaderSize); 0 when
  // the text ended before the empty line.
  std::size_t HeaderSize() const { return ended_ ? used_ + 2 : 0; }

 private:
  std::string_view rest_;
  std::size_t used_ = 0;    // bytes of the lines given so far
  bool afterCrLf_ = false;  // the line before ended in CR LF: a bare CR LF now ends the header
  bool ended_ = false;      // it did
};

// Calls f(name, line) for every field of the header at the start of `message` in order (the first
// line names none); f returns false to stop.
template <typename F>
void ForEachHttpField(std::string_view message, F&& f) {
  HttpHeaderLines lines(message);
  HttpHeaderLine line;
  if (!lines.Next(&line)) return;
  while (lines.Next(&line))
    if (line.IsField() && !f(line.Name(), line)) return;
}

// The value of the first field named `name` (compared without case); false when there is none.
bool FindHttpField(std::string_view message, std::string_view name, std::string_view* value);

// What the Content-Length fields of a header say.
struct HttpContentLength {
  bool bPresent = false;  // there is at least one
  bool bValid = true;     // every one is the same plain decimal number of at most 18 digits
  long long iLength = 0;  // that number, when valid
};
HttpContentLength ContentLengthOf(std::string_view message);

// What the Transfer-Encoding fields of a header say (RFC 9112): the body is chunked when chunked
// is the last coding of the last field; with any other coding last its length is unknown.
struct HttpTransferCoding {
  bool bPresent = false;      // there is a Transfer-Encoding field
  bool bChunked = false;      // chunked is the last coding: the body ends with its last chunk
  bool bChunkedOnly = false;  // and the only one: the chunks' data is the body itself
};
HttpTransferCoding TransferCodingOf(std::string_view message);

// The chunked transfer coding of a body, followed as the body passes, in one of two modes: finding
// where it ends (what a relay needs), or decoding it as well. Both modes read the same grammar: a
// hexadecimal size of at most 15 digits, perhaps an extension, the data, and after the last
// (empty) chunk trailer lines of at most 64 KiB up to an empty line. Every line may end in CR LF
// or in a bare LF; a CR where a size line, a chunk or the trailer ends must have its LF.
class ChunkedCoding {
 public:
  // Takes the next n bytes of the body and tells how many of them belong to it: n while it goes
  // on, fewer when it ended among them, 0 once it has ended; -1 once the coding is broken.
  long long FindEnd(const char* data, std::size_t n) { return Take(std::string_view(data, n), nullptr); }
  // The same, appending the chunks' data to *out: false once the coding is broken. Bytes after
  // the end are not looked at.
  bool Decode(std::string_view in, std::string* out) { return Take(in, out) >= 0; }
  bool Done() const { return state_ == kDone; }

 private:
  long long Take(std::string_view in, std::string* out);

  enum State { kSize, kSizeExt, kSizeLF, kData, kDataCR, kDataLF, kTrailerStart, kTrailerLine, kFinalLF, kDone, kBad };
  State state_ = kSize;
  std::uint64_t size_ = 0;    // data bytes left in the current chunk
  int digits_ = 0;            // of the current size
  std::size_t lineLen_ = 0;   // of the current trailer line
};

// How HtmlEscape treats a character reference "&#NNNN;".
enum class HtmlRefs {
  kEscaped,           // like any other text: "&amp;#NNNN;"
  kKeptBeyondCp1251,  // left as it is when it names a character that windows-1251 lacks, which
                      // is how a browser sends such a character in a form, so that it shows again
};
// Text made safe to put into a page anywhere: in running text, in a text area, in an attribute.
std::string HtmlEscape(std::string_view text, HtmlRefs refs);

// A dotted IPv4 address, terminating zero included.
inline constexpr std::size_t QV_HTTP_IP_SIZE = 16;
// The four bytes of an address in memory order (an address in network byte order, as the socket
// interface keeps it, reads as usual) as dotted decimal, written into `out` (cut to `outSize`, and
// always ending with a zero byte); returns `out`.
char* AddressText(std::uint32_t ipNet, char* out, std::size_t outSize);
std::string AddressText(std::uint32_t ipNet);
