// The real client program with no compression service to reach: its watchdog marks the service
// offline twice every 5 s and the settings server saves after every connection, but an options file
// that nothing changed is never written again; a changed setting is written once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/client_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t Count(const std::string& log, const std::string& message) {
  std::size_t n = 0;
  for (std::size_t at = log.find(" : " + message + "\n"); at != std::string::npos;
       at = log.find(" : " + message + "\n", at + 1))
    ++n;
  return n;
}

TEST(OptionsFileWhileOffline, IsNotWrittenWhileNothingChanges) {
  qvtest::ClientProcess client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("SetMan: listening", 20s)) << client.Log();
  const std::string settings = "127.0.0.1:" + std::to_string(client.settingsPort());
  const std::string get = "GET / HTTP/1.1\r\nHost: " + settings + "\r\n\r\n";
  // The start-up save is behind us: from here on an older time on the file shows any rewrite.
  std::this_thread::sleep_for(500ms);
  const auto setBack = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(client.OptionsFile(), setBack);
  const auto old = std::filesystem::last_write_time(client.OptionsFile());  // as the file system keeps it
  const std::string text = qvtest::ReadFile(client.OptionsFile());
  const std::size_t offlineBefore = Count(client.Log(), "void SetStateIsOffLine(void)");
  // Eleven seconds offline: three rounds of the watchdog and a settings page every second.
  std::string page;
  for (int second = 0; second < 11; ++second) {
    page = qvtest::Exchange(client.settingsPort(), get);
    EXPECT_FALSE(page.empty());
    std::this_thread::sleep_for(1s);
  }
  const std::string log = client.Log();
  EXPECT_GE(Count(log, "void SetStateIsOffLine(void)") - offlineBefore, 4u) << "the watchdog did not run";
  EXPECT_GE(Count(log, "bool SaveProgramOptions()"), 15u);
  EXPECT_EQ(fs::last_write_time(client.OptionsFile()), old) << "written though nothing changed";
  EXPECT_EQ(qvtest::ReadFile(client.OptionsFile()), text);

  // The page's own form, with its token, changes one setting: written.
  const std::size_t at = page.find("name=\"idFormToken\" value=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string token = page.substr(at + 26, 32);
  const std::string body = "idJpgLvl=1&idFormToken=" + token;
  qvtest::Exchange(client.settingsPort(), "POST / HTTP/1.1\r\nHost: " + settings + "\r\nOrigin: http://" + settings +
                                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(fs::last_write_time(client.OptionsFile()), old);
  EXPECT_NE(qvtest::ReadFile(client.OptionsFile()).find("\r\nJpgLvl:1\r\n"), std::string::npos);
  int status = -1;
  EXPECT_TRUE(client.Stop(10s, &status));
}

}  // namespace
