#include "settings/httpssaving.h"

#include <cstdio>
#include <ctime>

#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/qvSocket.h"
#include "foundation/qvString.h"
#include "http/message.h"
#include "platform/threads.h"

namespace {

const char kNotFoundHeader[] = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n";
constexpr auto kNoCertificatePage =
    "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"><body>"
    "Сертификата нет: режим «Экономить трафик и на HTTPS-сайтах» выключен или его центр сертификации "
    "не загружен. <a href=\"/\">Вернуться к настройкам</a></body></html>"_w1251;
constexpr auto kRefusedPage =
    "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"><body>"
    "Этот файл не выдаётся. Скачать можно только сертификат: <a href=\"/QuorvelClientCA.crt\">"
    "QuorvelClientCA.crt</a>.</body></html>"_w1251;

// The path of a request's URL: an absolute URL loses its scheme and host, any URL its query.
std::string PathOf(std::string url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    const std::size_t slash = url.find('/', scheme + 3);
    url = slash == std::string::npos ? "/" : url.substr(slash);
  }
  const std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// "31.05.2027", the local day.
std::string LocalDay(std::int64_t t) {
  std::tm tm{};
  if (!plat::LocalCalendar(t, &tm)) return "?";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

std::string Escaped(const std::string& s) { return HtmlEscape(s, HtmlRefs::kKeptBeyondCp1251); }

}  // namespace

const char* AuthorityTargetOf(const std::string& sUrl) {
  if (sUrl.find("QuorvelClientCA") == std::string::npos) return nullptr;
  return PathOf(sUrl) == kAuthorityCertUrl ? kAuthorityCertTarget : kAuthorityRefusedTarget;
}

void SendAuthorityTarget(const std::string& target, qvSocket& Socket) {
  if (target != kAuthorityCertTarget) {
    dbgmsg("SetMan: a file of the local authority other than its certificate was asked for: refused");
    Socket.Send(std::string(kNotFoundHeader) + kRefusedPage.str());
    return;
  }
  const std::string pem = LocalAuthorityPem();
  if (pem.empty()) {
    dbgmsg("SetMan: no local authority, so no certificate to send");
    Socket.Send(std::string(kNotFoundHeader) + kNoCertificatePage.str());
    return;
  }
  dbgmsg("SetMan: sending the local authority's certificate");
  // The type browsers offer to import; a Firefox that is given it asks whether to trust it.
  Socket.Send("HTTP/1.0 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\nContent-Length: " +
              std::to_string(pem.size()) +
              "\r\nContent-Disposition: inline; filename=\"QuorvelClientCA.crt\"\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: Close\r\n\r\n" +
              pem);
}

std::pair<std::string, std::string> HttpsSavingStateText(const HttpsSavingState& s) {
  if (!s.bOn && s.bLeftInStore)
    return {"Режим выключен, но сертификат прежнего центра сертификации ещё среди доверенных корневых "
            "сертификатов Windows: его удаление не было подтверждено. Нажмите «Спросить Windows снова»."_w1251.str(),
            "bad"};
  if (!s.bOn) return {"Режим выключен: HTTPS-сайты открываются без расшифровки и не сжимаются."_w1251.str(), ""};
  if (!s.bReady)
    return {"Режим включён, но ничего не расшифровывается: файлы центра сертификации этой установки "
            "повреждены, отсутствуют или созданы другим пользователем. Выключите режим, сохраните, затем "
            "включите снова — будет создан новый центр сертификации."_w1251.str(),
            "bad"};
  const std::string computer = qv::Utf8ToCp1251(s.sComputerName.empty() ? s.sCommonName : s.sComputerName);
  std::string text = "Центр сертификации этой установки: «"_w1251.str() + qv::Utf8ToCp1251(s.sCommonName) +
                     "», создан для компьютера "_w1251.str() + computer + ", действует до "_w1251.str() +
                     LocalDay(s.iNotAfter) + ". "_w1251.str();
  switch (s.trust) {
    case AuthorityTrust::kTrusted:
      return {text + "Windows ему доверяет: HTTPS-сайты расшифровываются и сжимаются."_w1251.str(), "good"};
    case AuthorityTrust::kAsking:
      return {text + "Windows спрашивает, доверять ли ему: ответьте «Да» в окне Windows. До тех пор HTTPS-сайты "
                     "не расшифровываются."_w1251.str(),
              ""};
    case AuthorityTrust::kNotTrusted:
      return {text + "Windows ему не доверяет (добавление не подтверждено), поэтому HTTPS-сайты не "
                     "расшифровываются. Нажмите «Спросить Windows снова»."_w1251.str(),
              "bad"};
    case AuthorityTrust::kNoStore:
      break;
  }
  return {text + "Добавьте его сертификат в браузер (ссылка ниже), иначе браузер не откроет HTTPS-сайты "
                 "через программу."_w1251.str(),
          ""};
}

std::vector<PagePlaceholder> HttpsSavingPageValues(const Program_Options& po, const HttpsSavingState& s) {
  const auto [text, kind] = HttpsSavingStateText(s);
  const bool bRetry = (s.bOn && s.bReady && s.trust == AuthorityTrust::kNotTrusted) || (!s.bOn && s.bLeftInStore);
  std::vector<PagePlaceholder> values = {
      {"idHttpsSavingValue", s.bOn ? "1" : "0"},
      {"idHttpsStateValue", text},
      {"idHttpsStateKindValue", kind},
      {"idHttpsRetryClassValue", bRetry ? "" : "hidden"},
      {"idHttpsDownloadClassValue", s.bOn && s.bReady ? "" : "hidden"},
      {"idHttpsExclusionsValue", StrJoin(po.vsHttpsExclusions, "\n", true)},
      {"idServiceCertValue", po.sServiceCertFile},
  };
  for (auto& v : values) v.value = Escaped(v.value);
  return values;
}
