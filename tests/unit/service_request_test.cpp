// What the service reads before it trusts a connection: the load balancer's PROXY line, taken a
// byte at a time, and the browser's request inside the body.
#include <gtest/gtest.h>

#include <string>

#include "service/request.h"
#include "tests/support/static_site.h"

namespace {

using qvtest::Ip;
using Result = qvs::ProxyLineReader::Result;

// The reader's verdict on `bytes` and where it came: the index of the byte that ended the line or
// showed it was none (-1: still waiting), and the client it named.
struct Verdict {
  Result result = Result::kMore;
  int at = -1;
  std::uint32_t peer = 0;
};
Verdict Read(const std::string& bytes) {
  qvs::ProxyLineReader reader;
  Verdict v;
  v.peer = Ip("127.0.0.9");  // the connection's own peer
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    v.result = reader.Take(bytes[i], &v.peer);
    if (v.result != Result::kMore) {
      v.at = static_cast<int>(i);
      break;
    }
  }
  return v;
}

TEST(ProxyLine, OnlyAWholeSoundLineNamesAClient) {
  const std::string tcp4 = "PROXY TCP4 198.51.100.7 10.0.0.1 40000 443\r\n";
  const struct {
    const char* what;
    std::string bytes;
    Result result;
    int at;
    const char* peer;
  } cases[] = {
      {"a TCP4 line", tcp4 + "rest", Result::kDone, static_cast<int>(tcp4.size()) - 1, "198.51.100.7"},
      {"UNKNOWN keeps the connection's peer", "PROXY UNKNOWN\r\n", Result::kDone, 14, "127.0.0.9"},
      {"UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", Result::kDone, 32, "127.0.0.9"},
      {"a request header instead", std::string(28, '\0'), Result::kBad, 0, "127.0.0.9"},
      {"HTTP instead", "GET / HTTP/1.1\r\n", Result::kBad, 0, "127.0.0.9"},
      {"a wrong letter", "PROXX", Result::kBad, 4, "127.0.0.9"},
      {"half a line", "PROXY TCP4 1.2.3.4", Result::kMore, -1, "127.0.0.9"},
      {"TCP6", "PROXY TCP6 ::1 ::1 1 2\r\n", Result::kBad, 23, "127.0.0.9"},
      {"a range", "PROXY TCP4 1.2.3.4/8 10.0.0.1 1 2\r\n", Result::kBad, 34, "127.0.0.9"},
      {"a port past 65535", "PROXY TCP4 1.2.3.4 10.0.0.1 65536 2\r\n", Result::kBad, 36, "127.0.0.9"},
      {"a field missing", "PROXY TCP4 1.2.3.4 10.0.0.1 1\r\n", Result::kBad, 30, "127.0.0.9"},
      {"a field too many", "PROXY TCP4 1.2.3.4 10.0.0.1 1 2 3\r\n", Result::kBad, 34, "127.0.0.9"},
      {"two blanks", "PROXY TCP4  1.2.3.4 10.0.0.1 1 2\r\n", Result::kBad, 33, "127.0.0.9"},
      {"LF alone", "PROXY TCP4 1.2.3.4 10.0.0.1 1 2\n", Result::kBad, 31, "127.0.0.9"},
      {"CR alone", "PROXY TCP4 1.2.3.4 10.0.0.1 1 2\rx", Result::kBad, 32, "127.0.0.9"},
      {"a control byte", "PROXY TCP4 1.2.3.4\t10.0.0.1 1 2\r\n", Result::kBad, 18, "127.0.0.9"},
      {"longer than 107 bytes", "PROXY UNKNOWN " + std::string(200, 'x'), Result::kBad, 106, "127.0.0.9"},
  };
  for (const auto& c : cases) {
    const Verdict v = Read(c.bytes);
    EXPECT_EQ(v.result, c.result) << c.what;
    EXPECT_EQ(v.at, c.at) << c.what;
    EXPECT_EQ(v.peer, Ip(c.peer)) << c.what;
  }
}

TEST(SiteRequest, TheTlsNameIsTheHostWithoutPortOrBrackets) {
  const struct {
    std::string_view host, name;
  } cases[] = {
      {"a.example", "a.example"},   {"a.example:8443", "a.example"}, {"127.0.0.1:443", "127.0.0.1"},
      {"[2001:db8::1]:443", "2001:db8::1"}, {"[::1]", "::1"},        {"[::1", "[::1"},
      {"", ""},                     {":443", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qvs::TlsNameOfHost(c.host), c.name) << c.host;
}

TEST(SiteRequest, OnlyOneWholeHttpRequestIsOne) {
  const struct {
    const char* what;
    std::string request;
    bool ok;
    const char* host;
  } cases[] = {
      {"a GET", "GET /a?b HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n\r\n", true, "example.org"},
      {"an absolute target names its host, not the user part",
       "GET http://user:pw@example.org:8080/x HTTP/1.0\r\nHost: other\r\n\r\n", true, "example.org:8080"},
      {"no Host field", "GET / HTTP/1.0\r\n\r\n", true, ""},
      {"a POST with its body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", true, ""},
      {"a chunked body", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, ""},
      {"a body longer than announced", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabc", false, ""},
      {"bytes after the last chunk", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nQUIT\r\n", false, ""},
      {"a body without a length", "GET / HTTP/1.1\r\n\r\nQUIT\r\n", false, ""},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", false, ""},
      {"CONNECT", "CONNECT a:25 HTTP/1.1\r\n\r\n", false, ""},
      {"a method the client does not forward", "MAIL FROM:<a@b> HTTP/1.1\r\n\r\n", false, ""},
      {"no version", "GET /\r\n\r\n", false, ""},
      {"not HTTP's version", "GET / SMTP/1.0\r\n\r\n", false, ""},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", false, ""},
      {"a control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", false, ""},
      {"a field without a colon", "GET / HTTP/1.1\r\nDATA\r\n\r\n", false, ""},
      {"a blank in a field name", "GET / HTTP/1.1\r\nMAIL FROM: x\r\n\r\n", false, ""},
      {"a folded field", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", false, ""},
      {"a lone CR in a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", false, ""},
      {"a line ended by LF alone", "GET / HTTP/1.1\nHost: a\r\n\r\n", false, ""},
      {"no end of header", "GET / HTTP/1.1\r\nHost: a\r\n", false, ""},
      {"nothing", "", false, ""},
  };
  for (const auto& c : cases) {
    qvs::SiteRequest r;
    EXPECT_EQ(qvs::ReadSiteRequest(c.request, &r), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(r.sHost, c.host) << c.what;
      EXPECT_EQ(r.sLine, c.request.substr(0, c.request.find("\r\n"))) << c.what;
    }
  }
}

}  // namespace
