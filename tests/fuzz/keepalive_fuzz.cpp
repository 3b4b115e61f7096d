// What a decrypted connection passes to the browser is outside input twice over: the site's (or the
// service's) answer, in pieces wherever the network cut it, and the browser's bytes around its
// requests. Whatever they are, the browser gets either an answer framed so that it ends where the
// bytes it got end, with the connection kept, or the connection ends; and the browser's bytes that
// were held for the next request come back whole and in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/keepalive.h"
#include "http/framing.h"
#include "http/message.h"

namespace {

// The browser's end: records what it is sent, gives back `incoming` when read.
class Recorder final : public plat::Link {
 public:
  Recorder() : Link(plat::kInvalidSocket) {}
  int Recv(void* data, int len, plat::Deadline) override {
    const std::size_t n = std::min(incoming.size(), static_cast<std::size_t>(len));
    std::memcpy(data, incoming.data(), n);
    incoming.erase(0, n);
    return static_cast<int>(n);
  }
  int Peek(void* data, int len, plat::Deadline) override {
    const std::size_t n = std::min(incoming.size(), static_cast<std::size_t>(len));
    std::memcpy(data, incoming.data(), n);
    return static_cast<int>(n);
  }
  int Send(const void* data, int len, plat::Deadline) override {
    // Takes a few bytes at a time, as a TLS stream takes a record.
    const int n = std::min(len, 7);
    sent.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
  }
  void ShutdownSend() override {}
  std::string sent, incoming;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 300000) return 0;
  const bool bHead = data[0] & 1;
  const bool bLast = data[0] & 2;
  const std::size_t piece = 1 + data[1];
  const std::string answer(reinterpret_cast<const char*>(data) + 2, size - 2);

  Recorder browser;
  KeepAliveLink link(browser);
  // Bytes that came after the request, and more sent while the answer was awaited.
  link.Unread("GET /next", 9);
  browser.incoming = " HTTP/1.1\r\n\r\n";
  link.BeginAnswer(bHead, bLast);
  link.HoldIncoming(true);
  char in[64];
  if (link.Recv(in, sizeof in, plat::Deadline::Never()) != 13) std::abort();
  if (link.HasBuffered()) std::abort();  // held bytes never wake a wait for the browser's leaving
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    const int n = static_cast<int>(std::min(piece, answer.size() - at));
    if (link.Send(answer.data() + at, n, plat::Deadline::Never()) != n) std::abort();
  }

  if (link.Reusable()) {
    if (bLast) std::abort();
    // One whole answer, framed, with nothing after its end; interim answers before it.
    std::string_view rest = browser.sent;
    for (;;) {
      const std::size_t header = HttpHeaderSize(rest);
      if (header == 0) std::abort();
      const AnswerFrame f = FrameAnswer(rest.data(), static_cast<int>(header), bHead);
      if (IsInterimStatus(f.iStatus)) {
        rest.remove_prefix(header);
        continue;
      }
      std::string_view connection;
      if (FindHttpField(rest.substr(0, header), "Connection", &connection)) std::abort();
      const std::string_view body = rest.substr(header);
      if (f.body == AnswerFrame::kNone && !body.empty()) std::abort();
      if (f.body == AnswerFrame::kLength && body.size() != static_cast<std::size_t>(f.iBodyLen)) std::abort();
      if (f.body == AnswerFrame::kUntilClose) {
        ChunkedCoding chunks;
        if (!TransferCodingOf(rest.substr(0, header)).bChunked) std::abort();
        if (chunks.FindEnd(body.data(), body.size()) != static_cast<long long>(body.size()) || !chunks.Done())
          std::abort();
      }
      break;
    }
  }
  // The next request, whole and in order, once the answer is done.
  link.HoldIncoming(false);
  if (!link.HasBuffered()) std::abort();
  std::string next;
  for (int n; (n = link.Recv(in, sizeof in, plat::Deadline::Never())) > 0;) next.append(in, static_cast<std::size_t>(n));
  if (next != "GET /next HTTP/1.1\r\n\r\n") std::abort();
  return 0;
}
