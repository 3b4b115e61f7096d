// The resources of QuorvelClient.exe as the system reads them: the tray pictures, menu 501 with its
// Russian captions, the version information and the manifest.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Win32Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = (fs::path(QV_TEST_BIN_DIR) / "QuorvelClient.exe").string();
    module_ = ::LoadLibraryExA(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << exe_;
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  std::string exe_;
  HMODULE module_ = nullptr;
};

// The tray pictures "#103" to "#110" and the program's own icon (1) hold every size the shell asks
// for, so that nothing is scaled up from 16 pixels in the Start menu, on shortcuts or at 125 to
// 200 % scaling.
TEST_F(Win32Resources, TheIconsHoldImagesOf16To256Pixels) {
  std::vector<std::string> names = {"#1"};
  for (int n = 103; n <= 110; ++n) names.push_back("#" + std::to_string(n));
  for (const std::string& name : names) {
    HRSRC group = ::FindResourceA(module_, name.c_str(), MAKEINTRESOURCEA(14) /* RT_GROUP_ICON */);
    ASSERT_NE(group, nullptr) << name;
    // The group directory: reserved, type, count, then one 14-byte entry per image (width and
    // height bytes first, 0 meaning 256).
    const auto* dir = static_cast<const unsigned char*>(::LockResource(::LoadResource(module_, group)));
    ASSERT_NE(dir, nullptr);
    const int count = dir[4] | (dir[5] << 8);
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
      const unsigned char* entry = dir + 6 + 14 * i;
      EXPECT_EQ(entry[0], entry[1]) << name << ": square";
      sizes.push_back(entry[0] == 0 ? 256 : entry[0]);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 256})) << name;
    for (const int size : {16, 24, 32, 48, 256}) {
      HICON icon = static_cast<HICON>(::LoadImageA(module_, name.c_str(), IMAGE_ICON, size, size, 0));
      EXPECT_NE(icon, nullptr) << name << " at " << size;
      ICONINFO info{};
      BITMAP bm{};
      if (icon && ::GetIconInfo(icon, &info)) {
        ::GetObjectA(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, size) << name;
        if (info.hbmColor) ::DeleteObject(info.hbmColor);
        if (info.hbmMask) ::DeleteObject(info.hbmMask);
      }
      if (icon) ::DestroyIcon(icon);
    }
  }
}

TEST_F(Win32Resources, Menu501HoldsTheTrayItemsWithTheirRussianCaptions) {
  HMENU bar = ::LoadMenuA(module_, MAKEINTRESOURCEA(501));
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(::GetMenuItemCount(bar), 1);
  wchar_t text[128] = {};
  ::GetMenuStringW(bar, 0, text, 128, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), L"PMENU");
  HMENU popup = ::GetSubMenu(bar, 0);
  ASSERT_NE(popup, nullptr);

  const struct {
    int id;  // 0: a separator
    const wchar_t* caption;
  } items[] = {
      {200, L"Блокировать Flash"},         {201, L"Блокировать ActiveX"},
      {202, L"Блокировать баннеры"},       {0, nullptr},
      {203, L"Низкое качество графики"},   {204, L"Среднее качество графики"},
      {205, L"Не сжимать графику"},        {0, nullptr},
      {206, L"Открыть окно с настройками"}, {207, L"Выход"},
  };
  ASSERT_EQ(::GetMenuItemCount(popup), static_cast<int>(std::size(items)));
  for (int pos = 0; pos < static_cast<int>(std::size(items)); ++pos) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
    ASSERT_TRUE(::GetMenuItemInfoW(popup, pos, TRUE, &info)) << pos;
    if (items[pos].id == 0) {
      EXPECT_TRUE(info.fType & MFT_SEPARATOR) << pos;
      continue;
    }
    EXPECT_EQ(info.wID, static_cast<UINT>(items[pos].id)) << pos;
    // No check marks of its own: the tray sets them from the options.
    EXPECT_FALSE(info.fState & MFS_CHECKED) << pos;
    ::GetMenuStringW(popup, pos, text, 128, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), items[pos].caption) << pos;
  }
  ::DestroyMenu(bar);
}

TEST_F(Win32Resources, VersionInformationNamesTheProgramInRussian) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(fs::path(exe_).wstring().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(fs::path(exe_).wstring().c_str(), 0, size, data.data()));
  auto value = [&](const wchar_t* name) {
    void* p = nullptr;
    UINT len = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\041904E3\\") + name;
    if (!::VerQueryValueW(data.data(), path.c_str(), &p, &len) || !p) return std::wstring();
    return std::wstring(static_cast<const wchar_t*>(p));
  };
  EXPECT_EQ(value(L"ProductName"), L"Quorvel Client");
  EXPECT_EQ(value(L"OriginalFilename"), L"QuorvelClient.exe");
  EXPECT_EQ(value(L"FileDescription"), L"Quorvel Client: прокси-сервер, экономящий трафик");
  EXPECT_EQ(value(L"FileVersion"), L"" QV_TEST_VERSION);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(Win32Resources, TheManifestAsksForNoAdministratorRights) {
  HRSRC res = ::FindResourceA(module_, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24) /* RT_MANIFEST */);
  ASSERT_NE(res, nullptr);
  const char* text = static_cast<const char*>(::LockResource(::LoadResource(module_, res)));
  const std::string manifest(text, ::SizeofResource(module_, res));
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
}

}  // namespace
