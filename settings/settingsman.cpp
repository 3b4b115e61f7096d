#include "settings/settingsman.h"

// placeholder: built by the settings work (the server, the page and the form).
SettingsMan::SettingsMan() = default;
SettingsMan::~SettingsMan() = default;
int SettingsMan::AssignPort(int) { return 0; }
int SettingsMan::CreateSocket(int) { return 0; }
int SettingsMan::DestroySocket() { return 0; }
int SettingsMan::Start(int) { return 0; }
int SettingsMan::Stop() { return 0; }
bool SettingsMan::Enabled() { return m_bEnabled; }
int SettingsMan::GetFileNameFromRequest(std::string&, std::string&) { return 0; }
bool SettingsMan::IsFileBinary(std::string&) { return false; }
bool SettingsMan::IsHostValid(std::string) { return false; }
int SettingsMan::SendBinaryFile(std::string, qvSocket&) { return 0; }
int SettingsMan::SendSettingsPage(std::string&, qvSocket&) { return 0; }
int SettingsMan::ProcessPostRequest(std::string&, qvSocket&) { return 0; }
