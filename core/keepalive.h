// The browser's side of a decrypted connection as the request code sees it. A browser keeps its
// HTTPS connections open and sends its next request once an answer has ended, so each answer that
// passes is followed to its end: one the browser can tell the end of (a length, chunks, no body)
// goes with its Connection field taken out and leaves the connection open for the next request;
// any other goes with "Connection: close" and ends the connection. Bytes a site sends past the end
// it announced never reach the browser, where they would pass for the next answer.
#pragma once

#include <cstddef>
#include <string>

#include "http/message.h"
#include "platform/link.h"

class KeepAliveLink final : public plat::Link {
 public:
  explicit KeepAliveLink(plat::Link& browser);

  // A request has been read and its answer is next. bHead: the answer has no body. bLast: the
  // connection ends after it whatever its framing.
  void BeginAnswer(bool bHead, bool bLast);
  // The connection ends after the answer under way, whose header says so if it has not gone yet.
  void EndAfterThisAnswer() { bLast_ = true; }
  // True when the answer ended where its framing said and the connection may carry the next
  // request: the answer went whole, the connection was not marked last.
  bool Reusable() const;
  // Bytes read with the request that belong to the next one: read again first.
  void Unread(const char* data, std::size_t n);
  // While an answer is awaited, the browser is watched for leaving: what it sends meanwhile is
  // kept for the next request instead of being taken (on), or taken as usual (off).
  void HoldIncoming(bool bHold) { bHold_ = bHold; }

  int Recv(void* data, int len, plat::Deadline by) override;
  int Peek(void* data, int len, plat::Deadline by) override;
  // Takes all len bytes or fails: -1 (or plat::kTimedOut) when the browser did not take them.
  int Send(const void* data, int len, plat::Deadline by) override;
  void ShutdownSend() override { browser_.ShutdownSend(); }
  bool HasBuffered() const override;

 private:
  enum class State {
    kHeader,      // the answer's header is gathered (an interim one goes on and the next is awaited)
    kLength,      // left_ body bytes follow
    kChunked,     // the body ends with its last chunk
    kDone,        // the answer has ended; anything more is dropped
    kUntilClose,  // the answer ends with the connection
  };
  // Passes on the bytes of the answer that belong to it; false when the browser took them not.
  bool Take(const char* data, std::size_t n, plat::Deadline by);
  bool TakeHeader(plat::Deadline by);
  bool Pass(const char* data, std::size_t n, plat::Deadline by);

  plat::Link& browser_;
  State state_ = State::kDone;
  bool bHead_ = false;
  bool bLast_ = true;
  bool bFailed_ = false;
  bool bHold_ = false;
  std::string header_;     // of the answer, while it is gathered
  long long left_ = 0;     // body bytes still to come (kLength)
  ChunkedCoding chunks_;   // kChunked
  std::string held_;       // the browser's bytes for the next request
};
