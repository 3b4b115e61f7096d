// The settings web server: the settings page, its form, one picture and the stop address, served to
// the local machine one connection at a time on a thread of its own.
#pragma once

#include <atomic>
#include <string>

class qvSocket;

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
  SettingsMan();
  ~SettingsMan();
  SettingsMan(const SettingsMan&) = delete;
  SettingsMan& operator=(const SettingsMan&) = delete;

  int AssignPort(int iPort);
  int CreateSocket(int iPort);
  int DestroySocket();
  // Serves until Stop.
  int Start(int iPort);
  int Stop();
  bool Enabled();

  int GetFileNameFromRequest(std::string& request, std::string& fileName);
  bool IsFileBinary(std::string& fileName);
  bool IsHostValid(std::string host);
  int SendBinaryFile(std::string fileName, qvSocket& Socket);
  int SendSettingsPage(std::string& fileName, qvSocket& Socket);
  int ProcessPostRequest(std::string& settings, qvSocket& Socket);

 private:
  std::atomic<bool> m_bEnabled{false};
  int m_iPort = 0;
  qvSocket* m_pSocket = nullptr;
};
