// The one HTTP/1 message module: header lines and fields, the Transfer-Encoding rule, the chunked
// coding in its two modes, and HTML escaping.
#include <gtest/gtest.h>

#include <string>

#include "http/message.h"
#include "tests/support/codings.h"

namespace {

using qvtest::Page;

TEST(HttpFields, AreReadFromTheHeaderOnly) {
  const std::string request =
      "POST / HTTP/1.1\r\nhost:  localhost:3344 \r\nReferer: http://localhost:3344/a:b?c\r\n\r\n"
      "x\r\nOrigin: http://localhost:3344\r\n";
  std::string_view v;
  ASSERT_TRUE(FindHttpField(request, "Host", &v));
  EXPECT_EQ(v, "localhost:3344");
  ASSERT_TRUE(FindHttpField(request, "referer", &v));
  EXPECT_EQ(v, "http://localhost:3344/a:b?c");
  EXPECT_FALSE(FindHttpField(request, "Origin", &v)) << "a body line is no header field";
  EXPECT_FALSE(FindHttpField("GET / HTTP/1.1", "GET / HTTP/1.1", &v));
}

TEST(HttpFields, LinesEndAtALineFeedAndKeepTheirBytes) {
  const struct {
    const char* header;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n", "B", true, "2"},
      {"GET / HTTP/1.1\nB: 2\r\n\r\n", "B", true, "2"},
      {"GET / HTTP/1.1\r\nB : 2\r\n\r\n", "b", true, "2"},
      {"GET / HTTP/1.1\r\n\tB:\t2 3 \r\n\r\n", "B", true, "2 3"},
      {"GET / HTTP/1.1\r\nB: first\r\nB: second\r\n\r\n", "B", true, "first"},
      {"GET / HTTP/1.1\r\nB:\r\n\r\n", "B", true, ""},
      {"GET / HTTP/1.1\r\nB 2\r\n\r\n", "B 2", false, ""},
      {"B: 2\r\n\r\n", "B", false, ""},
      {"GET / HTTP/1.1\r\nA: 1\r\n\r\nB: 2\r\n\r\n", "B", false, ""},
      {"GET / HTTP/1.1\r\nB: 2", "B", true, "2"},
  };
  for (const auto& c : cases) {
    std::string_view v = "untouched";
    EXPECT_EQ(FindHttpField(c.header, c.name, &v), c.found) << c.header;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.header;
    }
  }
  // Written back line by line, the header is what came, empty line excepted.
  const std::string header = "GET / HTTP/1.1\r\nA: 1\nno colon\r\nB:2\r\n\r\nbody";
  std::string again;
  HttpHeaderLines lines(header);
  HttpHeaderLine line;
  while (lines.Next(&line)) again += line.sLine;
  EXPECT_EQ(again, "GET / HTTP/1.1\r\nA: 1\nno colon\r\nB:2\r\n");
  EXPECT_EQ(lines.HeaderSize(), header.size() - 4);
  EXPECT_EQ(HttpHeaderSize(header), header.size() - 4);
  EXPECT_EQ(HttpHeaderSize("GET / HTTP/1.1\r\n"), 0u);
}

TEST(TransferCodingOf, ChunkedOnlyWhenItIsTheLastCoding) {
  const struct {
    const char* fields;
    bool present;
    bool chunked;
    bool only;
  } cases[] = {
      {"", false, false, false},
      {"Transfer-Encoding: chunked\r\n", true, true, true},
      {"Transfer-Encoding: Chunked\r\n", true, true, true},
      {"transfer-encoding :  chunked \r\n", true, true, true},
      {"Transfer-Encoding: gzip, chunked\r\n", true, true, false},
      {"Transfer-Encoding: chunked, gzip\r\n", true, false, false},
      {"Transfer-Encoding: xchunked\r\n", true, false, false},
      {"Transfer-Encoding: chunked,\r\n", true, false, false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true, true, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", true, false, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, true, false},
      {"X-Transfer-Encoding: chunked\r\n", false, false, false},
  };
  for (const auto& c : cases) {
    const HttpTransferCoding t = TransferCodingOf(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n");
    EXPECT_EQ(t.bPresent, c.present) << c.fields;
    EXPECT_EQ(t.bChunked, c.chunked) << c.fields;
    EXPECT_EQ(t.bChunkedOnly, c.only) << c.fields;
  }
}

TEST(ChunkedCoding, FindsTheEndWhateverThePieces) {
  const struct {
    std::string body;  // followed by "NEXT", which is no part of it
    bool ends;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", true},
      {"1A;name=value\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n", true},
      {"3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", true},
      {"0\r\n\r\n", true},
      {"5\r\nhel", false},
  };
  for (const auto& c : cases) {
    const std::string in = c.body + "NEXT";
    for (std::size_t piece : {in.size(), std::size_t{1}, std::size_t{4}}) {
      ChunkedCoding chunks;
      long long used = 0;
      for (std::size_t at = 0; at < in.size() && !chunks.Done(); at += piece)
        used += chunks.FindEnd(in.data() + at, std::min(piece, in.size() - at));
      EXPECT_EQ(chunks.Done(), c.ends) << c.body << " in pieces of " << piece;
      if (c.ends) {
        EXPECT_EQ(used, static_cast<long long>(c.body.size())) << c.body << " in pieces of " << piece;
      }
    }
  }
  for (const std::string broken : {"x\r\n", "5\r\nhelloXX", "\r\n", "5\rX"}) {
    ChunkedCoding chunks;
    EXPECT_EQ(chunks.FindEnd(broken.data(), broken.size()), -1) << broken;
  }
}

TEST(ChunkedCoding, DecodesWholeOrAByteAtATime) {
  const std::string body = Page(70000);
  const std::string framed = qvtest::ChunkedBody(body, 4096);
  for (std::size_t piece : {framed.size(), std::size_t{1}, std::size_t{1000}}) {
    ChunkedCoding d;
    std::string out;
    for (std::size_t off = 0; off < framed.size(); off += piece)
      ASSERT_TRUE(d.Decode(std::string_view(framed).substr(off, piece), &out)) << piece;
    EXPECT_TRUE(d.Done());
    EXPECT_TRUE(out == body) << "pieces of " << piece;
  }
  const struct {
    const char* what;
    std::string framed;
    bool ok;
    bool done;
    std::string out;
  } cases[] = {
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", true, true, "0123456789"},
      {"bytes after the end ignored", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200", true, true, "x"},
      {"no size", "\r\nx\r\n", false, false, ""},
      {"not hexadecimal", "1g\r\nx\r\n", false, false, ""},
      {"a size beyond any body", "1000000000000000\r\n", false, false, ""},
      {"data longer than its size", "1\r\nxy\r\n", false, false, "x"},
      {"cut in the middle", "5\r\nab", true, false, "ab"},
      {"no empty line after the last chunk", "1\r\nx\r\n0\r\n", true, false, "x"},
  };
  for (const auto& c : cases) {
    ChunkedCoding d;
    std::string out;
    EXPECT_EQ(d.Decode(c.framed, &out), c.ok) << c.what;
    EXPECT_EQ(d.Done(), c.done) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// What finding the end and decoding used to disagree on: both modes now take and refuse the same.
TEST(ChunkedCoding, BothModesReadOneGrammar) {
  const struct {
    const char* what;
    std::string body;
    bool ok;    // ends, else broken
    const char* data;
  } cases[] = {
      {"bare line feeds", "5\nhello\n0\n\n", true, "hello"},
      {"a bare line feed after an extension", "5;a=b\nhello\r\n0\r\n\r\n", true, "hello"},
      {"a trailer line ended by a bare line feed", "1\r\nx\r\n0\r\nT: 1\n\r\n", true, "x"},
      {"a carriage return without its line feed", "1\r\nx\r\n0\r\n\r\r\n", false, ""},
      {"a trailer line past 64 KiB", "1\r\nx\r\n0\r\nT: " + std::string(70000, 't') + "\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    ChunkedCoding end, decode;
    std::string out;
    const long long used = end.FindEnd(c.body.data(), c.body.size());
    const bool decoded = decode.Decode(c.body, &out);
    EXPECT_EQ(used, c.ok ? static_cast<long long>(c.body.size()) : -1) << c.what;
    EXPECT_EQ(end.Done(), c.ok) << c.what;
    EXPECT_EQ(decoded, c.ok) << c.what;
    EXPECT_EQ(decode.Done(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out, c.data) << c.what;
    }
  }
}

TEST(HtmlEscape, MakesAnyTextInert) {
  for (const HtmlRefs refs : {HtmlRefs::kEscaped, HtmlRefs::kKeptBeyondCp1251}) {
    EXPECT_EQ(HtmlEscape("</textarea><script>alert('x')</script>", refs),
              "&lt;/textarea&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;");
    EXPECT_EQ(HtmlEscape("\" onfocus=\"x\" a&b", refs), "&quot; onfocus=&quot;x&quot; a&amp;b");
    EXPECT_EQ(HtmlEscape("casino\npoker\n\xe0\xe1", refs), "casino\npoker\n\xe0\xe1");
  }
  // A character the code page lacks, as the browser sent it in a form, shows as that character
  // again; any other reference is text. The error pages show every reference as text.
  const struct {
    const char* text;
    const char* kept;
    const char* escaped;
  } refs[] = {
      {"&#20013;&#x4e2d;", "&#20013;&amp;#x4e2d;", "&amp;#20013;&amp;#x4e2d;"},
      {"&#252;", "&#252;", "&amp;#252;"},
      {"&#1078;", "&amp;#1078;", "&amp;#1078;"},
      {"&#60;", "&amp;#60;", "&amp;#60;"},
      {"&#20013", "&amp;#20013", "&amp;#20013"},
      {"&#;", "&amp;#;", "&amp;#;"},
      {"&#99999999;", "&amp;#99999999;", "&amp;#99999999;"},
  };
  for (const auto& r : refs) {
    EXPECT_EQ(HtmlEscape(r.text, HtmlRefs::kKeptBeyondCp1251), r.kept) << r.text;
    EXPECT_EQ(HtmlEscape(r.text, HtmlRefs::kEscaped), r.escaped) << r.text;
  }
}

}  // namespace
