// Checks of where a settings request comes from, the form token, the reading of a form body and the
// log copies without secrets.
#include "settings/settingsguard.h"

#include <mutex>

#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "http/message.h"
#include "platform/secret.h"

namespace {

constexpr int kFormTokenBytes = 16;

// Fields whose values never reach the log.
const char* const kSecretFields[] = {"idPassword", "idRemotePassword", "idProxyPassword",
                                     kFormTokenField};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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

bool IsSecretFormField(const std::string& name) {
  for (const char* f : kSecretFields)
    if (name == f) return true;
  return false;
}

bool IsLocalAuthority(const std::string& authority, int iPort) {
  const std::string a = LowerAscii(authority);
  std::string host = a;
  const std::size_t colon = a.find(':');
  if (colon != std::string::npos) {
    if (a.substr(colon + 1) != IntToStr(iPort)) return false;
    host = a.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1";
}

bool IsHostHeaderLocal(const std::string& request, int iPort) {
  std::string_view host;
  return FindHttpField(request, "Host", &host) && IsLocalAuthority(std::string(host), iPort);
}

bool IsOwnOrigin(const std::string& url, int iPort) {
  const std::string scheme = "http://";
  if (!StartsWithNoCase(url, scheme)) return false;
  const std::size_t end = url.find_first_of("/?#", scheme.size());
  const std::string authority = LowerAscii(url.substr(scheme.size(), end == std::string::npos ? end : end - scheme.size()));
  // Without a port an origin is that of port 80: another origin unless the settings port is 80.
  if (authority.find(':') == std::string::npos && iPort != 80) return false;
  return IsLocalAuthority(authority, iPort);
}

bool IsOriginAllowed(const std::string& request, int iPort) {
  std::string_view value;
  if (FindHttpField(request, "Sec-Fetch-Site", &value) &&
      (EqualsNoCase(value, "cross-site") || EqualsNoCase(value, "same-site")))
    return false;
  if (FindHttpField(request, "Origin", &value)) return IsOwnOrigin(std::string(value), iPort);
  return FindHttpField(request, "Referer", &value) && IsOwnOrigin(std::string(value), iPort);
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
