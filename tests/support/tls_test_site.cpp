#include "tests/support/tls_test_site.h"

#include <openssl/ssl.h>

#include "http/message.h"

namespace qvtest {

TlsTestSite::TlsTestSite(std::shared_ptr<tls::Context> server, const std::string& ip)
    : tls_(std::move(server)), server_(ip, 128, [this](plat::Socket s) { Serve(s); }) {}

TlsTestSite::~TlsTestSite() {
  server_.StopAccepting();
  server_.WaitUntilIdle();
}

void TlsTestSite::On(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void TlsTestSite::Page(const std::string& path, const std::string& type, const std::string& body,
                       const std::string& extraFields) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n" + extraFields + "\r\n" + body;
  On(path, [answer](const std::string& request, plat::Link& link) {
    const bool head = request.compare(0, 5, "HEAD ") == 0;
    const std::size_t n = head ? answer.find("\r\n\r\n") + 4 : answer.size();
    return link.SendAll(answer.data(), n, plat::Deadline::EachWait(10000));
  });
}

std::vector<std::string> TlsTestSite::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string TlsTestSite::LastHandshakeError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void TlsTestSite::Serve(plat::Socket s) {
  std::string error;
  std::unique_ptr<tls::Stream> stream = tls::Stream::Server(*tls_, s, &error);
  if (stream && stream->Handshake(plat::Deadline::In(10000))) {
    ++handshakes_;
    const plat::Deadline each = plat::Deadline::EachWait(20000);
    std::string in;
    for (bool again = true; again;) {
      std::size_t header = 0;
      char buf[16384];
      while ((header = HttpHeaderSize(in)) == 0) {
        const int n = stream->Recv(buf, sizeof buf, each);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (header == 0) break;
      const HttpContentLength length = ContentLengthOf(in.substr(0, header));
      const std::size_t whole = header + static_cast<std::size_t>(length.bValid ? length.iLength : 0);
      while (in.size() < whole) {
        const int n = stream->Recv(buf, sizeof buf, each);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (in.size() < whole) break;
      const std::string request = in.substr(0, whole);
      in.erase(0, whole);
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        const std::size_t sp = request.find(' ');
        const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
        const auto it = handlers_.find(path.substr(0, path.find('?')));
        if (it != handlers_.end()) handler = it->second;
      }
      if (!handler) {
        static const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        again = stream->SendAll(kNotFound, sizeof kNotFound - 1, each);
      } else {
        again = handler(request, *stream);
      }
      // The request said it is the last.
      std::string_view connection;
      if (FindHttpField(request, "Connection", &connection) && EqualsNoCase(connection, "close")) again = false;
    }
    stream->ShutdownSend();
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = stream ? stream->Error() : error;
  }
  stream.reset();
  plat::ShutdownBoth(s);
  plat::Close(s);
}

std::shared_ptr<tls::Context> AskingForClientCertificate(std::shared_ptr<tls::Context> server) {
  SSL_CTX_set_verify(server->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  return server;
}

}  // namespace qvtest
