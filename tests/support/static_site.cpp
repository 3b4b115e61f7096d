#include "tests/support/static_site.h"

#include <openssl/ssl.h>

#include <stdexcept>

#include "platform/threads.h"

namespace qvtest {

std::uint32_t Ip(const std::string& dotted) {
  std::uint32_t ip = 0;
  if (!plat::ResolveIPv4(dotted, &ip)) throw std::runtime_error("bad address " + dotted);
  return ip;
}

StaticSite::StaticSite(const std::string& ip, std::shared_ptr<tls::Context> tls)
    : tls_(std::move(tls)), server_(ip, 64, [this](plat::Socket s) { Serve(s); }) {
  if (!tls_) return;
  // Each site has a context of its own (TestAuthority::ServerFor), so the callback is this site's.
  SSL_CTX_set_tlsext_servername_callback(tls_->get(), +[](SSL* ssl, int*, void* arg) {
    auto* site = static_cast<StaticSite*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(site->mutex_);
    site->serverNames_.emplace_back(name ? name : "");
    return SSL_TLSEXT_ERR_OK;
  });
  SSL_CTX_set_tlsext_servername_arg(tls_->get(), this);
}

StaticSite::~StaticSite() {
  server_.StopAccepting();
  server_.WaitUntilIdle();
}

void StaticSite::Answer(const std::string& path, std::string raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(raw);
}

void StaticSite::Page(const std::string& path, const std::string& contentType, const std::string& body) {
  Answer(path, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::vector<std::string> StaticSite::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> StaticSite::HandshakeErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakeErrors_;
}

std::vector<std::string> StaticSite::ServerNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverNames_;
}

void StaticSite::Serve(plat::Socket s) {
  if (!tls_) {
    plat::SocketLink link(s);
    Answer(link);
  } else {
    std::string error;
    const std::unique_ptr<tls::Stream> stream = tls::Stream::Server(*tls_, s, &error);
    if (stream && stream->Handshake(plat::Deadline::In(10000))) {
      Answer(*stream);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      handshakeErrors_.push_back(stream ? stream->Error() : error);
    }
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
}

void StaticSite::Answer(plat::Link& link) {
  const plat::Deadline each = plat::Deadline::EachWait(30000);
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < (1u << 20)) {
    const int n = link.Recv(buf, sizeof buf, each);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t sp1 = req.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : req.find(' ', sp1 + 1);
  const std::string path = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req.substr(0, req.find("\r\n\r\n") + 4));
    const auto it = answers_.find(path);
    if (it != answers_.end()) answer = it->second;
  }
  link.SendAll(answer.data(), answer.size(), each);
  link.ShutdownSend();
}

std::string RecvUntilClosed(plat::Socket s, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool SendAll(plat::Socket s, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const int n = plat::Send(s, data.data() + off, static_cast<int>(data.size() - off));
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvExactly(plat::Socket s, void* buf, std::size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const int n = plat::Recv(s, p, static_cast<int>(len));
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

plat::Socket ConnectTo(std::uint32_t ipNet, std::uint16_t port) {
  const plat::Socket s = plat::TcpSocket();
  if (s == plat::kInvalidSocket) return s;
  if (!plat::Connect(s, ipNet, port)) {
    plat::Close(s);
    return plat::kInvalidSocket;
  }
  return s;
}

bool WaitAccepting(plat::Process* process, std::uint32_t ipNet, std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const plat::Socket s = ConnectTo(ipNet, port);
    if (s != plat::kInvalidSocket) {
      plat::Close(s);
      return true;
    }
    int status;
    if (plat::WaitProcess(process, 0, &status)) return false;
    plat::SleepMs(10);
  }
  return false;
}

}  // namespace qvtest
