// Request framing and header fields: plain scans over the raw bytes of a browser request or a site's
// answer held in a character buffer. The kernel uses them to tell when a message is complete and to
// read its host, port, URL and file extension; the filters and the settings server use them too.
//
// Several rules are narrower than HTTP and other code depends on exactly them: only messages that
// begin with "GET", "POST", "HTTP/1.0" or "HTTP/1.1" count; a field's value is its first
// space-delimited word (plus colon-separated continuations); the extension is the last three
// characters of the URL path.
//
// The two framing functions look at no more than iSize bytes, so they may be given a buffer without
// a zero byte after the data; the others read up to the first zero byte. Every output goes into a
// buffer of the caller's, whose size they are told (the array overloads pass it themselves): a value
// longer than its buffer is cut to it, and the text always ends with a zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "http/message.h"

// Fixed buffer sizes, terminating zero included.
inline constexpr std::size_t QV_HTTP_LINE_SIZE = 10000;   // the request line and each of its parts
inline constexpr std::size_t QV_HTTP_VALUE_SIZE = 1024;   // a Host value, and the host itself
inline constexpr std::size_t QV_HTTP_CONTLEN_SIZE = 32;   // a Content-Length value
inline constexpr std::size_t QV_HTTP_EXT_SIZE = 4;        // a file extension

// The beginnings that make a message here: "GET", "POST", "HTTP/1.0" and "HTTP/1.1".
bool BeginsLikeHttpMessage(std::string_view text);

// True when the first iSize bytes begin like a message and hold a whole header (up to CR LF CR LF).
bool isHttpHeaderExists(const char* request, int iSize);
// The length of the header, its empty line included; 3 when the text holds no empty line.
int getHeaderLen(const char* request);
// How many bytes the whole message has (header, plus the body its Content-Length announces), or -1
// while that cannot be told, or for a message of a kind this does not handle. A POST is never
// smaller than what was received.
int getRequestSize(const char* request, int iSize);

// Looks up a header field by name (A-Z compared without case); the first matching line wins.
// True and its value in `value`; false with `value` untouched.
bool getParameterFromHttpHeader(const char* name, char* value, std::size_t valueSize, const char* request);
template <std::size_t N>
bool getParameterFromHttpHeader(const char* name, char (&value)[N], const char* request) {
  return getParameterFromHttpHeader(name, value, N, request);
}

// The target host without its port: from the Host field, else from an absolute URL. False only when
// there is no Host field and a line feed comes before the URL's slashes. An empty host means the
// request names none.
bool getHostFromRequest(char* host, std::size_t hostSize, const char* request);
template <std::size_t N>
bool getHostFromRequest(char (&host)[N], const char* request) {
  return getHostFromRequest(host, N, request);
}
// The number after the colon of the Host field, else 80. Never taken from the URL.
int getPortFromRequest(const char* request);

// The position of the first `find` in `src` at or after `pos`, or -1.
int instr(int pos, const char* src, const char* find);

// The second of the three blank-separated parts of the request line. False when the line is shorter
// than 4 or longer than 9999 characters, has no carriage return after it, or has not three parts.
bool getUrlFromRequest(char* url, std::size_t urlSize, const char* request);
template <std::size_t N>
bool getUrlFromRequest(char (&url)[N], const char* request) {
  return getUrlFromRequest(url, N, request);
}

// The last three characters of the URL before any query part (lower-cased when there is a query);
// false when there is no URL or it begins with "?".
bool getFileExtensionFromRequest(char* ext, std::size_t extSize, const char* request);
template <std::size_t N>
bool getFileExtensionFromRequest(char (&ext)[N], const char* request) {
  return getFileExtensionFromRequest(ext, N, request);
}

// Writes the four bytes of iip, lowest-order first, as dotted decimal (so an address in network
// byte order on a little-endian machine reads as usual) and returns sip.
char* ip_int2str(std::uint32_t iip, char* sip, std::size_t sipSize);
template <std::size_t N>
char* ip_int2str(std::uint32_t iip, char (&sip)[N]) {
  static_assert(N >= QV_HTTP_IP_SIZE, "a dotted address needs 16 bytes");
  return ip_int2str(iip, sip, N);
}

// Decodes %-escapes in place; a decoded "%" is decoded again, an escape that gives 0 is removed,
// "+" stays.
void UndecorateHttpString(std::string* dstr);

// The text for a log line: the header with the values of the named header fields left out (the
// name and its colon stay) and the user part of every URL left out (UrlTextForLog); a body after
// the header is written as its length only (BodyTextForLog). A text without the end of a header is
// all header.
std::string HttpTextForLog(std::string_view text, std::initializer_list<std::string_view> hiddenFields);
// `text` with the user part ("user:password@") of every URL in it left out, the "@" kept:
// "http://user:pw@site/" becomes "http://@site/".
std::string UrlTextForLog(std::string_view text);
// What the log shows of a body of `size` bytes: "(body of N bytes)".
std::string BodyTextForLog(std::size_t size);
// The fields whose values never reach the log from a request.
inline std::string RequestTextForLog(std::string_view text) {
  return HttpTextForLog(text, {"Authorization", "Proxy-Authorization", "Cookie"});
}
