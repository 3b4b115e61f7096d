// Checks of where a settings request comes from, the form token, the reading of a form body and the
// log copies without secrets.
#include "settings/settingsguard.h"

#include <mutex>

#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "platform/platform.h"

namespace {

constexpr int kFormTokenBytes = 16;

// Fields whose values never reach the log.
const char* const kSecretFields[] = {"idPassword", "idRemotePassword", "idProxyPassword",
                                     kFormTokenField};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f for each "&"-separated, non-empty field of a body.
template <typename F>
void ForEachField(std::string_view body, F f) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    if (end > pos) f(body.substr(pos, end - pos));
    pos = end + 1;
  }
}

// A field's decoded name: the text before its first "=".
std::string FieldName(std::string_view field) { return FormDecode(field.substr(0, field.find('='))); }

}  // namespace

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<FormPair> ParseFormBody(std::string_view body) {
  std::vector<FormPair> pairs;
  ForEachField(body, [&](std::string_view field) {
    FormPair p;
    const std::size_t eq = field.find('=');
    p.sName = FormDecode(field.substr(0, eq));
    if (eq != std::string_view::npos) p.sValue = FormDecode(field.substr(eq + 1));
    p.bHasValue = !p.sValue.empty();
    pairs.push_back(std::move(p));
  });
  return pairs;
}

bool HeaderField(const std::string& request, const char* name, std::string* value) {
  std::size_t end = request.find("\r\n\r\n");
  const std::string_view header(request.data(), end == std::string::npos ? request.size() : end);
  const std::string wanted = Lower(name);
  std::size_t pos = header.find('\n');  // the request line holds no field
  while (pos != std::string_view::npos && pos < header.size()) {
    const std::size_t start = pos + 1;
    std::size_t lineEnd = header.find('\n', start);
    std::string_view line = header.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(std::string(Trim(line.substr(0, colon)))) == wanted) {
      *value = std::string(Trim(line.substr(colon + 1)));
      return true;
    }
    pos = lineEnd;
  }
  return false;
}

bool IsSecretFormField(const std::string& name) {
  for (const char* f : kSecretFields)
    if (name == f) return true;
  return false;
}

bool IsLocalAuthority(const std::string& authority, int iPort) {
  const std::string a = Lower(authority);
  std::string host = a;
  const std::size_t colon = a.find(':');
  if (colon != std::string::npos) {
    if (a.substr(colon + 1) != IntToStr(iPort)) return false;
    host = a.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1";
}

bool IsHostHeaderLocal(const std::string& request, int iPort) {
  std::string host;
  return HeaderField(request, "Host", &host) && IsLocalAuthority(host, iPort);
}

bool IsOwnOrigin(const std::string& url, int iPort) {
  const std::string scheme = "http://";
  if (Lower(url.substr(0, scheme.size())) != scheme) return false;
  const std::size_t end = url.find_first_of("/?#", scheme.size());
  const std::string authority = Lower(url.substr(scheme.size(), end == std::string::npos ? end : end - scheme.size()));
  // Without a port an origin is that of port 80: another origin unless the settings port is 80.
  if (authority.find(':') == std::string::npos && iPort != 80) return false;
  return IsLocalAuthority(authority, iPort);
}

bool IsOriginAllowed(const std::string& request, int iPort) {
  std::string origin;
  return !HeaderField(request, "Origin", &origin) || IsOwnOrigin(origin, iPort);
}

bool IsStopAllowed(const std::string& request, int iPort) {
  std::string value;
  if (HeaderField(request, "Sec-Fetch-Site", &value)) {
    value = Lower(value);
    if (value == "cross-site" || value == "same-site") return false;
  }
  if (HeaderField(request, "Origin", &value)) return IsOwnOrigin(value, iPort);
  return HeaderField(request, "Referer", &value) && IsOwnOrigin(value, iPort);
}

const std::string& FormToken() {
  static std::string token;
  static std::once_flag made;
  std::call_once(made, [] {
    unsigned char bytes[kFormTokenBytes];
    if (!plat::RandomBytes(bytes, sizeof bytes)) {
      dbgmsg("SetMan: no random source, the settings form is refused");
      return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char b : bytes) {
      token += kHex[b >> 4];
      token += kHex[b & 15];
    }
  });
  return token;
}

bool HasFormToken(const std::string& body) {
  const std::string& token = FormToken();
  if (token.empty()) return false;
  std::string sent;
  bool found = false;
  for (const FormPair& p : ParseFormBody(body)) {
    if (p.sName != kFormTokenField) continue;
    sent = p.sValue;
    found = true;
  }
  if (!found || sent.size() != token.size()) return false;
  // Compared in full whatever differs, so that the time taken tells nothing about the token.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(sent[i] ^ token[i]);
  return diff == 0;
}

std::string HideFormSecrets(const std::string& body) {
  std::string out;
  ForEachField(body, [&](std::string_view field) {
    if (!out.empty()) out += '&';
    // A line break typed into a list shows as "++", and nothing can start a log line of its own.
    auto append = [&](const std::string& text) {
      for (const char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '+' : c;
    };
    const std::size_t eq = field.find('=');
    const std::string name = FieldName(field);
    append(name);
    if (eq == std::string_view::npos) return;
    out += '=';
    if (!IsSecretFormField(name)) append(FormDecode(field.substr(eq + 1)));
  });
  return out;
}

std::string HideRequestSecrets(const std::string& request) {
  const std::size_t headerEnd = request.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return RequestTextForLog(request);
  return RequestTextForLog(request.substr(0, headerEnd + 4)) + HideFormSecrets(request.substr(headerEnd + 4));
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': {
        // "&#" decimal digits ";" naming a character beyond windows-1251.
        std::size_t j = i + 2;
        char32_t cp = 0;
        while (j < text.size() && j < i + 9 && text[j] >= '0' && text[j] <= '9') cp = cp * 10 + (text[j++] - '0');
        if (text.compare(i, 2, "&#") == 0 && j > i + 2 && j < text.size() && text[j] == ';' && cp <= 0x10FFFF &&
            qv::Cp1251FromCodePoint(cp) < 0) {
          out.append(text, i, j + 1 - i);
          i = j;
        } else {
          out += "&amp;";
        }
        break;
      }
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
