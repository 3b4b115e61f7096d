// The keyword filter of the direct route looks through the site's content coding: a forbidden word
// in a gzip, deflate or br page ends the answer, and a clean coded page reaches the browser exactly
// as the site sent it.
#include <gtest/gtest.h>

#include <string>

#include "core/qvcKernel.h"
#include "tests/support/codings.h"
#include "tests/support/log_capture.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/scripted_site.h"

namespace {

std::string Page(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "<p>paragraph " + std::to_string(i) + "</p>\n";
  s.resize(n);
  return s;
}

TEST(DirectKeywords, ForbiddenWordsInCodedPagesAreFoundAndCleanOnesPassUnchanged) {
  qvtest::LogCapture log;
  qvtest::ScriptedSite site;
  qvtest::InProcessProxy proxy;
  proxy.ctx.ProgramOptions.vsBlockingContent = {"casino"};
  std::string bad = Page(500000);
  bad.replace(420000, 6, "casino");
  const std::string clean = Page(500000);
  const auto answer = [](const std::string& fields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + fields + "\r\n" + body;
  };
  const auto sized = [&](const char* coding, const std::string& body) {
    return answer(std::string("Content-Encoding: ") + coding + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n",
                  body);
  };
  const struct {
    const char* what;
    std::string answer;
    bool blocked;
  } cases[] = {
      {"gzip", sized("gzip", qvtest::Gzip(bad)), true},
      {"deflate", sized("deflate", qvtest::Deflated(bad, 15)), true},
      {"br", sized("br", qvtest::Brotli(bad)), true},
      {"gzip, chunked, no length",
       answer("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", qvtest::ChunkedBody(qvtest::Gzip(bad), 700)),
       true},
      {"clean gzip", sized("gzip", qvtest::Gzip(clean)), false},
      {"clean br, chunked",
       answer("Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n", qvtest::ChunkedBody(qvtest::Brotli(clean), 99)),
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/c" + std::to_string(n++);
    site.Chunked(path, c.answer, 3000, 0);
    const std::string got = qvtest::Fetch(proxy.port(), qvtest::ProxyGet(site.hostPort(), path));
    if (c.blocked)
      EXPECT_LT(got.size(), c.answer.size()) << c.what;
    else
      EXPECT_TRUE(got == c.answer) << c.what << ": the browser gets the site's exact bytes";
  }
  EXPECT_EQ(log.Count("badkeywords is found. blocking"), 4u);
  EXPECT_TRUE(proxy.WaitIdle());
}

}  // namespace
