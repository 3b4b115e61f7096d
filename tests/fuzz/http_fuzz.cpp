// Browser requests and site answers are outside input: every framing and field helper, the header
// correction and the filters take any bytes, stay inside their buffers and give definite results.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/filters.h"
#include "core/qvcKernel.h"
#include "http/framing.h"
#include "http/http.h"
#include "http/message.h"
#include "http/qvHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the kernel holds a request: a 200010-byte buffer, at most 200000 filled, a zero after them.
  if (size > 200000) return 0;
  static ClientContext ctx;
  std::vector<char> buf(200010, '\0');
  std::memcpy(buf.data(), data, size);
  const int n = static_cast<int>(size);

  const bool complete = isHttpHeaderExists(buf.data(), n);
  const int total = getRequestSize(buf.data(), n);
  if (total >= 0 && !complete) std::abort();  // a size is only told for a complete header
  getHeaderLen(buf.data());

  char value[32];
  getParameterFromHttpHeader("Content-Length", value, buf.data());
  char host[1024];
  if (getHostFromRequest(host, buf.data()) && std::strlen(host) >= sizeof host) std::abort();
  getPortFromRequest(buf.data());
  char url[10000];
  getUrlFromRequest(url, buf.data());
  char ext[4];
  if (getFileExtensionFromRequest(ext, buf.data()) && std::strlen(ext) > 3) std::abort();
  isBanner(ctx, buf.data());
  isBlockFileExtension(ctx, buf.data());
  BadKeywordsInContent(ctx, buf.data());

  const std::string text(buf.data(), size);
  CorrectingHeader(text);
  GetHttpHeader(text);
  std::string form = text;
  UndecorateHttpString(&form);
  if (form.size() > text.size()) std::abort();

  // The proxy's own framing.
  const RequestFrame request = FrameRequest(buf.data(), n);
  if (request.state == RequestFrame::kComplete && (request.iHeaderLen > n || request.iBodyLen < 0)) std::abort();
  const AnswerFrame answer = FrameAnswer(buf.data(), n, size > 0 && (data[0] & 1));
  if (answer.iHeaderLen > n || answer.iBodyLen < 0) std::abort();
  // A chunked body fed whole and fed byte by byte ends at the same place, and decoding it takes
  // and refuses what finding its end does.
  ChunkedCoding whole, pieces, decoder;
  const long long used = whole.FindEnd(buf.data(), size);
  std::string decoded;
  if (decoder.Decode(text, &decoded) != (used >= 0) || decoder.Done() != whole.Done() || decoded.size() > size)
    std::abort();
  long long usedByPieces = 0;
  for (std::size_t i = 0; i < size && !pieces.Done(); ++i) {
    const long long r = pieces.FindEnd(buf.data() + i, 1);
    if (r < 0) {
      usedByPieces = -1;
      break;
    }
    usedByPieces += r;
  }
  if (used > static_cast<long long>(size) || whole.Done() != pieces.Done() || (used >= 0) != (usedByPieces >= 0) ||
      (whole.Done() && used != usedByPieces))
    std::abort();
  // The header's lines are its bytes, and the readers of its fields give definite results.
  std::string lines;
  HttpHeaderLines reader(text);
  for (HttpHeaderLine line; reader.Next(&line);) lines += line.sLine;
  const std::size_t headerSize = HttpHeaderSize(text);
  if (lines != text.substr(0, headerSize == 0 ? text.size() : headerSize - 2) || reader.HeaderSize() != headerSize)
    std::abort();
  const HttpTransferCoding coding = TransferCodingOf(text);
  if ((coding.bChunkedOnly && !coding.bChunked) || (coding.bChunked && !coding.bPresent)) std::abort();
  const HttpContentLength length = ContentLengthOf(text);
  if (length.iLength < 0 || (!length.bValid && length.iLength != 0)) std::abort();
  if (HtmlEscape(text, HtmlRefs::kKeptBeyondCp1251).find('<') != std::string::npos) std::abort();
  const std::string closing = WithConnectionClose(text);
  if (text.find("\r\n\r\n") != std::string::npos && closing.find("Connection: close\r\n\r\n") == std::string::npos)
    std::abort();
  std::string target;
  int port = 0;
  if (ParseConnectTarget(text, &target, &port) && (port < 1 || port > 65535)) std::abort();
  return 0;
}
