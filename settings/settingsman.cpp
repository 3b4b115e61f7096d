// The settings server: the serve loop that answers one connection at a time, the listening socket,
// the mapping from a request's URL to what is sent, the picture and the stop address. The page is
// rendered in settingspage.cpp and the form applied in settingsform.cpp.
#include "settings/settingsman.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/qvcKernel.h"
#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/qvSocket.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "platform/platform.h"
#include "settings/settingsguard.h"
#include "tray/qvcWinSysTray.h"

namespace {

constexpr int kRequestSize = 4096;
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

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

SettingsMan::SettingsMan() {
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
  const bool listening = sck->Listen(iPort);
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
    if (bPause && m_bEnabled) WinSysTray::UpdateMenu();
    connection.reset();
    if (bPause && m_bEnabled) plat::SleepMs(kPauseAfterConnectionMs);
  }
  dbgmsg("RET int SettingsMan::Start(int iPort)");
  return rc;
}

void SettingsMan::ServeConnection(qvSocket& connection, bool& bPause) {
  std::string request;
  if (!connection.Recv(request, kRequestSize)) return;
  dbgmsg(HideRequestSecrets(request));
  dbgmsg("SetMan: got the new request");
  dbgmsg("SetMan: from address:");
  char address[4096] = {};
  ip_int2str(static_cast<std::uint32_t>(connection.ip()), address);
  dbgmsg(address);
  if (!IsHostValid(address)) {
    dbgmsg("connection from remote address: decline");
    return;
  }
  dbgmsg("connection from the local address: accept");
  if (!IsHostHeaderLocal(request, m_iPort)) {
    dbgmsg("SetMan: the Host header names another machine: decline");
    return;
  }
  if (request.compare(0, 4, "POST") == 0) {
    ServeFormSubmission(request, connection);
    return;
  }
  dbgmsg("GET request");
  bPause = ServePageRequest(request, connection);
}

void SettingsMan::ServeFormSubmission(const std::string& request, qvSocket& connection) {
  dbgmsg("POST request");
  std::string lengthText = "4096";
  {
    char value[kRequestSize] = {};
    if (getParameterFromHttpHeader("Content-Length", value, sizeof value, request.c_str())) lengthText = value;
  }
  const int bodyLength = std::max(0, DblToInt(StrToDbl(lengthText)));
  std::string body;
  const std::size_t start = request.find("idJpgLvl");
  if (start != std::string::npos)
    body = request.substr(start, static_cast<std::size_t>(bodyLength));
  else
    connection.Recv(body, bodyLength);
  UndecorateHttpString(&body);
  body = StrReplace(body, "\r", "+");
  body = StrReplace(body, "\n", "+");
  dbgmsg("SetMan: POST params:");
  dbgmsg(HideFormSecrets(body));
  // Another site's page can post to this address but cannot read the page, so it knows no token.
  if (!IsOriginAllowed(request, m_iPort))
    dbgmsg("SetMan: form sent by another site: refused");
  else if (!HasFormToken(body))
    dbgmsg("SetMan: form without the token of this page: refused");
  else
    ProcessPostRequest(body, connection);
  std::string page = kTemplateFile;
  SendSettingsPage(page, connection);
}

bool SettingsMan::ServePageRequest(std::string& request, qvSocket& connection) {
  std::string target;
  if (GetFileNameFromRequest(request, target) != 0) return false;
  dbgmsg("buf=" + target);
  if (target == "stop") {
    // A link or script on another site must not end the program; the typed address still does.
    if (IsCrossSiteRequest(request, m_iPort)) {
      dbgmsg("SetMan: stop request from another site: refused");
      return true;
    }
    connection.Send(std::string(kStopHeader) + kStopPage.str());
    plat::SleepMs(kStopAnswerWaitMs);
    connection.Close();
    Stop();
    ProgramDeinit();
    EndProcess(0);
  }
  dbgmsg("accessing the file:");
  dbgmsg(target);
  if (IsFileBinary(target)) {
    dprintf("sending file %s in binary mode", target.c_str());
    SendBinaryFile(target, connection);
  } else {
    dprintf("sending file %s in html mode", target.c_str());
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
