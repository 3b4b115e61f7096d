// The client program on Windows, run as the user runs it, where its behaviour goes through the
// desktop: the start-up box of a client whose port is taken.
#include "platform/files.h"
#include "platform/net.h"
#include "platform/testing.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/win32/tests/dialogs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path Program(const char* name) {
  return fs::path(QV_TEST_BIN_DIR) / (std::string(name) + plat::kExeSuffix);
}


std::wstring TextOf(HWND w, int item = -1) {
  wchar_t buf[512] = {};
  if (item < 0)
    ::GetWindowTextW(w, buf, 512);
  else
    ::GetDlgItemTextW(w, item, buf, 512);
  return buf;
}

// A second instance, or any program on the client's port: the client logs the failure, shows the
// box, and only after the user closed it ends with status 1, a failure.
TEST(Win32Client, APortInUseShowsTheBoxAndEndsWithAFailureOnceItIsClosed) {
  const plat::Socket taken = plat::TcpSocket();
  ASSERT_TRUE(plat::Bind(taken, 0, 0));
  ASSERT_TRUE(plat::Listen(taken, 1));
  std::uint16_t port = 0;
  ASSERT_TRUE(plat::LocalPort(taken, &port));

  qvtest::TempDir dir;
  fs::copy_file(Program("QuorvelClient"), dir.path() / Program("QuorvelClient").filename());
  fs::copy_file(Program("qvlogger"), dir.path() / Program("qvlogger").filename());
  qvtest::WriteFile(dir.path() / "QuorvelClient.ini",
                    "Port:" + std::to_string(port) + "\r\nSettingsPort:" + std::to_string(port) + "\r\n");
  plat::Process* client =
      plat::StartProcess((dir.path() / Program("QuorvelClient").filename()).string(), {}, dir.str());
  ASSERT_NE(client, nullptr);

  HWND box = qvtest::VisibleDialogOf(static_cast<DWORD>(plat::ProcessId(client)), 30s);
  ASSERT_NE(box, nullptr) << "the client showed no box";
  EXPECT_EQ(TextOf(box), L"QuorvelClient");
  EXPECT_EQ(TextOf(box, 0xFFFF), L"Ошибка, не удалось открыть порт. Программа завершает работу");
  int status = -2;
  EXPECT_FALSE(plat::WaitProcess(client, 500, &status)) << "the client ended before the box was closed";

  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(plat::WaitProcess(client, 20000, &status)) << "the client did not end after the box";
  EXPECT_EQ(status, 1);
  plat::ReleaseProcess(client);
  plat::Close(taken);

  const std::string log = qvtest::ReadFile(dir.path() / "qvlogger.log");
  const auto bindFailed = log.find(" : Error: bind failed\n");
  const auto initFailed = log.find(" : init failed. exit\n");
  const auto mainEnd = log.find(" : RET int main()\n");
  ASSERT_NE(bindFailed, std::string::npos) << log;
  ASSERT_NE(initFailed, std::string::npos) << log;
  ASSERT_NE(mainEnd, std::string::npos) << log;
  EXPECT_LT(bindFailed, initFailed);
  EXPECT_LT(initFailed, mainEnd);
}

}  // namespace
