// Header correction: a proxy request from a browser is rewritten into the form a web server
// expects before it is sent on (scheme and host cut from the request line, Proxy-Connection turned
// into Connection, every header line ended by CR LF). A request that addressed the proxy as if it
// were the web server ("GET /http://site/x") is turned into the absolute form first and its Host
// field set to that site. The body follows unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The header of a request or answer, through its empty line; empty text when the text is 9 bytes or
// shorter, holds no empty line, or does not begin with "GET", "POST", "HTTP/1.0" or "HTTP/1.1".
std::string GetHttpHeader(std::string_view text);

// The request as it is sent on. A request-URI in absolute form names the site: the Host field
// takes that name (added when the request has none). It is never longer than the request given,
// except by a few bytes when such a field is added or several Host fields each take the site's name.
std::string CorrectingHeader(std::string_view sHttpRequest);

// The site an absolute request-URI names, as a Host field writes it ("http://user:pw@site:81/x"
// gives "site:81", the user part left out); empty when the URI is not absolute.
std::string AbsoluteUrlSite(std::string_view uri);

// The four bytes of an address in memory order (network order), as dotted decimal.
std::string IpIntToStr(std::uint32_t address);
