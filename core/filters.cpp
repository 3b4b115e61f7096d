#include "core/filters.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "http/http.h"
#include "http/qvHttp.h"

bool isBanner(const char* request) {
  static const char kRet[] = "RET bool isBanner(char* request)";
  dbgmsg("bool isBanner(char* request)");
  char url[QV_HTTP_LINE_SIZE];
  if (!getUrlFromRequest(url, request)) {
    dbgmsg(kRet);
    return true;
  }
  const std::string_view sUrl(url);
  bool result = false;
  {
    qvLock lock(mtxProgramOptions);
    for (const std::string& entry : ProgramOptions.vsBlockingUrls) {
      const std::size_t pos = sUrl.find(entry);
      if (pos != std::string_view::npos && pos > 0) {
        result = ProgramOptions.bBlockBanners;
        break;
      }
    }
  }
  dbgmsg(kRet);
  return result;
}

bool isBlockFileExtension(const char* request) {
  static const char kRet[] = "RET bool isBlockFileExtension(char* request)";
  dbgmsg("bool isBlockFileExtension(char* request)");
  char ext[QV_HTTP_EXT_SIZE];
  if (!getFileExtensionFromRequest(ext, request)) {
    dbgmsg("is not http request. request blocked");
    dbgmsg(kRet);
    return true;
  }
  bool blockActiveX, blockFlash;
  {
    qvLock lock(mtxProgramOptions);
    blockActiveX = ProgramOptions.bBlockActiveX;
    blockFlash = ProgramOptions.bBlockFlash;
  }
  if (blockActiveX && std::strcmp(ext, "ocx") == 0) {
    dbgmsg("blockActiveX=true ext=ocx");
    dbgmsg(kRet);
    return true;
  }
  if (blockFlash && std::strcmp(ext, "swf") == 0) {
    dbgmsg("blockFlash=true ext=swf");
    dbgmsg(kRet);
    return true;
  }
  dbgmsg(kRet);
  return false;
}

bool isFreeOfChargeIP(std::uint32_t ip) {
  static const char kRet[] = "RET bool isFreeOfChargeIP(unsigned int ip)";
  dbgmsg("bool isFreeOfChargeIP(unsigned int ip)");
  unsigned char b[4];
  std::memcpy(b, &ip, 4);
  if (b[0] == 192 && b[1] == 168) {
    dbgmsg("local cite ip free of charge");
    dbgmsg(kRet);
    return true;
  }
  // A plain text search: the snapshot is written once before the first request and only read.
  const std::size_t pos = sRouteTable.find(IpIntToStr(ip));
  if (pos != std::string::npos && pos > 0) return true;
  dbgmsg(kRet);
  return false;
}

bool isFileCantCompress(const char* sExt) {
  dbgmsg("bool isFileCantCompress(char* sExt)");
  static const char* const kIncompressible[] = {"rar", "zip", "mp3", "avi", "mpg"};
  bool result = false;
  for (const char* ext : kIncompressible)
    if (sExt && std::strcmp(sExt, ext) == 0) result = true;
  dbgmsg("RET bool isFileCantCompress(char* sExt)");
  return result;
}

bool BadKeywordsInContent(const char* content) {
  static const char kRet[] = "RET bool BadKeywordsInContent(char* content)";
  dbgmsg("bool BadKeywordsInContent(char* content)");
  std::vector<std::string> keywords;
  {
    qvLock lock(mtxProgramOptions);
    keywords = ProgramOptions.vsBlockingContent;
  }
  const std::string_view text(content ? content : "");
  for (const std::string& keyword : keywords) {
    if (text.find(keyword) != std::string_view::npos) {
      dbgmsg("found badkeyword=");
      dbgmsg(keyword);
      dbgmsg(kRet);
      return true;
    }
  }
  dbgmsg(kRet);
  return false;
}
