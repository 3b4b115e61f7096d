// The settings page: the template beside the program, filled by plain text substitution with the
// options, the statistics and the service state, and sent whole.
#include "settings/settingspage.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>

#include "core/accounting.h"
#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/qvSocket.h"
#include "foundation/qvString.h"
#include "http/message.h"
#include "platform/threads.h"
#include "settings/httpssaving.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"

namespace {

// The date as the classic C locale's "%c" writes it on the desktop's runtime library, spelled out
// so that every platform shows the same text.
constexpr const char* kDateFormat = "%m/%d/%y %H:%M:%S";
constexpr std::size_t kDateBufferSize = 300;

// The page forbids framing, so that no other site can show it under a decoy and steer clicks.
const char kPageHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n\r\n";
constexpr auto kNotFoundPage =
    "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
    "Файл <b>share/ClientHtmlGUI.htm</b> не найден.<br> Невозможно отобразить страницу настроек.</html>"_w1251;

std::string Flag(bool b) { return b ? "1" : "0"; }
std::string List(const std::vector<std::string>& vs) { return StrJoin(vs, "\n", true); }

// The template's text as a text-mode read line by line gives it: CR LF as LF, and one more line
// feed for the empty read at the end. Lines of any length are kept whole.
bool ReadTemplate(const std::string& fileName, std::string* page) {
  std::ifstream f(fileName, std::ios::binary);
  if (!f) return false;
  const std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  page->clear();
  page->reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    *page += raw[i];
  }
  *page += '\n';
  return true;
}

// Reachable is not enough: a service that refuses the password or finds no money sends every page
// back as its notice or sends the browser direct, and compression is then off all the same.
std::string ConnectionState(bool bOnLine, bool bAuthFailed, bool bNoMoney) {
  if (!bOnLine) return "сжатие выключено"_w1251.str();
  if (bAuthFailed) return "сжатие выключено: сервис не принял пароль"_w1251.str();
  if (bNoMoney) return "сжатие выключено: на счёте нет денег"_w1251.str();
  return "сжатие включено"_w1251.str();
}

std::pair<std::string, std::string> AccountState(const Program_Options& po, bool bAuthFailed, bool bNoMoney) {
  if (bAuthFailed)
    return {"Сервис сжатия не принял номер счёта или пароль: проверьте их и сохраните ещё раз."_w1251.str(), "bad"};
  if (bNoMoney)
    return {"На счёте нет денег: страницы открываются напрямую, без сжатия. Пополните счёт."_w1251.str(), "bad"};
  if (po.iLogin == 0) return {"Номер счёта не указан."_w1251.str(), "bad"};
  // Only what the service last said is news: the account itself is told plainly.
  return {"Номер счёта для входа в сервис: "_w1251.str() + IntToStr(po.iLogin) + "."_w1251.str(), ""};
}

// "31.05.2025", as the page shows a day.
std::string ShownDay(int iDay) {
  const std::string iso = DayText(iDay);
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

// The three figures of a row: megabytes before and after compression and the money saved, in the
// formats of the totals.
struct RowFigures {
  std::string sTotalMb, sCompressMb, sSaved;
  double dSaved;
};
RowFigures RowOf(const Program_Options& po, double dTotal, double dCompress) {
  Program_Options part;
  part.dTrafficCost = po.dTrafficCost;
  part.dTotalTraffic = dTotal;
  part.dCompressTraffic = dCompress;
  const TrafficFigures f = GetTrafficFigures(part);
  return {DblToStr(f.dTotalMb, 3), DblToStr(f.dCompressMb, 3), DblToStr(f.dCostSaved, 2), f.dCostSaved};
}

}  // namespace

std::vector<PagePlaceholder> HistoryPageValues(const Program_Options& po, const std::vector<TrafficDay>& days) {
  const auto cell = [](const std::string& text) { return HtmlEscape(text, HtmlRefs::kEscaped); };
  std::string rows;
  double dTotal = 0, dCompress = 0;
  for (const TrafficDay& d : days) {
    dTotal += d.dTotalTraffic;
    dCompress += d.dCompressTraffic;
    const RowFigures r = RowOf(po, d.dTotalTraffic, d.dCompressTraffic);
    rows += "<tr data-day=\"" + cell(DayText(d.iDay)) + "\" data-before=\"" + cell(DblToExactStr(d.dTotalTraffic)) +
            "\" data-after=\"" + cell(DblToExactStr(d.dCompressTraffic)) + "\" data-saved=\"" +
            cell(DblToExactStr(r.dSaved)) + "\"><th scope=\"row\">" + cell(ShownDay(d.iDay)) +
            "</th><td>" + cell(r.sTotalMb) + "</td><td>" + cell(r.sCompressMb) + "</td><td>" + cell(r.sSaved) +
            "</td></tr>\n";
  }
  const RowFigures sum = RowOf(po, dTotal, dCompress);
  const RowFigures earlier = RowOf(po, po.dTotalTraffic - dTotal, po.dCompressTraffic - dCompress);
  return {
      {"idHistoryDaysValue", rows},
      {"idHistoryTotalTrafValue", cell(sum.sTotalMb)},
      {"idHistoryCompressTrafValue", cell(sum.sCompressMb)},
      {"idHistoryProffitValue", cell(sum.sSaved)},
      {"idEarlierTotalTrafValue", cell(earlier.sTotalMb)},
      {"idEarlierCompressTrafValue", cell(earlier.sCompressMb)},
      {"idEarlierProffitValue", cell(earlier.sSaved)},
      {"idHistoryFirstDayValue", days.empty() ? std::string() : cell(ShownDay(days.front().iDay))},
  };
}

std::string FormatStatSince(double dStatSince) {
  const double t = std::trunc(dStatSince);
  if (!(t > -9.0e18 && t < 9.0e18)) return std::string();
  std::tm tm{};
  if (!plat::LocalCalendar(static_cast<std::int64_t>(t), &tm)) return std::string();
  char buf[kDateBufferSize];
  if (std::strftime(buf, sizeof buf, kDateFormat, &tm) == 0) return std::string();
  return buf;
}

std::vector<PagePlaceholder> SettingsPageValues(const Program_Options& po, bool bOnLine, bool bAuthFailed,
                                                bool bNoMoney) {
  const TrafficFigures f = GetTrafficFigures(po);
  const auto account = AccountState(po, bAuthFailed, bNoMoney);
  std::vector<PagePlaceholder> values = {
      {"idConnectionStateValue", ConnectionState(bOnLine, bAuthFailed, bNoMoney)},
      {"idJpgLvlValue", IntToStr(po.iJpegLvl)},
      {"idBlockFlashValue", Flag(po.bBlockFlash)},
      {"idBlockActiveXValue", Flag(po.bBlockActiveX)},
      {"idBlockBannersValue", Flag(po.bBlockBanners)},
      {"idPortValue", IntToStr(po.iPort)},
      {"idTrafficCostValue", DblToStr(po.dTrafficCost, 2)},
      {"idTotalTrafValue", DblToStr(f.dTotalMb, 3)},
      {"idCompressTrafValue", DblToStr(f.dCompressMb, 3)},
      {"idCompressRatioValue", po.dCompressTraffic == 0 ? "1" : DblToStr(f.dRatio, 2)},
      {"idSpentWithoutSvrValue", DblToStr(f.dCostWithout, 2)},
      {"idSpentWithSvrValue", DblToStr(f.dCostWith, 2)},
      {"idProffitValue", DblToStr(f.dCostSaved, 2)},
      {"idDateValue", FormatStatSince(po.dStatSince)},
      {"idProxyNameValue", po.sProxyName},
      {"idProxyPortValue", po.sProxyPort},
      {"idProxyLoginValue", po.sProxyLogin},
      {"idForbiddenContentValue", List(po.vsBlockingContent)},
      {"idForbiddenUrlsValue", List(po.vsBlockingUrls)},
      {"idChildClientsValue", List(po.vsAllowHosts)},
      {"idLoginValue", po.iLogin == 0 ? std::string() : IntToStr(po.iLogin)},
      {"idMoneyValue", DblToStr(po.dMoney, 2)},
      {"idAccountStateValue", account.first},
      {"idAccountStateKindValue", account.second},
  };
  // A keyword such as </textarea> must show as text, not end the form.
  for (auto& v : values) v.value = HtmlEscape(v.value, HtmlRefs::kKeptBeyondCp1251);
  return values;
}

int SettingsMan::SendSettingsPage(std::string& fileName, qvSocket& Socket) {
  dbgmsg("int SettingsMan::SendSettingsPage(string &fileName, qvSocket &Socket)");
  std::vector<TrafficDay> days;
  const Program_Options po = GetProgramOptionsAndHistory(m_ctx, plat::UtcNow(), &days);
  // The days go first: the template's rows of totals beside them are filled by the placeholders
  // that follow, and no value of the user's can name a placeholder of the days.
  std::vector<PagePlaceholder> values = HistoryPageValues(po, days);
  for (auto& v : SettingsPageValues(po, qvIsOnLine(m_ctx), qvAuthFailed(m_ctx), qvNoMoney(m_ctx)))
    values.push_back(std::move(v));
  for (auto& v : HttpsSavingPageValues(po, GetHttpsSavingState())) values.push_back(std::move(v));
  // The answer to a form says what became of it; a page asked for plainly says nothing.
  std::string message, kind;
  if (m_formOutcome.bAnswered && !m_formOutcome.bTaken) {
    message = "Настройки не сохранены: форма пришла не с этой страницы или страница устарела "
              "(программу перезапускали). Откройте страницу заново и сохраните ещё раз."_w1251.str();
    kind = "bad";
  } else if (m_formOutcome.bAnswered && m_formOutcome.vsRefused.empty()) {
    message = "Настройки сохранены."_w1251.str();
    kind = "good";
  } else if (m_formOutcome.bAnswered) {
    for (const std::string& r : m_formOutcome.vsRefused) message += HtmlEscape(r, HtmlRefs::kKeptBeyondCp1251) + " ";
    message += "Остальные настройки сохранены."_w1251.str();
    kind = "bad";
  }
  values.push_back({"idMessageValue", message});
  values.push_back({"idMessageKindValue", kind});
  m_formOutcome = FormOutcome{};
  std::string page;
  if (!ReadTemplate(fileName, &page)) {
    Socket.Send(kPageHeader);
    Socket.Send(kNotFoundPage.str());
    dbgmsg("RET int SettingsMan::SendSettingsPage(string &fileName, qvSocket &Socket)");
    return 0;
  }
  dbgmsg("sPage after=" + page);
  for (const auto& v : values) page = StrReplace(page, v.name, v.value);
  dbgmsg("sPage before=" + page);
  // Filled in after the page was logged: the token never reaches the log.
  page = StrReplace(page, kFormTokenPlaceholder, HtmlEscape(FormToken(), HtmlRefs::kKeptBeyondCp1251));
  Socket.Send(kPageHeader);
  Socket.Send(page);
  dbgmsg("RET int SettingsMan::SendSettingsPage(string &fileName, qvSocket &Socket)");
  return 0;
}
