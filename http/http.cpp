// Request framing and header fields. These scans run several times for every request and answer, so
// the field lookup works on views of the message instead of building the split pieces; it writes the
// same trace lines that splitting with StrExplode, StrTrim and StrLCase would. Its rule (lines split
// at CR LF, a value's first word) is narrower than the header lines of message.h, which the proxy's
// own framing reads.
#include "http/http.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/debug.h"
#include "foundation/qvString.h"

namespace {

void TraceExplode() { dbgmsg("vector<string> StrExplode(string sMain, string sBr, bool bSkipVoid)"); }
// StrTrim of a non-empty text splits it with StrExplode.
void TraceTrim() {
  dbgmsg("string StrTrim(string sMain)");
  TraceExplode();
}
void TraceLCase() { dbgmsg("string StrLCase(string sMain)"); }

// The first space-delimited word, as StrTrim gives it.
std::string_view FirstWord(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  const std::size_t end = s.find(' ', begin);
  return s.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// Calls f for every non-empty piece of s split at the whole separator, as StrExplode splits.
template <typename F>
void ForEachPiece(std::string_view s, std::string_view sep, F&& f) {
  if (s.size() < sep.size()) return;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) hit = s.size();
    if (hit > pos && !f(s.substr(pos, hit - pos))) return;
    pos = hit + sep.size();
  }
}

// Copies text into a buffer of `size` bytes, cut to fit, always ending with a zero byte.
void CopyCut(std::string_view text, char* out, std::size_t size) {
  if (size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n > 0) std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The leading decimal number as atol reads it, kept far from the ends of the range so that sums
// with a header length cannot overflow.
long long LeadingNumber(const char* s) {
  errno = 0;
  long long v = std::strtoll(s, nullptr, 10);
  constexpr long long kLimit = 1LL << 40;
  if (v > kLimit) v = kLimit;
  if (v < -kLimit) v = -kLimit;
  return v;
}

int ClampToInt(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int HeaderLenOf(std::string_view text) {
  dbgmsg("int getHeaderLen(char* request)");
  const std::size_t size = HttpHeaderSize(text);
  dbgmsg("RET int getHeaderLen(char* request)");
  return size == 0 ? 3 : static_cast<int>(size);
}

// The field lookup over the message text `text` (read no further than its end).
bool FindField(std::string_view name, char* value, std::size_t valueSize, std::string_view text) {
  static const char kSig[] = "bool getParameterFromHttpHeader(char* name, char* value, char* request)";
  static const char kRet[] = "RET bool getParameterFromHttpHeader(char* name, char* value, char* request)";
  dbgmsg(kSig);
  const int len = HeaderLenOf(text);
  if (len <= 0) {
    dbgmsg(kRet);
    return false;
  }
  const std::string_view header = text.substr(0, static_cast<std::size_t>(len));
  TraceExplode();
  std::size_t lines = 0;
  ForEachPiece(header, "\r\n", [&](std::string_view) { return ++lines, true; });
  dbgmsg("vsHttpHeaderLines.size=");
  dbgmsg(static_cast<double>(lines));
  if (lines < 2) {
    dbgmsg("vsHttpHeaderLines.size() < 2");
    dbgmsg(kRet);
    return false;
  }
  bool found = false;
  bool first = true;
  ForEachPiece(header, "\r\n", [&](std::string_view line) {
    if (first) {  // the request or status line holds no field
      first = false;
      return true;
    }
    TraceExplode();
    std::string_view parts[2];
    std::size_t count = 0;
    ForEachPiece(line, ":", [&](std::string_view p) {
      if (count < 2) parts[count] = p;
      ++count;
      return true;
    });
    if (count < 2) return true;
    for (std::size_t i = 0; i < count; ++i) TraceTrim();  // the name and every value part
    TraceLCase();
    TraceLCase();
    if (!EqualsNoCase(FirstWord(parts[0]), name)) return true;
    // The value: the first word of the part after the first colon, then ":" and the first word of
    // each further part.
    std::string composed(FirstWord(parts[1]));
    std::size_t index = 0;
    ForEachPiece(line, ":", [&](std::string_view p) {
      if (index++ >= 2) {
        composed += ':';
        composed += FirstWord(p);
      }
      return composed.size() < valueSize;  // nothing beyond the buffer is needed
    });
    CopyCut(composed, value, valueSize);
    found = true;
    return false;
  });
  dbgmsg(kRet);
  return found;
}

// The message as zero-terminated text, read no further than iSize bytes.
std::string_view TextWithin(const char* request, int iSize) {
  const void* zero = std::memchr(request, '\0', static_cast<std::size_t>(iSize));
  const std::size_t n =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - request) : static_cast<std::size_t>(iSize);
  return std::string_view(request, n);
}

}  // namespace

bool BeginsLikeHttpMessage(std::string_view text) {
  return text.starts_with("GET") || text.starts_with("POST") || text.starts_with("HTTP/1.0") ||
         text.starts_with("HTTP/1.1");
}

bool isHttpHeaderExists(const char* request, int iSize) {
  static const char kSig[] = "bool isHttpHeaderExists(char* request, int iSize)";
  static const char kRet[] = "RET bool isHttpHeaderExists(char* request, int iSize)";
  dbgmsg(kSig);
  bool result = false;
  if (iSize > 0 && request) {
    // Raw bytes: a zero byte does not end the search.
    const std::string_view raw(request, static_cast<std::size_t>(iSize));
    result = BeginsLikeHttpMessage(raw) && HttpHeaderSize(raw) != 0;
  }
  dbgmsg(kRet);
  return result;
}

int getHeaderLen(const char* request) { return HeaderLenOf(request ? request : ""); }

int getRequestSize(const char* request, int iSize) {
  static const char kSig[] = "int getRequestSize(char* request, int iSize)";
  static const char kRet[] = "RET int getRequestSize(char* request, int iSize)";
  dbgmsg(kSig);
  if (iSize <= 4 || !request) {
    dbgmsg("iSize < 5! exit");
    dbgmsg(kRet);
    return -1;
  }
  if (!isHttpHeaderExists(request, iSize)) {
    dbgmsg("isHttpHeaderExists(request, iSize) == false! exit");
    dbgmsg(kRet);
    return -1;
  }
  const std::string_view text = TextWithin(request, iSize);
  char contentLength[QV_HTTP_CONTLEN_SIZE] = {};
  if (!FindField("Content-Length", contentLength, sizeof contentLength, text)) {
    dbgmsg("its GET req");
    const int len = HeaderLenOf(text);
    dbgmsg(kRet);
    return len;
  }
  int result;
  if (text.starts_with("POST")) {
    dbgmsg("its POST req");
    const long long sum = HeaderLenOf(text) + LeadingNumber(contentLength);
    result = sum < 0 ? -1 : ClampToInt(sum > iSize ? sum : iSize);
  } else if (text.starts_with("HTTP")) {
    dbgmsg("HTTP answ");
    result = ClampToInt(HeaderLenOf(text) + LeadingNumber(contentLength));
  } else {
    dbgmsg("unknow request");
    dbgmsg(RequestTextForLog(text));
    result = -1;
  }
  dbgmsg(kRet);
  return result;
}

bool getParameterFromHttpHeader(const char* name, char* value, std::size_t valueSize, const char* request) {
  if (!name || !value || !request) return false;
  return FindField(name, value, valueSize, request);
}

bool getHostFromRequest(char* host, std::size_t hostSize, const char* request) {
  static const char kSig[] = "void getHostFromRequest(char* host, char* request)";
  static const char kRet[] = "RET void getHostFromRequest(char* host, char* request)";
  dbgmsg(kSig);
  char value[QV_HTTP_VALUE_SIZE] = {};
  std::string_view found;
  if (getParameterFromHttpHeader("Host", value, request)) {
    found = value;
  } else {
    // An absolute URL: the host lies between the double slash and the next slash. Scanning stops
    // with false at a line feed, with an empty host at the end of the text.
    const std::string_view text(request);
    const std::size_t slash = text.find_first_of("/\n");
    if (slash != std::string_view::npos && text[slash] == '\n') {
      dbgmsg(kRet);
      return false;
    }
    if (slash != std::string_view::npos && slash + 2 < text.size()) {
      const std::size_t start = slash + 2;
      const std::size_t next = text.find_first_of("/\n", start);
      if (next != std::string_view::npos && text[next] == '\n') {
        dbgmsg(kRet);
        return false;
      }
      if (next != std::string_view::npos) found = text.substr(start, next - start);
    }
  }
  CopyCut(found.substr(0, found.find(':')), host, hostSize);
  dbgmsg(kRet);
  return true;
}

int getPortFromRequest(const char* request) {
  static const char kSig[] = "int getPortFromRequest(char* request)";
  static const char kRet[] = "RET int getPortFromRequest(char* request)";
  dbgmsg(kSig);
  char value[QV_HTTP_VALUE_SIZE] = {};
  int port = 80;
  if (getParameterFromHttpHeader("Host", value, request)) {
    if (const char* colon = std::strchr(value, ':')) port = ClampToInt(LeadingNumber(colon + 1));
  }
  dbgmsg(kRet);
  return port;
}

int instr(int pos, const char* src, const char* find) {
  static const char kSig[] = "int instr(int pos, char* src, char* find)";
  static const char kRet[] = "RET int instr(int pos, char* src, char* find)";
  dbgmsg(kSig);
  int result = -1;
  if (src && find && pos >= 0) {
    const std::string_view text(src);
    const std::size_t at = static_cast<std::size_t>(pos) <= text.size()
                               ? text.find(find, static_cast<std::size_t>(pos))
                               : std::string_view::npos;
    if (at != std::string_view::npos) {
      result = static_cast<int>(at);
      dbgmsg("find OK");
      dbgmsg("iPos=");
      dbgmsg(static_cast<double>(result));
    }
  }
  dbgmsg(kRet);
  return result;
}

bool getUrlFromRequest(char* url, std::size_t urlSize, const char* request) {
  static const char kSig[] = "bool getUrlFromRequest(char* url, char* request)";
  static const char kRet[] = "RET bool getUrlFromRequest(char* url, char* request)";
  dbgmsg(kSig);
  const int cr = request ? instr(0, request, "\r") : -1;
  if (!(cr > 3 && cr < static_cast<int>(QV_HTTP_LINE_SIZE))) {
    dbgmsg(kRet);
    return false;
  }
  const std::string_view line(request, static_cast<std::size_t>(cr));
  dbgmsg("szLine");
  dbgmsg(UrlTextForLog(line));
  // As sscanf reads "%[^ ] %[^ ] %[^ ]": each part is a non-empty run of characters other than the
  // space, and the blank between parts skips any white space.
  auto isWhite = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::string_view parts[3];
  int read = 0;
  std::size_t pos = 0;
  while (read < 3) {
    if (read > 0)
      while (pos < line.size() && isWhite(line[pos])) ++pos;
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    if (end == pos) break;
    parts[read++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (read != 3) {
    dbgmsg(kRet);
    return false;
  }
  CopyCut(parts[1], url, urlSize);
  dbgmsg("url=");
  dbgmsg(UrlTextForLog(parts[1]));
  dbgmsg(kRet);
  return true;
}

bool getFileExtensionFromRequest(char* ext, std::size_t extSize, const char* request) {
  static const char kSig[] = "bool getFileExtensionFromUrl(char* ext, char* request)";
  static const char kRet[] = "RET bool getFileExtensionFromUrl(char* ext, char* request)";
  dbgmsg(kSig);
  char urlBuf[QV_HTTP_LINE_SIZE];
  if (!getUrlFromRequest(urlBuf, request)) {
    dbgmsg(kRet);
    return false;
  }
  const std::string_view url(urlBuf);
  const std::size_t query = url.find('?');
  std::string found;
  if (query != std::string_view::npos) {
    dbgmsg("hP=");
    dbgmsg(std::string(url.substr(query)));
    dbgmsg("strlen(url)=");
    dbgmsg(IntToStr(static_cast<int>(url.size())));
    dbgmsg("strlen(hP)=");
    dbgmsg(IntToStr(static_cast<int>(url.size() - query)));
    if (query == 0) {
      dbgmsg(kRet);
      return false;
    }
    const std::size_t from = query > 3 ? query - 3 : 0;
    found = StrLCase(std::string(url.substr(from, query - from)));
  } else {
    found = std::string(url.substr(url.size() > 3 ? url.size() - 3 : 0));
  }
  CopyCut(found, ext, extSize);
  dbgmsg("ext=");
  dbgmsg(found);
  dbgmsg(kRet);
  return true;
}

char* ip_int2str(std::uint32_t iip, char* sip, std::size_t sipSize) {
  dbgmsg("char* ip_int2str(int iip, char* sip)");
  AddressText(iip, sip, sipSize);
  dbgmsg("RET char* ip_int2str(int iip, char* sip)");
  return sip;
}

void UndecorateHttpString(std::string* dstr) {
  dbgmsg("void UndecorateHttpString(string *dstr)");
  if (dstr) {
    std::string& s = *dstr;
    std::size_t p = s.find('%');
    while (p != std::string::npos) {
      char digits[3] = {};
      const std::size_t n = std::min<std::size_t>(2, s.size() - p - 1);
      std::memcpy(digits, s.data() + p + 1, n);
      const auto byte = static_cast<unsigned char>(std::strtol(digits, nullptr, 16) & 0xFF);
      // Each turn shortens the text, so the search from p itself ends.
      if (byte == 0)
        s.erase(p, n + 1);
      else
        s.replace(p, n + 1, 1, static_cast<char>(byte));
      p = s.find('%', p);
    }
  }
  dbgmsg("RET void UndecorateHttpString(string *dstr)");
}

std::string UrlTextForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t scheme; (scheme = text.find("://", pos)) != std::string_view::npos;) {
    const std::size_t start = scheme + 3;
    // The authority ends where the path, query or fragment begins, or at the end of the word.
    std::size_t end = text.find_first_of("/?#\\ \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    pos = at == std::string_view::npos ? start : start + at;
  }
  out.append(text.substr(pos));
  return out;
}

std::string BodyTextForLog(std::size_t size) { return "(body of " + std::to_string(size) + " bytes)"; }

std::string HttpTextForLog(std::string_view text, std::initializer_list<std::string_view> hiddenFields) {
  std::string out;
  out.reserve(text.size());
  // Every line counts, the first too; the name is the first word before the colon, so that no
  // spelling the narrow field lookup would accept slips through.
  HttpHeaderLines lines(text);
  HttpHeaderLine line;
  while (lines.Next(&line)) {
    const std::string_view field = line.Name();
    const std::string_view name = field.substr(0, std::min(field.find_first_of(" \t"), field.size()));
    bool hide = false;
    for (const auto& h : hiddenFields) hide = hide || (line.IsField() && EqualsNoCase(name, h));
    if (hide)
      out.append(line.sText.substr(0, line.iColon + 1)).append(line.sLine.substr(line.sText.size()));
    else
      out.append(line.sLine);
  }
  const std::size_t headerSize = lines.HeaderSize();
  if (headerSize != 0) out += "\r\n";
  if (headerSize != 0 && headerSize < text.size()) out += BodyTextForLog(text.size() - headerSize);
  return UrlTextForLog(out);
}
