// Checks of where a settings request comes from, the form token, and the log copies without secrets.
#include "settings/settingsguard.h"

#include <mutex>
#include <vector>

#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "platform/platform.h"

namespace {

constexpr int kHeaderValueSize = 4096;  // a request holds at most 4096 bytes, so any value fits
constexpr int kFormTokenBytes = 16;

// Fields whose values never reach the log.
const char* const kSecretFields[] = {"idPassword", "idRemotePassword", "idProxyPassword",
                                     kFormTokenField};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A header field's value as the request helpers read it; false when the field is absent.
bool HeaderValue(const std::string& request, const char* name, std::string* value) {
  std::vector<char> buf(kHeaderValueSize, '\0');
  if (!getParameterFromHttpHeader(name, buf.data(), buf.size(), request.c_str())) return false;
  *value = buf.data();
  return true;
}

// An origin ("http://host:port", or a URL whose origin is wanted) that is the settings page's own.
bool IsOwnOrigin(const std::string& url, int iPort) {
  const std::string scheme = "http://";
  if (Lower(url.substr(0, scheme.size())) != scheme) return false;
  const std::size_t end = url.find_first_of("/?#", scheme.size());
  return IsLocalAuthority(url.substr(scheme.size(), end == std::string::npos ? end : end - scheme.size()),
                          iPort);
}

// The form processing's name of a field: its first non-empty piece between "=" signs.
std::string FieldName(const std::string& field) {
  const std::size_t start = field.find_first_not_of('=');
  if (start == std::string::npos) return std::string();
  return field.substr(start, field.find('=', start) - start);
}

// Calls f for each "&"-separated field of a body, with its position and length.
template <typename F>
void ForEachField(const std::string& body, F f) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    f(pos, end - pos);
    pos = end + 1;
  }
}

}  // namespace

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
  return HeaderValue(request, "Host", &host) && IsLocalAuthority(host, iPort);
}

bool IsOriginAllowed(const std::string& request, int iPort) {
  std::string origin;
  return !HeaderValue(request, "Origin", &origin) || IsOwnOrigin(origin, iPort);
}

bool IsCrossSiteRequest(const std::string& request, int iPort) {
  std::string value;
  if (HeaderValue(request, "Sec-Fetch-Site", &value)) {
    value = Lower(value);
    if (value == "cross-site" || value == "same-site") return true;
  }
  if (HeaderValue(request, "Origin", &value) && !IsOwnOrigin(value, iPort)) return true;
  if (HeaderValue(request, "Referer", &value) && !IsOwnOrigin(value, iPort)) return true;
  return false;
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
  ForEachField(body, [&](std::size_t pos, std::size_t len) {
    const std::string field = body.substr(pos, len);
    if (FieldName(field) != kFormTokenField) return;
    const std::size_t start = field.find_first_not_of('=');
    const std::size_t eq = field.find('=', start);
    const std::size_t vstart = eq == std::string::npos ? field.size() : field.find_first_not_of('=', eq);
    sent = vstart == std::string::npos ? std::string()
                                       : field.substr(vstart, field.find('=', vstart) - vstart);
    found = true;
  });
  if (!found || sent.size() != token.size()) return false;
  // Compared in full whatever differs, so that the time taken tells nothing about the token.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(sent[i] ^ token[i]);
  return diff == 0;
}

std::string HideFormSecrets(const std::string& body) {
  std::string out;
  ForEachField(body, [&](std::size_t pos, std::size_t len) {
    if (pos > 0) out += '&';
    const std::string field = body.substr(pos, len);
    const std::string name = FieldName(field);
    if (IsSecretFormField(name)) {
      const std::size_t nameEnd = field.find(name) + name.size();
      out += field.substr(0, nameEnd) + (nameEnd < field.size() ? "=" : "");
    } else
      out += field;
  });
  return out;
}

std::string HideRequestSecrets(const std::string& request) {
  const std::size_t headerEnd = request.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return RequestTextForLog(request);
  const std::string body = request.substr(headerEnd + 4);
  std::string out = RequestTextForLog(request.substr(0, headerEnd + 4));
  ForEachField(body, [&](std::size_t pos, std::size_t len) {
    if (pos > 0) out += '&';
    const std::string field = body.substr(pos, len);
    // The form is decoded before it is split, so a field that decodes to a secret one is cut too.
    std::string decoded = field;
    if (decoded.find('%') != std::string::npos) UndecorateHttpString(&decoded);
    if (HideFormSecrets(decoded) != decoded) {
      const std::size_t eq = field.find('=');
      out += eq == std::string::npos ? std::string() : field.substr(0, eq + 1);
    } else {
      out += field;
    }
  });
  return out;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
