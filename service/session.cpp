// One client request. Its header is checked first (login delays, account, authentication code),
// before the event loop gives it an exchange slot; then its body is read whole (at most 202000 bytes
// of bzip2 that unpack to at most 200000 bytes, one HTTP request), the clock and the money are
// checked, the request is sent to the site (with the browser's own Accept-Encoding, so that the site
// sends what the browser would have got), and the site's answer goes back as packets, shaped by the
// answer relay (service/answer.h: coded answers decoded, pictures made smaller):
//   - content travels in blocks of up to 150000 bytes (iChunk); each block becomes one bz2 packet
//     (br to a client that announced it unpacks them), or one nocompress packet when that does not
//     make it smaller or the body came compressed (service/coding.h); a block ends when it is full,
//     when the site pauses (service/answer.h) or when the answer ends, so plain answers of any
//     length stream through in bounded memory and streams arrive as they come;
//   - a picture goes as its header (Content-Length and Content-Type corrected when it was made
//     smaller) in a packet of its own followed by jpg packets of up to 150000 bytes;
//   - a client that announced it takes one gets a site-size packet last: the bytes the site sent.
// What an answer gathers (coded bodies, photos) comes out of the service's memory budget; an answer
// the budget cannot hold goes on as it came. The connection ends with the answer. The answer is
// charged by its bytes as it goes (kChargeStepBytes), and one whose balance runs out on the way
// ends with the no-money packet. Every read and write has a time-out; the request must arrive
// whole within the client time-out of its header, and the whole exchange, answer included, takes
// no longer than the exchange time-out. The client's link is a plain connection or a TLS session
// (protocol/packets.h tells how each authenticates); a site is reached over TLS when the request
// asks so, and only on a TLS link, its certificate verified for the request's Host; one whose
// certificate fails gets the service's page, which costs nothing, as its other pages do.
#include "service/session.h"

#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/cp1251.h"
#include "http/errorpage.h"
#include "http/message.h"
#include "platform/link.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "protocol/hash.h"
#include "protocol/packets.h"
#include "service/answer.h"
#include "service/coding.h"
#include "service/decode.h"
#include "service/log.h"
#include "service/request.h"

namespace qvs {

namespace {

// How long the check of a request header may take with its sends (a refusal page).
constexpr std::int64_t kCheckMs = 5000;

// The page a browser shows when the service refuses the account.
std::string AuthFailedPage() {
  static constexpr auto body =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
      "<title>Quorvel Client</title></head><body>"
      "<h2>Сервис сжатия не принял ваш номер счёта или пароль</h2>"
      "<p>Проверьте номер счёта и пароль на странице настроек Quorvel Client. "
      "Пока они неверны, страницы через сервис сжатия не загружаются.</p>"
      "</body></html>"_w1251;
  const std::string b = body.str();
  return "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
         std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" + b;
}

// The page for a try that comes while its login or address is slowed down after failed logins. No
// auth-failed packet goes with it: the code was not looked at, and the client must not take a
// right password for a wrong one.
std::string SlowDownPage(std::int64_t seconds) {
  static constexpr auto text = "Слишком много неудачных попыток входа. Повторите через "_w1251;
  static constexpr auto unit = " с."_w1251;
  const std::string b =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
      "<title>Quorvel Client</title></head><body><h2>" +
      text.str() + std::to_string(seconds) + unit.str() + "</h2></body></html>";
  return "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html; charset=windows-1251\r\nRetry-After: " +
         std::to_string(seconds) + "\r\nContent-Length: " + std::to_string(b.size()) +
         "\r\nConnection: close\r\n\r\n" + b;
}

// The service's own answers about a site, shaped as the client's are: in Russian, naming the site.
std::string SitePage(const char* status, std::string_view title, std::string_view before, const std::string& site,
                     std::string_view after) {
  return HtmlErrorAnswer(status, title, before, site, after, "quorvel-service");
}

// The page for a site the service does not fetch from, and the log's word for why.
struct Refused {
  const char* why;
  std::string_view after;
};
Refused RefusedFor(SiteNets::Refusal r) {
  static constexpr auto port = ": на этом порту сайты через сервис не открываются."_w1251;
  static constexpr auto own = ": это адрес самого сервиса сжатия."_w1251;
  static constexpr auto notPublic = ": это адрес не из общедоступной сети Интернет."_w1251;
  switch (r) {
    case SiteNets::Refusal::kPort:
      return {"the port is not one the service fetches from", port};
    case SiteNets::Refusal::kOwnAddress:
      return {"the service's own address", own};
    case SiteNets::Refusal::kLoadBalancer:
      return {"the address of a load balancer in front of the service", own};
    case SiteNets::Refusal::kNotPublic:
    case SiteNets::Refusal::kNone:
      break;
  }
  return {"not a public address", notPublic};
}

// How much of an answer goes out before it is paid for: before a packet would take the bytes sent
// and not yet charged past this, they are charged. So a service stopped mid-answer has sent at most
// this much unpaid, and each exchange of an account whose balance runs out sends at most this much
// beyond it.
constexpr std::uint64_t kChargeStepBytes = 256 * 1024;

// Sends packets to one client, charging the account for them as they go when it is given a store
// (the service's own refusals and rounds cost nothing). Each send waits no longer than `by` allows.
class PacketWriter {
 public:
  // `brotli`: the client unpacks br packets.
  PacketWriter(plat::Link& client, const Account& account, std::int64_t pricePerMb, plat::Deadline by,
               bool brotli = false, AccountStore* store = nullptr)
      : client_(client), login_(account.login), balance_(account.iBalance), carry_(account.iCarry),
        price_(pricePerMb), by_(by), brotli_(brotli), store_(store) {}

  bool ok() const { return ok_; }
  // The answer was ended since the balance is spent; the no-money packet has gone.
  bool spent() const { return spent_; }
  // The store did not take a charge: those bytes are not paid for, and the answer was ended.
  std::uint64_t unrecorded() const { return unrecorded_; }
  std::uint64_t sent() const { return sent_; }
  // What the answer costs so far, in units of 2^-20 hundredths: nothing is rounded until the store
  // carries the fraction over.
  std::int64_t Units() const { return static_cast<std::int64_t>(sent_) * price_; }
  // The balance once everything sent is paid for.
  std::int32_t Money() const {
    const std::int64_t m = balance_ - WholeHundredths(carry_, static_cast<std::int64_t>(uncharged_) * price_);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(m, INT32_MIN, INT32_MAX));
  }

  bool Packet(std::uint16_t type, std::uint32_t size, std::uint32_t realSize, const char* body, std::size_t len) {
    if (!ok_) return false;
    const std::uint64_t bytes = QV_SERVICE_HEADER_SIZE + len;
    if (uncharged_ > 0 && uncharged_ + bytes > kChargeStepBytes && !Charge(true)) return false;
    serviceHeader h;
    h.size = size;
    h.realSize = realSize;
    h.type = type;
    // The balance as it stands once this packet is paid for, so that the last packet of an answer
    // reports what the account holds after it.
    sent_ += bytes;
    uncharged_ += bytes;
    h.money = Money();
    unsigned char raw[QV_SERVICE_HEADER_SIZE];
    PackServiceHeader(h, raw);
    ok_ = client_.SendAll(raw, sizeof raw, by_) && (len == 0 || client_.SendAll(body, len, by_));
    return ok_;
  }

  // Takes what was sent and is not yet paid for off the account. Mid-answer, a balance it leaves at
  // 0 or below ends the answer with the no-money packet, which the client takes for the end of the
  // service for this account for a while. False when the answer is to end.
  bool Charge(bool midAnswer) {
    if (!store_ || uncharged_ == 0) return ok_;
    const std::optional<Charged> held = store_->Charge(login_, static_cast<std::int64_t>(uncharged_) * price_);
    if (!held) {
      // Whether a charge that failed was recorded cannot always be told, so it is not tried again;
      // nor is anything more sent that could not be charged either.
      unrecorded_ += uncharged_;
      uncharged_ = 0;
      ok_ = false;
      return false;
    }
    uncharged_ = 0;
    balance_ = held->iBalance;
    carry_ = held->iCarry;
    if (!midAnswer || balance_ > 0) return ok_;
    spent_ = true;
    serviceHeader h;
    h.type = QV_PACKET_NOMONEY;
    h.size = static_cast<std::uint32_t>(login_);
    h.money = Money();
    unsigned char raw[QV_SERVICE_HEADER_SIZE];
    PackServiceHeader(h, raw);
    if (ok_) client_.SendAll(raw, sizeof raw, by_);
    ok_ = false;
    return false;
  }

  // One block of content. The first block of an answer starts with its header, which tells the
  // kind of body: text and other bodies go bzip2 (or br to a client that unpacks it) when that
  // makes them smaller, as they are otherwise; a body that came compressed goes as it is, only its
  // header coded.
  bool Content(const char* data, std::size_t len) {
    if (len == 0) return true;
    if (!kindKnown_) {
      kindKnown_ = true;
      std::size_t headerLen = 0;
      kind_ = BodyKindOfAnswer(std::string_view(data, len), &headerLen);
      if (kind_ == BodyKind::kCompressed)
        return Coded(data, headerLen) && Plain(data + headerLen, len - headerLen);
    }
    return kind_ == BodyKind::kCompressed ? Plain(data, len) : Coded(data, len);
  }

  // An image as jpg packets; `original` is the image's length before recompression, spread over
  // the packets so that the client's statistics count it once.
  bool Image(const std::string& jpeg, std::uint64_t original, std::size_t chunk) {
    for (std::size_t off = 0; off < jpeg.size(); off += chunk) {
      const std::size_t n = std::min(chunk, jpeg.size() - off);
      const std::uint64_t from = original * off / jpeg.size();
      const std::uint64_t to = original * (off + n) / jpeg.size();
      if (!Packet(QV_PACKET_JPG, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(to - from),
                  jpeg.data() + off, n))
        return false;
    }
    return true;
  }

 private:
  bool Coded(const char* data, std::size_t len) {
    if (len == 0) return true;
    std::string packed;
    std::uint16_t type = 0;
    if (PackBlock(data, len, kind_, brotli_, &type, &packed))
      return Packet(type, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(len), packed.data(),
                    packed.size());
    return Plain(data, len);
  }

  bool Plain(const char* data, std::size_t len) {
    if (len == 0) return true;
    return Packet(QV_PACKET_NOCOMPRESS, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(len), data, len);
  }

  plat::Link& client_;
  std::int32_t login_;
  std::int64_t balance_;  // as the store last told it (at first, as the account was read)
  std::int64_t carry_;
  std::int64_t price_;
  plat::Deadline by_;
  bool brotli_;
  AccountStore* store_;
  bool kindKnown_ = false;
  BodyKind kind_ = BodyKind::kOther;
  std::uint64_t sent_ = 0;
  std::uint64_t uncharged_ = 0;  // of sent_, not yet taken off the account
  std::uint64_t unrecorded_ = 0;
  bool spent_ = false;
  bool ok_ = true;
};

class Session {
 public:
  Session(plat::Link& client, bool tlsLink, std::uint32_t peer, const qvheader& h, ServiceContext& ctx,
          std::uint64_t conn)
      : client_(client), tlsLink_(tlsLink), peer_(peer), ctx_(ctx), accounts_(ctx.accounts), cfg_(ctx.cfg),
        conn_(conn), h_(h) {}

  std::optional<Account> Authenticate(const std::optional<tls::Mac>& fullCode);
  void Serve(const Account& account, plat::Deadline bodyBy);

 private:
  bool CheckTime(const Account& account);
  bool CodeIsRight(const Account& account, const qvheader& h, const std::optional<tls::Mac>& fullCode) const;
  bool SlowedDown();
  void LoginFailed(const char* why);
  void RefuseAccount();
  void Answer(const Account& account, std::string request);
  // How the TLS session with a site began.
  struct SiteTlsOutcome {
    std::string sError;              // OpenSSL's words when the handshake failed
    bool bRefused = false;           // it failed on the site's certificate
    bool bAskedCertificate = false;  // the site asked for a client certificate
  };
  // The TLS session with the site over the connected socket, its certificate verified for sHost;
  // nullptr when the handshake failed.
  std::unique_ptr<tls::Stream> SiteTls(plat::Socket s, const std::string& sHost, SiteTlsOutcome* out);
  // Relays the site's answer; the bytes the site sent.
  std::uint64_t Relay(plat::Link& site, PacketWriter& w, int jpegLevel, PictureFormats pictures);
  void SendPage(const std::string& page);
  // Each wait on the client or a site: its own time-out, never past the stage's end.
  plat::Deadline ClientWait() const { return plat::Deadline::Sooner(plat::Deadline::EachWait(cfg_.iClientTimeoutMs), until_); }
  plat::Deadline SiteWait() const { return plat::Deadline::Sooner(plat::Deadline::EachWait(cfg_.iSiteTimeoutMs), until_); }
  PacketWriter Writer(const Account& account, std::int64_t pricePerMb, bool brotli = false,
                      AccountStore* store = nullptr) {
    return PacketWriter(client_, account, pricePerMb, ClientWait(), brotli, store);
  }

  plat::Link& client_;
  bool tlsLink_;
  std::uint32_t peer_;
  ServiceContext& ctx_;
  AccountStore& accounts_;
  const ServiceConfig& cfg_;
  std::uint64_t conn_;
  qvheader h_;
  plat::Deadline until_ = plat::Deadline::Never();  // no wait of this stage goes past it
};

void Session::SendPage(const std::string& page) {
  PacketWriter w = Writer(Account{}, 0);
  w.Packet(QV_PACKET_NOCOMPRESS, static_cast<std::uint32_t>(page.size()), static_cast<std::uint32_t>(page.size()),
           page.data(), page.size());
}

// A try while the login or the address waits out its delay is refused without looking at its code,
// so that guessing runs no faster than the delays allow.
bool Session::SlowedDown() {
  const std::int64_t wait = ctx_.logins.Wait(h_.login, peer_, SteadyMs());
  if (wait == 0) return false;
  SendPage(SlowDownPage(wait));
  return true;
}

void Session::LoginFailed(const char* why) {
  Log(conn_, "login %d from %s refused: %s", h_.login, AddressText(peer_).c_str(), why);
  const char* started = nullptr;
  switch (ctx_.logins.Failed(h_.login, peer_, SteadyMs())) {
    case LoginGuard::Started::kNothing:
      break;
    case LoginGuard::Started::kPairDelays:
      started = "failed logins of this login from this address";
      break;
    case LoginGuard::Started::kAddressDelays:
      started = "failed logins from this address";
      break;
    case LoginGuard::Started::kDailyLimit:
      Log(conn_, "%s: %d failed logins within a day; no more tries from it are looked at until they are a day old",
          AddressText(peer_).c_str(), LoginGuard::kDailyFailures);
      break;
  }
  if (started)
    Log(conn_, "login %d from %s: too many %s; further tries slowed down (%lld s, doubling up to %lld s)", h_.login,
        AddressText(peer_).c_str(), started, static_cast<long long>(LoginGuard::kFirstDelaySec),
        static_cast<long long>(LoginGuard::kMaxDelaySec));
  RefuseAccount();
}

void Session::RefuseAccount() {
  PacketWriter w = Writer(Account{}, 0);
  // The page first: the client clears its auth-failed state at every other packet with a body, so
  // the auth-failed packet comes last and the state stays set.
  const std::string page = AuthFailedPage();
  w.Packet(QV_PACKET_NOCOMPRESS, static_cast<std::uint32_t>(page.size()), static_cast<std::uint32_t>(page.size()),
           page.data(), page.size());
  w.Packet(QV_PACKET_AUTHFAILED, 0, 0, nullptr, 0);
}

bool Session::CheckTime(const Account& account) {
  const std::uint32_t now = ServiceClock();
  const std::int32_t off = static_cast<std::int32_t>(h_.time - now);
  if (off >= -static_cast<std::int64_t>(cfg_.iTimeWindowSec) && off <= static_cast<std::int64_t>(cfg_.iTimeWindowSec))
    return true;
  Log(conn_, "login %d: time %u is %d s off the service clock; time shift sent", h_.login, h_.time, off);
  PacketWriter w = Writer(account, 0);
  if (!w.Packet(QV_PACKET_TIMESHIFT, now, 0, nullptr, 0)) return false;
  unsigned char raw[QV_HEADER_SIZE];
  const plat::Deadline replyBy = plat::Deadline::Sooner(until_, plat::Deadline::In(cfg_.iClientTimeoutMs));
  std::optional<tls::Mac> fullCode;
  bool got = client_.RecvAll(raw, sizeof raw, replyBy);
  const qvheader r = ParseQvHeader(raw);
  // On a TLS link the reply carries its full-length code as a request header does.
  if (got && tlsLink_ && (r.reserved & QV_HEADER_FULL_CODE)) {
    fullCode.emplace();
    got = client_.RecvAll(fullCode->data(), fullCode->size(), replyBy);
  }
  if (!got) {
    Log(conn_, "login %d: no time-shift reply", h_.login);
    return false;
  }
  const std::int32_t replyOff = static_cast<std::int32_t>(r.time - ServiceClock());
  const bool inWindow = replyOff >= -static_cast<std::int64_t>(cfg_.iTimeWindowSec) &&
                        replyOff <= static_cast<std::int64_t>(cfg_.iTimeWindowSec);
  if (r.login != h_.login || !inWindow || !CodeIsRight(account, r, fullCode)) {
    LoginFailed("wrong time-shift reply");
    return false;
  }
  return true;
}

// The plain link's 16-bit code, or on a TLS link the full-length one (the 16-bit code is not looked
// at there); a plain header that announces a full-length code never gets here, nor does its reply.
bool Session::CodeIsRight(const Account& account, const qvheader& h, const std::optional<tls::Mac>& fullCode) const {
  if (!tlsLink_) return (h.reserved & QV_HEADER_FULL_CODE) == 0 && h.authCode == getAuthCode(account.sDigest, static_cast<std::int32_t>(h.time));
  return fullCode && tls::SameMac(*fullCode, tls::LinkAuthCode(account.sDigest, static_cast<std::uint32_t>(h.login),
                                                               static_cast<std::int32_t>(h.time)));
}

// Before any slot is given, from the header alone: the client has sent its body after it, which
// waits in the connection meanwhile.
std::optional<Account> Session::Authenticate(const std::optional<tls::Mac>& fullCode) {
  until_ = plat::Deadline::In(kCheckMs);
  if (SlowedDown()) return std::nullopt;
  if (tlsLink_ && !fullCode) {
    LoginFailed("no full-length authentication code on the TLS link");
    return std::nullopt;
  }
  bool storeFailed = false;
  std::optional<Account> account = accounts_.Find(h_.login, &storeFailed);
  if (storeFailed) {
    Log(conn_, "login %d: the account store cannot be read", h_.login);
    SendPage(SitePage("503 Service Unavailable", "Сервис недоступен"_w1251,
                      "Сервис сжатия не может сейчас проверить счёт "_w1251, std::to_string(h_.login),
                      "; повторите попытку позже."_w1251));
    return std::nullopt;
  }
  if (!account) {
    LoginFailed("unknown account");
    return std::nullopt;
  }
  if (!CodeIsRight(*account, h_, fullCode)) {
    LoginFailed("wrong authentication code");
    return std::nullopt;
  }
  return account;
}

void Session::Serve(const Account& account, plat::Deadline bodyBy) {
  until_ = plat::Deadline::In(cfg_.iExchangeTimeoutMs);
  std::unique_ptr<char[]> body(new char[h_.size]);
  if (!client_.RecvAll(body.get(), h_.size, plat::Deadline::Sooner(bodyBy, until_))) {
    Log(conn_, "login %d: body cut short or not sent within %u ms", h_.login, cfg_.iClientTimeoutMs);
    return;
  }
  if (!CheckTime(account)) return;
  if (account.iBalance <= 0) {
    Log(conn_, "login %d: no money (balance %s)", h_.login, FormatBalance(account.iBalance).c_str());
    PacketWriter w = Writer(account, 0);
    w.Packet(QV_PACKET_NOMONEY, static_cast<std::uint32_t>(h_.login), 0, nullptr, 0);
    return;
  }
  // Only a login that may be served ends its own run of failures, and only from this address.
  ctx_.logins.Succeeded(h_.login, peer_);
  std::string request(h_.realSize, '\0');
  unsigned int len = h_.realSize;
  const int rc = BZ2_bzBuffToBuffDecompress(request.data(), &len, body.get(), h_.size, 0, 0);
  if (rc != BZ_OK) {
    Log(conn_, "login %d: request body is not bzip2 of at most %u bytes (bzip2 error %d)", h_.login, h_.realSize, rc);
    return;
  }
  request.resize(len);
  body.reset();
  Answer(account, std::move(request));
}

void Session::Answer(const Account& account, std::string request) {
  const std::string address = AddressText(h_.ip) + ":" + std::to_string(h_.port);
  PacketWriter w = Writer(account, cfg_.iPricePerMb, (h_.reserved & QV_HEADER_UNPACKS_BROTLI) != 0, &accounts_);
  SiteRequest parsed;
  if (!ReadSiteRequest(request, &parsed)) {
    Log(conn_, "login %d: %s refused: the body is not an HTTP request (%zu bytes)", h_.login, address.c_str(),
        request.size());
    const std::string page = SitePage("400 Bad Request", "Неверный запрос"_w1251, "Сервис сжатия не передаёт сайту "_w1251,
                                      address, " то, что пришло вместо запроса HTTP."_w1251);
    w.Content(page.data(), page.size());
    return;
  }
  const std::string site = parsed.sHost.empty() ? address : parsed.sHost + " (" + address + ")";
  const std::string& line = parsed.sLine;
  const SiteNets::Refusal refusal = ctx_.sites.Check(h_.ip, h_.port);
  const bool overTls = (h_.reserved & QV_HEADER_SITE_OVER_TLS) != 0;
  // What a site sends over TLS never crosses the plain link in clear.
  static constexpr auto tlsOnly = ": защищённые сайты открываются только по защищённому соединению с сервисом."_w1251;
  if (refusal != SiteNets::Refusal::kNone || (overTls && !tlsLink_)) {
    const Refused r = refusal != SiteNets::Refusal::kNone
                          ? RefusedFor(refusal)
                          : Refused{"a site over TLS is not fetched for the plain link", tlsOnly};
    Log(conn_, "login %d: %s refused for \"%s\": %s", h_.login, address.c_str(), line.c_str(), r.why);
    const std::string page =
        SitePage("403 Forbidden", "Доступ запрещён"_w1251, "Сервис сжатия не загружает страницы с "_w1251, site, r.after);
    w.Content(page.data(), page.size());
    return;
  }
  const PictureFormats pictures = AcceptedPictures(request);
  request = RequestForSite(request);
  const plat::Socket conn = plat::TcpSocket();
  if (conn == plat::kInvalidSocket) return;
  plat::SocketLink plainSite(conn);
  std::unique_ptr<tls::Stream> tlsSite;
  SiteTlsOutcome tlsOutcome;
  const std::string& tlsError = tlsOutcome.sError;
  const plat::Deadline connectBy = plat::Deadline::Sooner(plat::Deadline::In(cfg_.iSiteTimeoutMs), until_);
  const bool connected =
      !connectBy.Expired() && plat::ConnectWithin(conn, h_.ip, h_.port, connectBy) == plat::ConnectResult::kConnected;
  // The request, and later what the service asks of the site, leaves at once.
  if (connected) plat::SetNoDelay(conn);
  if (connected && overTls) tlsSite = SiteTls(conn, std::string(TlsNameOfHost(parsed.sHost)), &tlsOutcome);
  // Told first, whatever follows: the client lets the browser talk to such a site itself from then on.
  if (tlsOutcome.bAskedCertificate) {
    Log(conn_, "login %d: %s \"%s\": the site asks for a client certificate", h_.login, address.c_str(), line.c_str());
    w.Packet(QV_PACKET_SITE_ASKS_CERTIFICATE, 0, 0, nullptr, 0);
  }
  plat::Link& siteLink = tlsSite ? static_cast<plat::Link&>(*tlsSite) : plainSite;
  // A site that cannot be reached, or whose certificate fails, gets the service's page instead of
  // anything it sent.
  const bool opened = connected && (!overTls || tlsSite) && siteLink.SendAll(request.data(), request.size(), SiteWait());
  if (!opened) {
    tlsSite.reset();
    plat::Close(conn);
    // The client has its own page for a site that wants a certificate: it was told first.
    if (tlsOutcome.bAskedCertificate) return;
    std::string page;
    if (!tlsError.empty()) {
      Log(conn_, "login %d: %s refused for \"%s\": the site's TLS failed: %s", h_.login, address.c_str(), line.c_str(),
          tlsError.c_str());
      // Only a certificate that was judged and refused is the site's failed check.
      page = SitePage("502 Bad Gateway", tlsOutcome.bRefused ? "Сайт не прошёл проверку"_w1251.str() : "Сайт недоступен"_w1251.str(),
                      "Сервис сжатия не смог установить защищённое соединение с сайтом "_w1251, site,
                      ": " + HtmlEscape(tlsError, HtmlRefs::kEscaped) + ".");
    } else {
      Log(conn_, "login %d: %s unreachable for \"%s\"", h_.login, address.c_str(), line.c_str());
      page = SitePage("502 Bad Gateway", "Сайт недоступен"_w1251, "Сервису сжатия не удалось соединиться с сайтом "_w1251,
                      site, "."_w1251);
    }
    w.Content(page.data(), page.size());
    return;
  }
  const std::uint64_t siteBytes = Relay(siteLink, w, h_.jpegLevel, pictures);
  plat::ShutdownBoth(conn);
  tlsSite.reset();
  plat::Close(conn);
  if (until_.Expired())
    Log(conn_, "login %d: %s \"%s\": the exchange took its whole %u s and was ended", h_.login, address.c_str(),
        line.c_str(), cfg_.iExchangeTimeoutMs / 1000);
  // What the browser would have received directly, for the client's statistics.
  if (h_.reserved & QV_HEADER_TAKES_SITE_SIZE)
    w.Packet(QV_PACKET_SITESIZE, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(siteBytes, UINT32_MAX)),
             nullptr, 0);
  w.Charge(false);
  const double charged = static_cast<double>(w.Units()) / (100.0 * (1 << kCarryBits));
  if (w.unrecorded())
    Log(conn_, "login %d: charge of %llu bytes at %lld per MB NOT recorded: the account store failed; answer ended",
        h_.login, static_cast<unsigned long long>(w.unrecorded()), static_cast<long long>(cfg_.iPricePerMb));
  else if (w.spent())
    Log(conn_, "login %d: %s \"%s\": balance spent after %llu bytes (charged %.6f, balance %s); no-money packet sent, "
        "answer ended", h_.login, address.c_str(), line.c_str(), static_cast<unsigned long long>(w.sent()), charged,
        FormatBalance(w.Money()).c_str());
  else
    Log(conn_, "login %d: %s \"%s\": %llu bytes sent, charged %.6f, balance %s", h_.login, address.c_str(),
        line.c_str(), static_cast<unsigned long long>(w.sent()), charged, FormatBalance(w.Money()).c_str());
}

std::unique_ptr<tls::Stream> Session::SiteTls(plat::Socket s, const std::string& sHost, SiteTlsOutcome* out) {
  if (!ctx_.siteTls) {
    out->sError = "no TLS for sites";
    return nullptr;
  }
  std::unique_ptr<tls::Stream> stream = tls::Stream::Client(*ctx_.siteTls, s, sHost, &out->sError);
  if (!stream) return nullptr;
  const bool up = stream->Handshake(plat::Deadline::Sooner(plat::Deadline::In(cfg_.iSiteTimeoutMs), until_));
  out->bAskedCertificate = stream->PeerAskedCertificate();
  if (up) return stream;
  out->sError = stream->Error();
  out->bRefused = stream->CertificateRefused();
  return nullptr;
}

std::uint64_t Session::Relay(plat::Link& site, PacketWriter& w, int jpegLevel, PictureFormats pictures) {
  AnswerSettings settings;
  settings.iJpegLevel = jpegLevel;
  settings.formats = pictures;
  settings.iChunk = cfg_.iChunk;
  settings.iMaxImage = cfg_.iMaxImage;
  BudgetShare share(ctx_.memory);  // what the answer gathers, decodes and recompresses
  bool budgetLogged = false;
  settings.reserve = [&](std::size_t n, const char* what) {
    if (share.GrowTo(n)) return true;
    if (!budgetLogged)
      Log(conn_, "login %d: memory budget of %zu MB spent; %s relayed as it came", h_.login, ctx_.memory.limit() >> 20,
          what);
    budgetLogged = true;
    return false;
  };
  AnswerRelay relay(
      settings, [&](const char* data, std::size_t len) { return w.Content(data, len); },
      [&](const std::string& picture, std::uint64_t original) { return w.Image(picture, original, cfg_.iChunk); });
  std::unique_ptr<char[]> buf(new char[65536]);
  std::uint64_t received = 0;
  plat::Link* const siteLinks[] = {&site};
  while (!relay.Complete()) {
    // A site that pauses has its answer's held bytes go on meanwhile.
    if (const auto due = relay.ReleaseDue()) {
      if (plat::WaitReadable(siteLinks, 1, plat::Deadline::Sooner(plat::Deadline::At(*due), until_)) == 0) {
        if (!relay.Release()) break;
        continue;
      }
    }
    const int n = site.Recv(buf.get(), 65536, SiteWait());
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
    if (!relay.Feed(buf.get(), static_cast<std::size_t>(n))) break;
  }
  relay.Finish();
  return received;
}

}  // namespace

std::uint32_t ServiceClock() { return static_cast<std::uint32_t>(plat::UtcNow()); }

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<Account> AuthenticateHeader(plat::Link& client, std::uint32_t peerIpNet, const qvheader& h,
                                          const LinkAuth& auth, ServiceContext& ctx, std::uint64_t conn) {
  try {
    return Session(client, auth.bTls, peerIpNet, h, ctx, conn).Authenticate(auth.code);
  } catch (const std::bad_alloc&) {
    Log(conn, "out of memory; this request refused");
  }
  return std::nullopt;
}

void ServeExchange(plat::Link& client, std::uint32_t peerIpNet, const qvheader& h, bool bTlsLink,
                   const Account& account, plat::Deadline bodyBy, ServiceContext& ctx, std::uint64_t conn) {
  try {
    Session(client, bTlsLink, peerIpNet, h, ctx, conn).Serve(account, bodyBy);
  } catch (const std::bad_alloc&) {
    Log(conn, "out of memory; this exchange ended");
  }
}

}  // namespace qvs
