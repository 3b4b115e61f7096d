// The short answers the proxy itself gives a browser when it cannot pass a request on: a page in
// Russian (windows-1251) that names the site, so that the user sees why instead of an empty answer.
#pragma once

#include <string>
#include <string_view>

enum class ProxyError {
  kBadRequest,      // 400: a request that cannot be framed, or a port outside 1-65535
  kForbiddenPort,   // 403: a CONNECT to a port other than the HTTPS one
  kThisMachine,     // 403: another machine of the network asked for an address of this one
  kUnresolved,      // 502: the site's name is not known
  kUnreachable,     // 502: the site (or the upstream proxy) refused or failed the connection
  kTooManyTunnels,  // 503: every tunnel of the budget is in use
  kTimedOut,        // 504: the site did not accept, or did not answer, in time
  kServiceFailed,   // 502: the compression service failed after it took a request that is not sent twice
  kBadCertificate,  // 502: the site's certificate did not pass, for a reason
  kTlsFailed,       // 502: the TLS session with the site failed before its certificate was judged, for a reason
  kAsksCertificate, // 502: the site wants a client certificate, which only the browser has
};

// The whole answer: status line, header ("Connection: close") and page. The host is shown escaped.
std::string ErrorAnswer(ProxyError error, std::string_view host);
// The same with the reason after the site's name (OpenSSL's words for a certificate that failed).
std::string ErrorAnswer(ProxyError error, std::string_view host, std::string_view reason);

// The same kind of answer for any sender (the reference service has pages of its own): `status`
// after the version ("403 Forbidden"); the title; a sentence of `before`, the escaped `subject` in
// bold and `after`; and a footer line. Texts are windows-1251.
std::string HtmlErrorAnswer(std::string_view status, std::string_view title, std::string_view before,
                            std::string_view subject, std::string_view after, std::string_view footer);
