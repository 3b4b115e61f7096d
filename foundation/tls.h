// TLS with OpenSSL over a connected socket: the contexts that a client and a server keep (what to
// trust, what to present, which application protocol to offer) and one connection's stream with a
// handshake, receive and send that honour a time limit, plus the non-blocking steps an event loop
// drives. Both programs use it: the client towards the service and sites and, for HTTPS saving,
// towards the browser; the service towards the client and sites.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/pki.h"
#include "platform/link.h"
#include "platform/net.h"

struct ssl_session_st;  // OpenSSL's SSL_SESSION

namespace tls {

// What OpenSSL holds for many connections alike. Immutable once made; share it between threads.
// A stream keeps its context alive itself (OpenSSL counts the references).
class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A client's: the peer's chain is verified against OpenSSL's default verification paths (which
  // SSL_CERT_FILE and SSL_CERT_DIR may name), the system's root store (Windows) and, when not
  // empty, the certificates of the PEM file sTrustFile (a self-run service); vsAlpn, when not
  // empty, is offered as the application protocols. nullptr with *sError on failure.
  static std::shared_ptr<Context> Client(const std::string& sTrustFile, const std::vector<std::string>& vsAlpn,
                                         std::string* sError);
  // A server's that presents the PEM chain of sChainFile (leaf first) with the key of sKeyFile.
  static std::shared_ptr<Context> ServerFromFiles(const std::string& sChainFile, const std::string& sKeyFile,
                                                  bool bAlpnHttp11, std::string* sError);
  // A server's that presents `identity` (a leaf the local authority minted).
  static std::shared_ptr<Context> Server(const Identity& identity, bool bAlpnHttp11, std::string* sError);
  // bAlpnHttp11: a client that offers application protocols is answered "http/1.1" when it offers
  // that one, and with none otherwise, so that it never speaks HTTP/2 to us.

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit Context(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// What a finished client handshake agreed, for the next connection to the same server and name to
// resume (a TLS 1.3 ticket or a 1.2 session): it skips the certificate's signature and chain, which
// the session was verified with. Immutable; share it between threads.
using Session = std::shared_ptr<ssl_session_st>;

// What a non-blocking step asks for: done, to be called again once the socket is readable (or
// writable), or failed for good (Stream::Error says why).
enum class Step { kDone, kWantRead, kWantWrite, kFailed };

// One TLS connection over a connected socket that someone else owns and closes, as a link: the
// code that relays a plain socket's bytes relays a stream's the same way. One thread at a time:
// OpenSSL's session may not be read and written from two threads at once, so a relay reads and
// writes from one loop (HasBuffered tells it what the socket's readiness cannot).
//
// The blocking calls (Handshake, Recv, Peek, Send) put the socket in blocking mode and bound each
// wait on it by their deadline (a deadline for the whole call, or Deadline::EachWait for each wait
// on the socket); the steps put it in non-blocking mode.
class Stream final : public plat::Link {
 public:
  // The client side towards sHost: a DNS name is sent as the server name (SNI) and checked against
  // the certificate with OpenSSL's host check; an IPv4 literal is checked against its IP names.
  static std::unique_ptr<Stream> Client(const Context& ctx, plat::Socket s, const std::string& sHost,
                                        std::string* sError);
  static std::unique_ptr<Stream> Server(const Context& ctx, plat::Socket s, std::string* sError);
  ~Stream() override;  // frees the session; the socket stays open

  // The whole handshake by `by`. False with Error() set: the certificate's fault as
  // OpenSSL words it ("certificate has expired", "self-signed certificate", "hostname mismatch",
  // "unable to get local issuer certificate"), the peer's alert ("tlsv1 alert unknown ca"), the
  // protocol's fault ("wrong version number" for bytes that are no TLS), "timed out", or "connection
  // closed during the handshake".
  bool Handshake(plat::Deadline by);
  Step HandshakeStep();

  // One receive of at most len bytes by `by`: the number received, 0 once the peer ended the stream
  // (with its close_notify or without: sites often skip it, so the caller's framing tells a cut
  // answer from a whole one), plat::kTimedOut, or -1 on failure (Error()).
  int Recv(void* data, int len, plat::Deadline by) override;
  // The same, leaving the bytes in the stream for the next Recv.
  int Peek(void* data, int len, plat::Deadline by) override;
  // The same without waiting: kDone with *n set (0 at the end of the stream).
  Step RecvStep(void* data, int len, int* n);
  // One send of at most len bytes (a TLS record or more) by `by`: the number sent, plat::kTimedOut,
  // or -1. A send that timed out may not be followed by one of other bytes. (SendAll, of the link,
  // sends all.)
  int Send(const void* data, int len, plat::Deadline by) override;
  // Sends close_notify (within 1 s; not after a failure) and ends the socket's sending side.
  void ShutdownSend() override;

  // True when bytes have arrived that OpenSSL holds already (the rest of a record), so that a loop
  // must not wait for the socket before reading them.
  bool HasBuffered() const override;
  // The application protocol the peers agreed on; empty when none.
  std::string Alpn() const;
  // True when the handshake ended because the peer sent a fatal alert: it refused our certificate
  // (a pinning browser) or asked for one that we do not have.
  bool PeerSentAlert() const { return bPeerAlert_; }
  // True once a server asked this client for a certificate (we never have one to give): such a
  // site is for the browser to talk to itself.
  bool PeerAskedCertificate() const { return bAskedCertificate_; }
  // True when the handshake ended because the peer's certificate failed our verification (chain,
  // validity or name), not because the link broke.
  bool CertificateRefused() const { return bCertRefused_; }
  // True when the last call ended because its time ran out ("timed out").
  bool TimedOut() const { return bTimedOut_; }
  // Client side, before the handshake: offer `session` (one of a stream to the same host and port,
  // made with the same context) for resumption; a server that declines makes a full handshake.
  void Resume(const Session& session);
  // Client side, once bytes were read after the handshake (TLS 1.3 sends its tickets then): the
  // session to resume next time, or none.
  Session Resumable() const;
  // True when the handshake resumed a session.
  bool Resumed() const;
  const std::string& Error() const { return sError_; }

  // What the session's BIO reads and writes: the socket, and whether its last wait ran out.
  struct SocketEnd {
    plat::Socket s;
    bool bRanOut;
  };

 private:
  Stream(SSL* ssl, plat::Socket s);
  // One OpenSSL call run until it completes, fails, or a wait on the socket ran out of `by`.
  template <class Call>
  int Drive(Call call, plat::Deadline by, bool bHandshake);
  // Bounds the socket's waits in both directions by `by` (OpenSSL's reads may write and its writes
  // read); false when `by` has passed.
  bool Arm(const plat::Deadline& by);
  Step StepResult(int r, bool bHandshake);
  void NoteFailure(int sslError, bool bHandshake);
  bool SetMode(bool bBlocking);

  SSL* ssl_;
  SocketEnd end_;
  int iMode_ = -1;                   // the socket's mode as this stream set it: 1 blocking, 0 not
  std::uint32_t iArmedMs_ = 0;       // the socket's time-outs as this stream last set them; 0: unknown
  bool bFailed_ = false;
  bool bPeerAlert_ = false;
  bool bAskedCertificate_ = false;
  bool bCertRefused_ = false;
  bool bTimedOut_ = false;
  std::string sError_;

  friend int AskedForCertificate(SSL* ssl, X509** cert, EVP_PKEY** key);
};

}  // namespace tls
