#include "tests/support/scripted_site.h"

#include <stdexcept>
#include <thread>

#include "platform/net.h"
#include "platform/threads.h"
#include "tests/support/static_site.h"

namespace qvtest {

namespace {

std::size_t ContentLength(const std::string& header) {
  // A plain, case-insensitive look for the field; enough for the requests the client sends on.
  std::string lower;
  for (const char c : header) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(header.c_str() + at + 17, nullptr, 10));
}

std::string PathOf(const std::string& request) {
  const std::size_t sp1 = request.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : request.find(' ', sp1 + 1);
  return sp2 == std::string::npos ? std::string() : request.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace

std::string ReadHttpRequest(plat::Socket s) {
  std::string req;
  char buf[65536];
  std::size_t end;
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    const int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) return req;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::string lowerHeader;
  for (const char c : req.substr(0, end + 2)) lowerHeader += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lowerHeader.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    // Enough for the tests' bodies: the last chunk has no trailer.
    while (req.size() < end + 9 || req.compare(req.size() - 7, 7, "\r\n0\r\n\r\n") != 0) {
      const int n = plat::Recv(s, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    return req;
  }
  const std::size_t whole = end + 4 + ContentLength(req.substr(0, end + 2));
  while (req.size() < whole) {
    const int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

ScriptedSite::ScriptedSite(const std::string& ip)
    : server_(ip, 512, [this](plat::Socket s) { Serve(s); }) {}

ScriptedSite::~ScriptedSite() {
  server_.StopAccepting();
  Release();
  server_.WaitUntilIdle();
}

void ScriptedSite::On(const std::string& path, SiteScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[path] = std::move(script);
}

void ScriptedSite::Raw(const std::string& path, std::string answer) {
  SiteScript script;
  script.steps.push_back({std::move(answer)});
  On(path, std::move(script));
}

void ScriptedSite::Page(const std::string& path, const std::string& contentType, const std::string& body) {
  Raw(path, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

void ScriptedSite::Chunked(const std::string& path, const std::string& answer, std::size_t piece, int pauseMs,
                           bool keepAlive) {
  SiteScript script;
  script.keepAlive = keepAlive;
  for (std::size_t at = 0; at < answer.size(); at += piece)
    script.steps.push_back({answer.substr(at, piece), at == 0 ? 0 : pauseMs});
  On(path, std::move(script));
}

void ScriptedSite::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
  }
  released_.notify_all();
}

std::vector<std::string> ScriptedSite::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedSite::Serve(plat::Socket s) {
  // A client that goes silent must not keep the site (and the test) waiting for ever.
  plat::SetRecvLimit(s, plat::Deadline::EachWait(20000));
  plat::SetSendLimit(s, plat::Deadline::EachWait(20000));
  SiteScript script;
  const std::string request = ReadHttpRequest(s);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    const auto it = scripts_.find(PathOf(request));
    if (it != scripts_.end())
      script = it->second;
    else
      script.steps = {{"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found"}};
  }
  // A keep-alive server still closes after its answer when the request asks it to.
  if (request.substr(0, request.find("\r\n\r\n") + 2).find("\r\nConnection: close\r\n") != std::string::npos)
    script.keepAlive = false;
  std::atomic<bool> clientDone{false};
  std::thread watcher;
  if (script.keepAlive)
    watcher = std::thread([&] {
      char c;
      while (plat::Recv(s, &c, 1) > 0) {
      }
      clientDone = true;
    });
  for (const SiteStep& step : script.steps) {
    if (step.hold) {
      ++held_;
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      --held_;
    }
    if (step.pauseMs > 0) plat::SleepMs(static_cast<std::uint32_t>(step.pauseMs));
    if (clientDone) break;  // a keep-alive server gives up on a client that has gone
    if (!SendAll(s, step.bytes)) break;
  }
  if (script.keepAlive) {
    for (int i = 0; i < 4000 && !clientDone; ++i) plat::SleepMs(5);
    plat::ShutdownBoth(s);
    watcher.join();
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
}

}  // namespace qvtest
