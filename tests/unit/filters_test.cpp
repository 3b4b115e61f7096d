// The content filters, the access rules for other machines, the JPEG level and the route table
// snapshot, each as the table of cases the user's options produce.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/access.h"
#include "core/filters.h"
#include "core/intake.h"
#include "core/qvcKernel.h"
#include "core/route.h"
#include "http/qvHttp.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/support/log_capture.h"

namespace {

using qvtest::ContainsInOrder;
using qvtest::LogCapture;
using Lines = std::vector<std::string>;

std::uint32_t Ip(int a, int b, int c, int d) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  std::uint32_t ip;
  std::memcpy(&ip, bytes, 4);
  return ip;
}


std::string Get(const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: s\r\n\r\n"; }

class Filters : public ::testing::Test {
 protected:
  ClientContext ctx;
};

TEST_F(Filters, BannersAreBlockedOnlyWhileBannerBlockingIsOn) {
  const struct {
    std::vector<std::string> urls;
    bool blockBanners;
    std::string request;
    bool banner;
  } cases[] = {
      {{"ads"}, true, Get("http://site/ads/top.gif"), true},
      {{"ads"}, false, Get("http://site/ads/top.gif"), false},
      {{"http://site"}, true, Get("http://site/ads/top.gif"), false},  // a match at the first byte does not count
      {{"none", "top"}, true, Get("http://site/ads/top.gif"), true},
      {{"top", "ads"}, false, Get("http://site/ads/top.gif"), false},
      {{}, true, Get("http://site/ads/top.gif"), false},
      {{""}, true, Get("http://site/x"), false},
      {{"ads"}, true, "GET /ads/\r\n\r\n", true},  // no URL: treated as a banner
      {{}, false, "GET\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    ctx.ProgramOptions.vsBlockingUrls = c.urls;
    ctx.ProgramOptions.bBlockBanners = c.blockBanners;
    EXPECT_EQ(isBanner(ctx, c.request.c_str()), c.banner) << c.request;
  }
}

TEST_F(Filters, ActiveXAndFlashFollowTheirOptions) {
  const struct {
    bool activeX, flash;
    const char* url;
    bool blocked;
  } cases[] = {
      {true, false, "/c.ocx", true},  {false, false, "/c.ocx", false}, {true, true, "/c.OCX", false},
      {false, true, "/m.swf", true},  {false, false, "/m.swf", false}, {true, false, "/m.swf", false},
      {true, true, "/m.swf?v=1", true}, {true, true, "/page.html", false},
      {false, false, "?x", true},     // no extension: blocked
  };
  for (const auto& c : cases) {
    ctx.ProgramOptions.bBlockActiveX = c.activeX;
    ctx.ProgramOptions.bBlockFlash = c.flash;
    EXPECT_EQ(isBlockFileExtension(ctx, Get(c.url).c_str()), c.blocked) << c.url;
  }
  ctx.ProgramOptions.bBlockFlash = true;
  LogCapture log;
  isBlockFileExtension(ctx, Get("/m.swf").c_str());
  isBlockFileExtension(ctx, Get("?x").c_str());
  EXPECT_TRUE(ContainsInOrder(log.Messages(), {"bool isBlockFileExtension(char* request)", "blockFlash=true ext=swf",
                                               "RET bool isBlockFileExtension(char* request)",
                                               "is not http request. request blocked",
                                               "RET bool isBlockFileExtension(char* request)"}));
}

TEST_F(Filters, LocalAddressesAreFreeOfCharge) {
  ctx.sRouteTable = "Destination Gateway\n110.0.0.15 0.0.0.0\n10.0.0.5 10.0.0.9\n";
  const struct {
    std::uint32_t ip;
    bool free;
  } cases[] = {
      {Ip(192, 168, 1, 20), true}, {Ip(192, 168, 0, 1), true}, {Ip(10, 0, 0, 5), true},
      {Ip(10, 0, 0, 1), true},     // found inside 110.0.0.15 too: a plain text search
      {Ip(8, 8, 8, 8), false},     {Ip(192, 169, 1, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFreeOfChargeIP(ctx, c.ip), c.free) << IpIntToStr(c.ip);
  ctx.sRouteTable = "10.0.0.7 at the very start";
  EXPECT_FALSE(isFreeOfChargeIP(ctx, Ip(10, 0, 0, 7)));

  ctx.sRouteTable = "x 10.0.0.5";
  LogCapture log;
  isFreeOfChargeIP(ctx, Ip(10, 0, 0, 5));
  isFreeOfChargeIP(ctx, Ip(192, 168, 1, 20));
  EXPECT_EQ(log.Messages(), (Lines{"bool isFreeOfChargeIP(unsigned int ip)",  // no return line on a table hit
                                   "bool isFreeOfChargeIP(unsigned int ip)", "local cite ip free of charge",
                                   "RET bool isFreeOfChargeIP(unsigned int ip)"}));
}

TEST_F(Filters, ArchivesMusicAndVideoCannotBeCompressed) {
  for (const char* ext : {"rar", "zip", "mp3", "avi", "mpg"}) EXPECT_TRUE(isFileCantCompress(ext)) << ext;
  for (const char* ext : {"ZIP", "jpg", "", "zi", "zipx"}) EXPECT_FALSE(isFileCantCompress(ext)) << ext;
}

TEST_F(Filters, ForbiddenKeywordsAreFoundAnywhereBeforeTheFirstZeroByte) {
  const struct {
    std::vector<std::string> keywords;
    std::string content;
    bool bad;
  } cases[] = {
      {{"casino"}, "casino royale", true},   {{"casino"}, "the royale casino", true},
      {{"Casino"}, "casino royale", false},  {{}, "casino royale", false},
      {{"poker", "royale"}, "casino royale", true},
      {{"casino"}, std::string("page\0casino", 11), false},
  };
  for (const auto& c : cases) {
    ctx.ProgramOptions.vsBlockingContent = c.keywords;
    EXPECT_EQ(BadKeywordsInContent(ctx, c.content.c_str()), c.bad) << c.content;
  }
  ctx.ProgramOptions.vsBlockingContent = {"poker", "casino"};
  LogCapture log;
  BadKeywordsInContent(ctx, "casino");
  EXPECT_TRUE(ContainsInOrder(log.Messages(), {"bool BadKeywordsInContent(char* content)", "found badkeyword=",
                                               "casino", "RET bool BadKeywordsInContent(char* content)"}));
}

TEST_F(Filters, OtherMachinesNeedAMatchingAllowHostsEntry) {
  const struct {
    std::vector<std::string> allow;
    std::uint32_t peer;
    bool admitted;
  } cases[] = {
      {{}, Ip(127, 0, 0, 1), true},
      {{}, Ip(127, 0, 0, 2), false},                    // only 127.0.0.1 is local
      {{}, Ip(192, 168, 0, 5), false},
      {{"192.168.0.5"}, Ip(192, 168, 0, 5), true},
      {{"192.168.0.5"}, Ip(192, 168, 0, 50), false},
      {{"192.168.0.*"}, Ip(192, 168, 0, 77), true},
      {{"192.168.0.1*"}, Ip(192, 168, 0, 1), true},
      {{"192.168.0.1*"}, Ip(192, 168, 0, 15), true},
      {{"192.168.0.1*"}, Ip(192, 168, 0, 150), true},
      {{"192.168.0.1*"}, Ip(192, 168, 0, 2), false},
      {{"10.*.*.1"}, Ip(10, 9, 9, 9), true},
      {{"*"}, Ip(8, 8, 8, 8), true},
      {{"mypc"}, Ip(192, 168, 0, 5), false},
      {{" 192.168.0.5"}, Ip(192, 168, 0, 5), false},
      {{"10.0.0.1", "192.168.0.5"}, Ip(192, 168, 0, 5), true},
  };
  for (const auto& c : cases) {
    ctx.ProgramOptions.vsAllowHosts = c.allow;
    EXPECT_EQ(checkAccessRules(ctx, c.peer), c.admitted) << IpIntToStr(c.peer);
  }
  ctx.ProgramOptions.vsAllowHosts = {"192.168.0.*", "192.168.0.5"};
  LogCapture log;
  checkAccessRules(ctx, Ip(192, 168, 0, 5));
  checkAccessRules(ctx, Ip(10, 1, 1, 1));
  checkAccessRules(ctx, Ip(127, 0, 0, 1));
  EXPECT_TRUE(ContainsInOrder(
      log.Messages(),
      {"bool CheckAccessRules(sockaddr_in addr)", "remote IP:", "192", "168", "0", "5", "sIp=192.168.0.5",
       "ivsIter->substr(0, iEndPos)=192.168.0.", "RET bool CheckAccessRules(sockaddr_in addr)",
       "sIp=10.1.1.1", "ivsIter->substr(0, iEndPos)=192.168.0.", "*ivsIter=192.168.0.5",
       "RET bool CheckAccessRules(sockaddr_in addr)", "remote IP:", "127", "0", "0", "1",
       "accept local connection", "RET bool CheckAccessRules(sockaddr_in addr)"}));
}

TEST_F(Filters, JpegLevelFollowsTheGraphicsQuality) {
  const int table[][2] = {{0, 2}, {1, 1}, {2, 4}, {7, 2}, {-1, 2}};
  for (const auto& row : table) {
    ctx.ProgramOptions.iJpegLvl = row[0];
    EXPECT_EQ(getJPEGCompressLevel(ctx), row[1]) << row[0];
  }
}

class RouteSnapshot : public Filters {
 protected:
  void SetUp() override {
    Filters::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-route-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    // On Windows a command that has just ended may hold its working folder a moment longer.
    std::error_code ec;
    for (int i = 0; i < 100 && (std::filesystem::remove_all(dir_, ec), ec); ++i) plat::SleepMs(20);
    EXPECT_FALSE(ec) << ec.message();
    Filters::TearDown();
  }
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  std::filesystem::path dir_, old_;
};

TEST_F(RouteSnapshot, ReadsTheListingInPiecesOf1000Bytes) {
  const struct {
    std::size_t size;
    Lines pieces;
  } cases[] = {
      {2500, {"i=1000", "i=1000", "i=500"}},
      {2000, {"i=1000", "i=1000", "i=0"}},  // the end shows only when a read finds nothing
      {0, {"i=0"}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
    Write("listing.txt", text);
    std::FILE* f = std::fopen("listing.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    LogCapture log;
    ReadRouteListing(f, &out);
    std::fclose(f);
    EXPECT_EQ(log.Messages(), c.pieces) << c.size;
    EXPECT_EQ(out, text);
  }
}

TEST_F(RouteSnapshot, ReplacesAStaleListingAndLeavesNoFile) {
  Write(QV_ROUTE_FILE_NAME, "STALE-LISTING-FROM-AN-EARLIER-RUN");
  LogCapture log;
  GetRouteTable(ctx);
  EXPECT_EQ(ctx.sRouteTable.find("STALE"), std::string::npos);
  // The loopback interface is in every machine's listing, as a dotted address. (Not under Wine,
  // which runs the Windows tests: its netstat prints no route table.)
  if (std::string(plat::kExeSuffix) != ".exe") {
    EXPECT_NE(ctx.sRouteTable.find("127.0.0.1"), std::string::npos) << ctx.sRouteTable;
  }
  EXPECT_FALSE(std::filesystem::exists(QV_ROUTE_FILE_NAME));
  const Lines messages = log.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "void GetRouteTable(void)");
  EXPECT_EQ(messages.back(), "sRouteTable=" + ctx.sRouteTable);
  EXPECT_FALSE(log.Contains("get sRouteTable failed"));
}

}  // namespace
