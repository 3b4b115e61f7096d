// The proxy's own framing of requests and answers, the request sent on with "Connection: close",
// CONNECT targets and the error pages.
#include <gtest/gtest.h>

#include <string>

#include "foundation/cp1251.h"
#include "http/errorpage.h"
#include "http/framing.h"

namespace {

TEST(FrameRequest, TellsWhereEveryMethodsRequestEnds) {
  const struct {
    std::string in;
    RequestFrame::State state;
    long long body;
    bool chunked;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", RequestFrame::kComplete, 0, false},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", RequestFrame::kComplete, 0, false},
      {"HEAD / HTTP/1.1\r\n\r\n", RequestFrame::kComplete, 0, false},
      {"PUT / HTTP/1.1\r\ncontent-length:  12 \r\n\r\n", RequestFrame::kComplete, 12, false},
      {"POST / HTTP/1.1\r\nContent-Length: 3000000000\r\n\r\n", RequestFrame::kComplete, 3000000000LL, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", RequestFrame::kComplete, 5, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", RequestFrame::kComplete, 0, true},
      {"CONNECT a:443 HTTP/1.1\r\n\r\n", RequestFrame::kComplete, 0, false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", RequestFrame::kIncomplete, 0, false},
      {"OPTI", RequestFrame::kIncomplete, 0, false},
      {"", RequestFrame::kIncomplete, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", RequestFrame::kBadLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", RequestFrame::kBadLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", RequestFrame::kBadLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", RequestFrame::kBadLength, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", RequestFrame::kBadLength, 0, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", RequestFrame::kBadLength, 0, false},
      {"\x16\x03\x01\x02", RequestFrame::kNotHttp, 0, false},
      {"get / HTTP/1.1\r\n\r\n", RequestFrame::kNotHttp, 0, false},
      {"TRACE / HTTP/1.1\r\n\r\n", RequestFrame::kNotHttp, 0, false},
      {"GETTINGLONG", RequestFrame::kNotHttp, 0, false},
  };
  for (const auto& c : cases) {
    const RequestFrame f = FrameRequest(c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(f.state, c.state) << c.in;
    if (c.state != RequestFrame::kComplete) continue;
    EXPECT_EQ(f.iHeaderLen, static_cast<int>(c.in.size())) << c.in;
    EXPECT_EQ(f.iBodyLen, c.body) << c.in;
    EXPECT_EQ(f.bChunked, c.chunked) << c.in;
  }
}

TEST(FrameAnswer, AnswersWithoutABodyEndAtTheirHeaderAndBadLengthsAtTheClose) {
  const struct {
    std::string in;
    bool head;
    AnswerFrame::Body body;
    long long length;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, AnswerFrame::kLength, 10, 200},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n", false, AnswerFrame::kLength, 3000000000LL, 200},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, AnswerFrame::kNone, 0, 200},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, AnswerFrame::kNone, 0, 204},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, AnswerFrame::kNone, 0, 304},
      {"HTTP/1.1 100 Continue\r\n\r\n", false, AnswerFrame::kNone, 0, 100},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", false, AnswerFrame::kUntilClose, 0, 200},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, AnswerFrame::kUntilClose, 0, 200},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n", false, AnswerFrame::kUntilClose, 0, 200},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", false, AnswerFrame::kUntilClose, 0, 200},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, AnswerFrame::kUntilClose, 0, 101},
  };
  for (const auto& c : cases) {
    const AnswerFrame f = FrameAnswer(c.in.data(), static_cast<int>(c.in.size()), c.head);
    EXPECT_EQ(f.body, c.body) << c.in;
    EXPECT_EQ(f.iBodyLen, c.length) << c.in;
    EXPECT_EQ(f.iStatus, c.status) << c.in;
    EXPECT_EQ(f.iHeaderLen, static_cast<int>(c.in.size())) << c.in;
  }
  EXPECT_TRUE(IsInterimStatus(100));
  EXPECT_TRUE(IsInterimStatus(103));
  EXPECT_FALSE(IsInterimStatus(101));
  EXPECT_FALSE(IsInterimStatus(200));
}

TEST(WithConnectionClose, AsksTheSiteToCloseWhateverTheBrowserSaid) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nHost: a\r\nKeep-Alive: 300\r\nproxy-connection : x\r\n\r\nbody",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nbody"},
      {"no header", "no header"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithConnectionClose(c.in), c.out) << c.in;
}

TEST(ParseConnectTarget, TakesAHostAndAPortInRange) {
  const struct {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"example.org:443", true, "example.org", 443}, {"10.0.0.1:1", true, "10.0.0.1", 1},
      {"a:65535", true, "a", 65535},                 {"a:65536", false, "", 0},
      {"a:0", false, "", 0},                         {"a", false, "", 0},
      {":443", false, "", 0},                        {"a:44x", false, "", 0},
      {"a:", false, "", 0},                          {"[::1]:443", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(ParseConnectTarget(c.in, &host, &port), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ErrorAnswer, IsAWholeRussianPageThatNamesTheSiteSafely) {
  const std::string answer = ErrorAnswer(ProxyError::kUnreachable, "<script>x</script>&");
  const std::size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
  const std::string body = answer.substr(end + 4);
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(body.find("Не удалось соединиться с сайтом "_w1251.str() + "<b>&lt;script&gt;x&lt;/script&gt;&amp;</b>"),
            std::string::npos);
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  const struct {
    ProxyError e;
    const char* status;
  } statuses[] = {{ProxyError::kBadRequest, "400 Bad Request"},       {ProxyError::kForbiddenPort, "403 Forbidden"},
                  {ProxyError::kThisMachine, "403 Forbidden"},        {ProxyError::kUnresolved, "502 Bad Gateway"},
                  {ProxyError::kTooManyTunnels, "503 Service Unavailable"}, {ProxyError::kTimedOut, "504 Gateway Timeout"},
                  {ProxyError::kServiceFailed, "502 Bad Gateway"}};
  for (const auto& s : statuses)
    EXPECT_EQ(ErrorAnswer(s.e, "site").rfind(std::string("HTTP/1.1 ") + s.status + "\r\n", 0), 0u) << s.status;
}

}  // namespace
