// Framing as the proxy itself needs it, for any method and with 64-bit sizes: where a browser's
// request ends (so that it is read no longer than it lasts, and nothing after it is sent on) and
// how a site's answer is framed (a body by Content-Length, none, or until the site closes); where a
// chunked request body ends is told by message.h's ChunkedCoding. Unlike the narrow scans of
// http.h these follow HTTP/1.1, through message.h: every Content-Length field counts, and one that
// is not a plain decimal number is no length at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

// The methods the proxy serves: GET, POST, HEAD, PUT, DELETE, OPTIONS, PATCH and CONNECT.
bool IsProxyMethod(std::string_view method);

struct RequestFrame {
  enum State {
    kIncomplete,  // the header has not ended yet
    kComplete,    // header complete; the body is described below
    kNotHttp,     // the bytes cannot begin a request the proxy serves
    kBadLength,   // a Content-Length that is no number, or two that differ
  } state = kIncomplete;
  int iHeaderLen = 0;       // the header with its empty line
  long long iBodyLen = 0;   // announced by Content-Length; 0 without one
  bool bChunked = false;    // Transfer-Encoding chunked: the body ends with its last chunk
  std::string sMethod;      // the request line's first word
};
// Frames the first iSize bytes of a request.
RequestFrame FrameRequest(const char* buf, int iSize);

struct AnswerFrame {
  enum Body {
    kNone,        // the answer ends at its header (to HEAD; 1xx, 204, 304)
    kLength,      // iBodyLen bytes follow the header
    kUntilClose,  // no usable length: the body lasts until the site closes
  } body = kUntilClose;
  int iHeaderLen = 0;
  int iStatus = 0;          // 0 when the status line has no number
  long long iBodyLen = 0;
};
// Frames an answer whose complete header lies in the first iSize bytes.
AnswerFrame FrameAnswer(const char* buf, int iSize, bool bHeadRequest);
// An interim answer (100 Continue, 102, 103): the final answer follows it on the same connection.
inline bool IsInterimStatus(int iStatus) { return iStatus >= 100 && iStatus < 200 && iStatus != 101; }

// The request as it goes to the site: every Connection, Proxy-Connection and Keep-Alive field of
// the header replaced by one "Connection: close", so that the site ends its answer by closing, and
// every header line ended by CR LF.
std::string WithConnectionClose(std::string_view request);
// The same for any message (a request or an answer): the header without those fields, and with one
// "Connection: close" when bClose. A message whose header has not ended is given back as it is.
std::string WithoutConnectionFields(std::string_view message, bool bClose);

// The host and port of a CONNECT request's target ("host:port"); false when it has no port, or one
// outside 1-65535.
bool ParseConnectTarget(std::string_view target, std::string* host, int* port);
