// OpenSSL reaches the socket through a BIO of our own that calls plat::Send and plat::Recv, so that
// the platform layer stays the one place that talks to the system (sending to a closed peer raises
// no signal, a would-block and a time-out look the same on every system), and one stream serves a
// blocking thread and an event loop alike.
#include "foundation/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/openssl_text.h"
#include "platform/certstore.h"
#include "platform/net.h"

namespace tls {

namespace {

// ---- the socket BIO --------------------------------------------------------------------------------

Stream::SocketEnd& EndOf(BIO* b) { return *static_cast<Stream::SocketEnd*>(BIO_get_data(b)); }

// A wait that ran out, or a non-blocking socket with nothing to give: OpenSSL is to call again.
bool ShouldRetry(Stream::SocketEnd& end, int n) {
  if (n == plat::kTimedOut) end.bRanOut = true;
  return n == plat::kTimedOut || (n < 0 && plat::LastCallWouldBlock());
}

int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const int n = plat::Send(EndOf(b).s, data, len);
  if (n > 0) return n;
  if (ShouldRetry(EndOf(b), n)) BIO_set_retry_write(b);
  return -1;
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int n = plat::Recv(EndOf(b).s, data, len);
  if (n > 0) return n;
  // OpenSSL asks BIO_eof to tell the peer's end from a failure.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  else if (ShouldRetry(EndOf(b), n)) BIO_set_retry_read(b);
  return n == 0 ? 0 : -1;
}

long BioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plat socket");
    if (m) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// ---- contexts --------------------------------------------------------------------------------------

constexpr unsigned char kHttp11[] = "\x08http/1.1";

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
                 void*) {
  unsigned char* chosen = nullptr;
  unsigned char chosenLen = 0;
  if (SSL_select_next_proto(&chosen, &chosenLen, kHttp11, sizeof kHttp11 - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  *outLen = chosenLen;
  return SSL_TLSEXT_ERR_OK;
}

// What both sides share: TLS 1.2 at least; the peer's end without close_notify read as an end
// (sites skip it; the framing of what was read tells a cut answer); partial sends, so that one send
// is one record's worth and a retry may come from a moved buffer.
SSL_CTX* NewContext(const SSL_METHOD* method, std::string* sError) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    *sError = OpensslError("cannot start TLS");
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

std::shared_ptr<Context> Fail(SSL_CTX* ctx, std::string* sError, const std::string& what) {
  *sError = OpensslError(what);
  SSL_CTX_free(ctx);
  return nullptr;
}

void AddSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : plat::SystemRootCertificates()) {
    const Certificate cert = Certificate::FromDer(der);
    // A root the default paths hold already is refused as a duplicate, which is no fault.
    if (cert) X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
}

std::string AlpnWire(const std::vector<std::string>& vsAlpn) {
  std::string wire;
  for (const std::string& p : vsAlpn) {
    if (p.empty() || p.size() > 255) return std::string();
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

}  // namespace

// OpenSSL asks a client for its certificate when the server wants one; none is given.
int AskedForCertificate(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
  if (auto* stream = static_cast<Stream*>(SSL_get_app_data(ssl))) stream->bAskedCertificate_ = true;
  return 0;
}

Context::~Context() { SSL_CTX_free(ctx_); }

std::shared_ptr<Context> Context::Client(const std::string& sTrustFile, const std::vector<std::string>& vsAlpn,
                                         std::string* sError) {
  SSL_CTX* ctx = NewContext(TLS_client_method(), sError);
  if (!ctx) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_client_cert_cb(ctx, AskedForCertificate);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Fail(ctx, sError, "cannot read the default roots");
  AddSystemRoots(ctx);
  if (!sTrustFile.empty() && SSL_CTX_load_verify_locations(ctx, sTrustFile.c_str(), nullptr) != 1)
    return Fail(ctx, sError, "cannot read the trusted certificates of " + sTrustFile);
  if (!vsAlpn.empty()) {
    const std::string wire = AlpnWire(vsAlpn);
    // SSL_CTX_set_alpn_protos reports success with 0.
    if (wire.empty() || SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                                static_cast<unsigned int>(wire.size())) != 0)
      return Fail(ctx, sError, "bad application protocol list");
  }
  return std::shared_ptr<Context>(new Context(ctx));
}

std::shared_ptr<Context> Context::ServerFromFiles(const std::string& sChainFile, const std::string& sKeyFile,
                                                  bool bAlpnHttp11, std::string* sError) {
  SSL_CTX* ctx = NewContext(TLS_server_method(), sError);
  if (!ctx) return nullptr;
  if (SSL_CTX_use_certificate_chain_file(ctx, sChainFile.c_str()) != 1)
    return Fail(ctx, sError, "cannot read the certificate chain " + sChainFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, sKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return Fail(ctx, sError, "cannot use the key " + sKeyFile);
  if (bAlpnHttp11) SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);
  return std::shared_ptr<Context>(new Context(ctx));
}

std::shared_ptr<Context> Context::Server(const Identity& identity, bool bAlpnHttp11, std::string* sError) {
  SSL_CTX* ctx = NewContext(TLS_server_method(), sError);
  if (!ctx) return nullptr;
  if (!identity.cert || !identity.key || SSL_CTX_use_certificate(ctx, identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return Fail(ctx, sError, "cannot use the certificate");
  if (bAlpnHttp11) SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);
  return std::shared_ptr<Context>(new Context(ctx));
}

// ---- streams ---------------------------------------------------------------------------------------

// The BIO reads and writes through end_, which lives as long as the session.
Stream::Stream(SSL* ssl, plat::Socket s) : Link(s), ssl_(ssl), end_{s, false} {
  BIO_set_data(SSL_get_rbio(ssl), &end_);
  SSL_set_app_data(ssl, this);
}

Stream::~Stream() { SSL_free(ssl_); }

namespace {

// A session with its BIO attached, which the stream then points at its socket; nullptr with *sError
// on failure.
SSL* NewSession(const Context& ctx, std::string* sError) {
  SSL* ssl = SSL_new(ctx.get());
  BIO* bio = ssl && SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    *sError = OpensslError("cannot start TLS");
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);
  return ssl;
}

}  // namespace

std::unique_ptr<Stream> Stream::Client(const Context& ctx, plat::Socket s, const std::string& sHost,
                                       std::string* sError) {
  if (sHost.empty() || sHost.find('\0') != std::string::npos) {
    *sError = "no host name";
    return nullptr;
  }
  SSL* ssl = NewSession(ctx, sError);
  if (!ssl) return nullptr;
  std::unique_ptr<Stream> stream(new Stream(ssl, s));
  // An address literal is matched against the certificate's IP names and is never a server name.
  const bool isAddress = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), sHost.c_str()) == 1;
  ERR_clear_error();
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!isAddress && (SSL_set_tlsext_host_name(ssl, sHost.c_str()) != 1 || SSL_set1_host(ssl, sHost.c_str()) != 1)) {
    *sError = OpensslError("bad host name");
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return stream;
}

std::unique_ptr<Stream> Stream::Server(const Context& ctx, plat::Socket s, std::string* sError) {
  SSL* ssl = NewSession(ctx, sError);
  if (!ssl) return nullptr;
  SSL_set_accept_state(ssl);
  return std::unique_ptr<Stream>(new Stream(ssl, s));
}

void Stream::Resume(const Session& session) {
  if (session) SSL_set_session(ssl_, session.get());
}

Session Stream::Resumable() const {
  if (bFailed_ || SSL_is_server(ssl_)) return nullptr;
  // A copy: freeing a session that did not send its close_notify marks its own session spent.
  SSL_SESSION* held = SSL_get_session(ssl_);
  SSL_SESSION* s = held && SSL_SESSION_is_resumable(held) == 1 ? SSL_SESSION_dup(held) : nullptr;
  return s ? Session(s, SSL_SESSION_free) : nullptr;
}

bool Stream::Resumed() const { return SSL_session_reused(ssl_) == 1; }

bool Stream::SetMode(bool bBlocking) {
  const int want = bBlocking ? 1 : 0;
  if (iMode_ == want) return true;
  if (!plat::SetBlocking(socket(), bBlocking)) return false;
  iMode_ = want;
  return true;
}

void Stream::NoteFailure(int sslError, bool bHandshake) {
  bFailed_ = true;
  const unsigned long e = ERR_peek_last_error();
  const long verify = SSL_get_verify_result(ssl_);
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  if (!SSL_is_server(ssl_) && verify != X509_V_OK) {
    bCertRefused_ = true;
    sError_ = X509_verify_cert_error_string(verify);
  } else if (reason) {
    sError_ = reason;
    // OpenSSL reports an alert it received as the alert's number above this offset.
    bPeerAlert_ = bHandshake && ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) >= SSL_AD_REASON_OFFSET;
  } else if (BIO_eof(SSL_get_rbio(ssl_)) || sslError == SSL_ERROR_ZERO_RETURN) {
    sError_ = bHandshake ? "connection closed during the handshake" : "connection closed";
  } else {
    sError_ = "connection failed";
  }
  ERR_clear_error();
}

bool Stream::Arm(const plat::Deadline& by) {
  if (by.Expired()) return false;
  const std::uint32_t ms = by.LeftMs();
  if (ms != iArmedMs_) {
    const plat::Deadline each = by.IsNever() ? by : plat::Deadline::EachWait(ms);
    if (plat::SetRecvLimit(socket(), each) && plat::SetSendLimit(socket(), each)) iArmedMs_ = ms;
  }
  return true;
}

template <class Call>
int Stream::Drive(Call call, plat::Deadline by, bool bHandshake) {
  if (bFailed_) return -1;
  if (!SetMode(true)) {
    NoteFailure(SSL_ERROR_SYSCALL, bHandshake);
    return -1;
  }
  bTimedOut_ = false;
  for (;;) {
    end_.bRanOut = false;
    if (!Arm(by)) break;
    ERR_clear_error();
    const int r = call();
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && end_.bRanOut) break;
    // A record that held no application data (a session ticket, say) asks for another read.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
    if (e == SSL_ERROR_ZERO_RETURN && !bHandshake) return 0;
    NoteFailure(e, bHandshake);
    return -1;
  }
  sError_ = "timed out";
  bTimedOut_ = true;
  // A handshake cut short cannot go on; a receive or send can, as the protocol stays whole.
  if (bHandshake) bFailed_ = true;
  return plat::kTimedOut;
}

Step Stream::StepResult(int r, bool bHandshake) {
  if (r > 0) return Step::kDone;
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  if (e == SSL_ERROR_ZERO_RETURN && !bHandshake) return Step::kDone;
  NoteFailure(e, bHandshake);
  return Step::kFailed;
}

bool Stream::Handshake(plat::Deadline by) {
  return Drive([this] { return SSL_do_handshake(ssl_) == 1 ? 1 : 0; }, by, true) > 0;
}

Step Stream::HandshakeStep() {
  if (bFailed_) return Step::kFailed;
  if (!SetMode(false)) {
    NoteFailure(SSL_ERROR_SYSCALL, true);
    return Step::kFailed;
  }
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  return StepResult(r == 1 ? 1 : r, true);
}

int Stream::Recv(void* data, int len, plat::Deadline by) {
  if (len <= 0) return -1;
  return Drive([&] { return SSL_read(ssl_, data, len); }, by, false);
}

int Stream::Peek(void* data, int len, plat::Deadline by) {
  if (len <= 0) return -1;
  return Drive([&] { return SSL_peek(ssl_, data, len); }, by, false);
}

Step Stream::RecvStep(void* data, int len, int* n) {
  *n = 0;
  if (bFailed_ || len <= 0) return Step::kFailed;
  if (!SetMode(false)) {
    NoteFailure(SSL_ERROR_SYSCALL, false);
    return Step::kFailed;
  }
  ERR_clear_error();
  const int r = SSL_read(ssl_, data, len);
  const Step step = StepResult(r, false);
  if (step == Step::kDone && r > 0) *n = r;
  return step;
}

int Stream::Send(const void* data, int len, plat::Deadline by) {
  if (len <= 0) return -1;
  return Drive([&] { return SSL_write(ssl_, data, len); }, by, false);
}

void Stream::ShutdownSend() {
  if (!bFailed_ && SSL_is_init_finished(ssl_)) {
    if (iMode_ != 0) Arm(plat::Deadline::EachWait(1000));
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; the peer's is not awaited
    ERR_clear_error();
  }
  plat::ShutdownSend(socket());
}

bool Stream::HasBuffered() const { return SSL_has_pending(ssl_) == 1; }

std::string Stream::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace tls
