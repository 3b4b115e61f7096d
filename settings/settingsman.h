// The settings web server: the settings page, its form, one picture and the stop address, served to
// the local machine one connection at a time on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class qvSocket;
struct ClientContext;

enum {
  QVC_ERR_PORT_ALREADY_ASSIGNED = 1,
  QVC_ERR_COULDNOT_LISTEN_PORT = 2,
  QVC_ERR_INVALID_OPERATION = 3,
  QVC_ERR_COULDNOT_EXTRACT_URL = 4,
  QVC_ERR_ALREADY_STARTED = 5,
  QVC_ERR_COULDNOT_OPEN_FILE = 6,
};

class SettingsMan {
 public:
  // Serves the settings of ctx; the stop address calls requestShutdown (the program's shutdown,
  // which ends the process).
  SettingsMan(ClientContext& ctx, std::function<void()> requestShutdown);
  ~SettingsMan();
  SettingsMan(const SettingsMan&) = delete;
  SettingsMan& operator=(const SettingsMan&) = delete;

  int AssignPort(int iPort);
  int CreateSocket(int iPort);
  int DestroySocket();
  // Listens on iPort and serves until Stop; returns at once when listening fails.
  int Start(int iPort);
  // May run on any thread: wakes a serve loop that waits for a connection.
  int Stop();
  bool Enabled();
  // How long a connection may take to send its whole request (10 s); tests make it shorter.
  void SetRequestTimeoutMs(std::uint32_t ms) { m_iRequestTimeoutMs = ms; }

  int GetFileNameFromRequest(std::string& request, std::string& fileName);
  bool IsFileBinary(std::string& fileName);
  bool IsHostValid(std::string host);
  int SendBinaryFile(std::string fileName, qvSocket& Socket);
  // The page, with what the last form did when it answers one.
  int SendSettingsPage(std::string& fileName, qvSocket& Socket);
  // Applies a form body as the browser sent it (still encoded): each value decoded, checked and
  // stored, a refused one kept for the page that answers.
  int ProcessPostRequest(std::string& settings, qvSocket& Socket);

 private:
  // The listening socket, or none. The serve loop holds its own reference while it waits in
  // Accept, so a Stop on another thread closes the socket (which wakes the wait) but never frees
  // the object under the loop.
  std::shared_ptr<qvSocket> ListeningSocket();
  void ServeConnection(qvSocket& connection, bool& bPause);
  enum class RequestRead { kComplete, kClosed, kTimedOut, kTooLarge };
  // Reads the header up to its blank line and a POST's body up to its Content-Length, within the
  // request time-out, whatever the sizes of the pieces it arrives in.
  RequestRead ReadRequest(qvSocket& connection, std::string* request);
  void ServeFormSubmission(const std::string& request, qvSocket& connection);
  // False when the page request was unreadable: then neither the menu refresh nor the pause follow.
  bool ServePageRequest(std::string& request, qvSocket& connection);
  // The stop address: asked for, it shows a page whose button posts the form token back; posted from
  // the settings page's own origin with the token, it ends the program.
  void ServeStopRequest(const std::string& request, bool bPosted, qvSocket& connection);

  // What the last form submission did, shown by the page that answers it and then forgotten.
  struct FormOutcome {
    bool bAnswered = false;              // a page is the answer to a form
    bool bTaken = false;                 // the form was applied (its origin and token were right)
    std::vector<std::string> vsRefused;  // windows-1251 texts, one for each refused value
  };
  ClientContext& m_ctx;
  std::function<void()> m_requestShutdown;
  FormOutcome m_formOutcome;
  std::atomic<std::uint32_t> m_iRequestTimeoutMs{10000};
  std::atomic<bool> m_bEnabled{false};
  std::atomic<int> m_iPort{0};
  std::shared_ptr<qvSocket> m_pSocket;
  std::mutex m_mtxSocket;  // guards m_pSocket only; never held while waiting on the network
};
