// The settings server: the serve loop that answers one connection at a time, the listening socket,
// the mapping from a request's URL to what is sent, the picture and the stop address. The page is
// rendered in settingspage.cpp and the form applied in settingsform.cpp.
#include "settings/settingsman.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/events.h"
#include "core/qvcKernel.h"
#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/qvSocket.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "http/message.h"
#include "platform/threads.h"
#include "settings/httpssaving.h"
#include "settings/settingsguard.h"

namespace {

constexpr int kRequestSize = 4096;  // the URL buffer; a longer URL is no settings address
constexpr int kRecvBlockSize = 16384;
// A request of the settings page is small, but the browser adds every cookie of localhost (shared by
// all its ports) to the header, and the lists of the form may be long.
constexpr std::size_t kMaxHeaderSize = 64 * 1024;
constexpr std::size_t kMaxBodySize = 1024 * 1024;
constexpr int kFileBlockSize = 4096;
constexpr std::uint32_t kPauseAfterConnectionMs = 300;
constexpr std::uint32_t kStopAnswerWaitMs = 1000;

const char kTemplateFile[] = "share/ClientHtmlGUI.htm";
const char kPictureFile[] = "share/elefant256.jpg";
const char kBinaryHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: \r\n\r\n";
const char kStopHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n";
constexpr auto kStopPage =
    "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
    "<body>Программа QuorvelClient завершена</body></html>"_w1251;
const char kConfirmHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n\r\n";
// The page that the stop address shows: ending the program takes a click on a form that carries
// the token, which no other site can read.
constexpr auto kConfirmPageStart =
    "<!DOCTYPE html><html lang=\"ru\"><head>"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Quorvel Client — завершение работы</title></head>"
    "<body style=\"font: 15px/1.45 system-ui, sans-serif; max-width: 560px; margin: 48px auto; padding: 0 16px\">"
    "<h1 style=\"font-size: 22px\">Завершить программу QuorvelClient?</h1>"
    "<p>Пока программа не запущена снова, браузеры, настроенные на неё, не смогут открывать страницы, "
    "а трафик не будет сжиматься.</p>"
    "<form method=\"post\" action=\"/stop\" accept-charset=\"windows-1251\">"
    "<input type=\"hidden\" name=\"idFormToken\" value=\""_w1251;
constexpr auto kConfirmPageEnd =
    "\"><button type=\"submit\" style=\"font: inherit; padding: 8px 18px\">Завершить программу</button> "
    "&nbsp; <a href=\"/\">Вернуться к настройкам</a></form></body></html>"_w1251;
const char kTooLargeHeader[] =
    "HTTP/1.0 413 Request Entity Too Large\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n";
constexpr auto kTooLargePage =
    "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
    "<body>Запрос слишком велик: страница настроек принимает заголовок до 64 КБ и форму до 1 МБ. "
    "Сократите списки и сохраните ещё раз.</body></html>"_w1251;

// 127.0.0.1 as the platform keeps an address: its bytes in network order.
std::uint32_t LoopbackAddress() {
  const unsigned char bytes[4] = {127, 0, 0, 1};
  std::uint32_t ip = 0;
  std::memcpy(&ip, bytes, sizeof ip);
  return ip;
}

// What follows the header's blank line.
std::string BodyOf(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

SettingsMan::SettingsMan(ClientContext& ctx, std::function<void()> requestShutdown)
    : m_ctx(ctx), m_requestShutdown(std::move(requestShutdown)) {
  dbgmsg("SettingsMan::SettingsMan()");
  dbgmsg("RET SettingsMan::SettingsMan()");
}

SettingsMan::~SettingsMan() {
  dbgmsg("SettingsMan::~SettingsMan()");
  DestroySocket();
  dbgmsg("RET SettingsMan::~SettingsMan()");
}

std::shared_ptr<qvSocket> SettingsMan::ListeningSocket() {
  std::lock_guard<std::mutex> lock(m_mtxSocket);
  return m_pSocket;
}

int SettingsMan::AssignPort(int iPort) {
  dbgmsg("int SettingsMan::AssignPort(int iPort)");
  if (iPort == m_iPort) {
    dbgmsg("SettingsMan::AssignPort ==> QVC_ERR_PORT_ALREADY_ASSIGNED");
    dbgmsg("RET int SettingsMan::AssignPort(int iPort)");
    return QVC_ERR_PORT_ALREADY_ASSIGNED;
  }
  const int rc = CreateSocket(iPort);
  dbgmsg("RET int SettingsMan::AssignPort(int iPort)");
  return rc;
}

int SettingsMan::CreateSocket(int iPort) {
  dbgmsg("int SettingsMan::CreateSocket(int iPort)");
  DestroySocket();
  auto sck = std::make_shared<qvSocket>();
  // The page serves this machine alone: nothing of the network ever reaches the port.
  const bool listening = sck->Listen(iPort, LoopbackAddress());
  {
    // Kept even when listening failed; the next DestroySocket releases it.
    std::lock_guard<std::mutex> lock(m_mtxSocket);
    m_pSocket = sck;
  }
  if (!listening) {
    dbgmsg("SettingsMan::CreateSocket ==> QVC_ERR_COULDNOT_LISTEN_PORT");
    dbgmsg("RET int SettingsMan::CreateSocket(int iPort)");
    return QVC_ERR_COULDNOT_LISTEN_PORT;
  }
  m_iPort = iPort;
  dbgmsg("RET int SettingsMan::CreateSocket(int iPort)");
  return 0;
}

int SettingsMan::DestroySocket() {
  dbgmsg("int SettingsMan::DestroySocket()");
  std::shared_ptr<qvSocket> sck;
  {
    std::lock_guard<std::mutex> lock(m_mtxSocket);
    sck.swap(m_pSocket);
  }
  if (!sck) {
    dbgmsg("SettingsMan::DestroySocket ==> QVC_ERR_INVALID_OPERATION");
    dbgmsg("RET int SettingsMan::DestroySocket()");
    return QVC_ERR_INVALID_OPERATION;
  }
  // Closing wakes a serve loop that waits in Accept on this socket; the object itself is freed
  // when that loop has let go of it too.
  sck->Close();
  sck.reset();
  dbgmsg("RET int SettingsMan::DestroySocket()");
  return 0;
}

int SettingsMan::Start(int iPort) {
  dbgmsg("int SettingsMan::Start(int iPort)");
  if (m_bEnabled.exchange(true)) {
    dbgmsg("RET int SettingsMan::Start(int iPort)");
    return QVC_ERR_ALREADY_STARTED;
  }
  const int rc = CreateSocket(iPort);
  if (rc != 0) return rc;
  while (m_bEnabled) {
    dbgmsg("SetMan: listening");
    auto connection = std::make_unique<qvSocket>();
    bool accepted = false;
    while (std::shared_ptr<qvSocket> listening = ListeningSocket()) {
      if (listening->Accept(*connection)) {
        accepted = true;
        break;
      }
    }
    dbgmsg(accepted ? "SetMan: socket has accepted" : "SetMan: socket has not accepted");
    // Woken by Stop: the program is shutting down and its process ends at once. The menu refresh
    // would save the options file while the process tears down its globals, so nothing more runs.
    if (!m_bEnabled) break;
    bool bPause = true;
    if (accepted) ServeConnection(*connection, bPause);
    if (bPause && m_bEnabled) m_ctx.events->OptionsChanged();
    connection.reset();
    if (bPause && m_bEnabled) plat::SleepMs(kPauseAfterConnectionMs);
  }
  dbgmsg("RET int SettingsMan::Start(int iPort)");
  return rc;
}

void SettingsMan::ServeConnection(qvSocket& connection, bool& bPause) {
  // Who is asking is known before anything is read: a peer that is refused cannot hold the server.
  dbgmsg("SetMan: from address:");
  char address[4096] = {};
  ip_int2str(static_cast<std::uint32_t>(connection.ip()), address);
  dbgmsg(address);
  if (!IsHostValid(address)) {
    dbgmsg("connection from remote address: decline");
    return;
  }
  dbgmsg("connection from the local address: accept");
  std::string request;
  switch (ReadRequest(connection, &request)) {
    case RequestRead::kComplete:
      break;
    case RequestRead::kClosed:
      return;
    case RequestRead::kTimedOut:
      dbgmsg("SetMan: the request did not arrive in time: closed");
      return;
    case RequestRead::kTooLarge:
      dbgmsg("SetMan: the request is too large: refused");
      connection.Send(std::string(kTooLargeHeader) + kTooLargePage.str());
      return;
  }
  dbgmsg(HideRequestSecrets(request));
  dbgmsg("SetMan: got the new request");
  if (!IsHostHeaderLocal(request, m_iPort)) {
    dbgmsg("SetMan: the Host header names another machine: decline");
    return;
  }
  if (request.compare(0, 4, "POST") == 0) {
    std::string target;
    if (GetFileNameFromRequest(request, target) == 0 && target == "stop")
      ServeStopRequest(request, true, connection);
    else
      ServeFormSubmission(request, connection);
    return;
  }
  dbgmsg("GET request");
  bPause = ServePageRequest(request, connection);
}

SettingsMan::RequestRead SettingsMan::ReadRequest(qvSocket& connection, std::string* request) {
  const std::uint32_t timeoutMs = m_iRequestTimeoutMs;
  // The whole request has one deadline; the answer may not be held up for ever by a peer that
  // stops reading either.
  const plat::Deadline whole = plat::Deadline::In(timeoutMs);
  connection.SetSendLimit(plat::Deadline::EachWait(timeoutMs));
  std::size_t headerSize = 0;  // 0 until the blank line has come
  std::size_t wanted = 0;      // the whole request's size, once the header tells it
  request->clear();
  while (headerSize == 0 || request->size() < wanted) {
    if (whole.Expired()) return RequestRead::kTimedOut;
    connection.SetRecvLimit(whole);
    std::string piece;
    if (!connection.Recv(piece, kRecvBlockSize)) {
      if (whole.Expired()) return RequestRead::kTimedOut;
      // A peer that ends its side after the header has sent all the body there is.
      if (headerSize != 0) break;
      return RequestRead::kClosed;
    }
    *request += piece;
    if (headerSize == 0) {
      const std::size_t end = request->find("\r\n\r\n");
      if (end == std::string::npos) {
        if (request->size() > kMaxHeaderSize) return RequestRead::kTooLarge;
        continue;
      }
      headerSize = end + 4;
      if (headerSize > kMaxHeaderSize) return RequestRead::kTooLarge;
      // Only a form has a body; without a Content-Length it is what came with the header.
      const HttpContentLength announced = ContentLengthOf(*request);
      const long long length =
          request->compare(0, 4, "POST") == 0 && announced.bPresent && announced.bValid ? announced.iLength : 0;
      if (length > static_cast<long long>(kMaxBodySize)) return RequestRead::kTooLarge;
      wanted = headerSize + static_cast<std::size_t>(length < 0 ? 0 : length);
    }
  }
  // Nothing beyond the body counts.
  if (wanted > headerSize && request->size() > wanted) request->resize(wanted);
  connection.SetRecvLimit(plat::Deadline::EachWait(timeoutMs));
  return RequestRead::kComplete;
}

void SettingsMan::ServeFormSubmission(const std::string& request, qvSocket& connection) {
  dbgmsg("POST request");
  std::string body = BodyOf(request);
  dbgmsg("SetMan: POST params:");
  dbgmsg(HideFormSecrets(body));
  m_formOutcome = FormOutcome{};
  // Another site's page can post to this address but cannot read the page, so it knows no token;
  // a program that read the page (through a tunnel, say) names no page of this origin.
  if (!IsOriginAllowed(request, m_iPort)) {
    dbgmsg("SetMan: form not sent by the settings page: refused");
    m_formOutcome.bAnswered = true;
  } else if (!HasFormToken(body)) {
    dbgmsg("SetMan: form without the token of this page: refused");
    m_formOutcome.bAnswered = true;
  } else {
    ProcessPostRequest(body, connection);
  }
  std::string page = kTemplateFile;
  SendSettingsPage(page, connection);
}

void SettingsMan::ServeStopRequest(const std::string& request, bool bPosted, qvSocket& connection) {
  const std::string body = BodyOf(request);
  if (bPosted && !IsOriginAllowed(request, m_iPort)) {
    // A link, script or form of another site, or a program that names no page: the program runs on.
    dbgmsg("SetMan: stop request from another site: refused");
    return;
  }
  if (!bPosted || !HasFormToken(body)) {
    dbgmsg(bPosted ? "SetMan: stop request without the token of this page: asking again"
                   : "SetMan: stop request: asking for confirmation");
    connection.Send(std::string(kConfirmHeader) + kConfirmPageStart.str() + HtmlEscape(FormToken(), HtmlRefs::kKeptBeyondCp1251) +
                    kConfirmPageEnd.str());
    return;
  }
  connection.Send(std::string(kStopHeader) + kStopPage.str());
  plat::SleepMs(kStopAnswerWaitMs);
  connection.Close();
  Stop();
  if (m_requestShutdown) m_requestShutdown();
}

bool SettingsMan::ServePageRequest(std::string& request, qvSocket& connection) {
  std::string target;
  if (GetFileNameFromRequest(request, target) != 0) return false;
  dbgmsg("buf=" + target);
  if (target == "stop") {
    ServeStopRequest(request, false, connection);
    return true;
  }
  if (target == kAuthorityCertTarget || target == kAuthorityRefusedTarget) {
    SendAuthorityTarget(target, connection);
    return true;
  }
  dbgmsg("accessing the file:");
  dbgmsg(target);
  if (IsFileBinary(target)) {
    dprintf("sending file %s in binary mode", target.c_str());
    SendBinaryFile(target, connection);
  } else {
    dprintf("sending file %s in html mode", target.c_str());
    m_formOutcome = FormOutcome{};
    SendSettingsPage(target, connection);
  }
  return true;
}

int SettingsMan::GetFileNameFromRequest(std::string& request, std::string& fileName) {
  dbgmsg("int SettingsMan::GetFileNameFromRequest(string &request, string &fileName)");
  char url[kRequestSize] = {};
  if (!getUrlFromRequest(url, sizeof url, request.c_str())) {
    dbgmsg("SettingsMan::GetFileNameFromRequest ==> QVC_ERR_COULDNOT_EXTRACT_URL");
    dbgmsg("data:");
    dbgmsg(HideRequestSecrets(request));
    dbgmsg("RET int SettingsMan::GetFileNameFromRequest(string &request, string &fileName)");
    return QVC_ERR_COULDNOT_EXTRACT_URL;
  }
  const std::string sUrl = url;
  dbgmsg("SetMan: URL requested:");
  dbgmsg(sUrl);
  if (Contains(sUrl, "elefant256.jpg"))
    fileName = kPictureFile;
  else if (const char* authorityTarget = AuthorityTargetOf(sUrl))
    fileName = authorityTarget;
  else if (Contains(sUrl, "stop"))
    fileName = "stop";
  else
    fileName = kTemplateFile;
  dbgmsg("RET int SettingsMan::GetFileNameFromRequest(string &request, string &fileName)");
  return 0;
}

bool SettingsMan::IsFileBinary(std::string& fileName) {
  dbgmsg("bool SettingsMan::IsFileBinary(string &fileName)");
  const bool binary = !Contains(fileName, ".htm");
  dbgmsg("RET bool SettingsMan::IsFileBinary(string &fileName)");
  return binary;
}

bool SettingsMan::IsHostValid(std::string host) {
  dbgmsg("bool SettingsMan::IsHostValid(string host)");
  const bool valid = Contains(host, "127.0.0.1") || Contains(host, "localhost");
  dbgmsg("RET bool SettingsMan::IsHostValid(string host)");
  return valid;
}

int SettingsMan::SendBinaryFile(std::string fileName, qvSocket& Socket) {
  dbgmsg("int SettingsMan::SendBinaryFile(string fileName, qvSocket &Socket)");
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) {
    dbgmsg("RET int SettingsMan::SendBinaryFile(string fileName, qvSocket &Socket)");
    return QVC_ERR_COULDNOT_OPEN_FILE;
  }
  Socket.Send(kBinaryHeader);
  char block[kFileBlockSize];
  while (true) {
    const std::size_t n = std::fread(block, 1, sizeof block, f);
    Socket.Send(std::string(block, n));
    // A read error (a folder in the file's place) ends the answer like the end of the file.
    if (n < sizeof block && (std::feof(f) || std::ferror(f))) break;
  }
  std::fclose(f);
  dbgmsg("RET int SettingsMan::SendBinaryFile(string fileName, qvSocket &Socket)");
  return 0;
}

int SettingsMan::Stop() {
  dbgmsg("int SettingsMan::Stop()");
  if (!m_bEnabled.exchange(false)) return QVC_ERR_INVALID_OPERATION;
  dbgmsg("RET int SettingsMan::Stop()");
  return DestroySocket();
}

bool SettingsMan::Enabled() {
  dbgmsg("bool SettingsMan::Enabled()");
  const bool enabled = m_bEnabled;
  dbgmsg("RET bool SettingsMan::Enabled()");
  return enabled;
}
