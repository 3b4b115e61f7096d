// The settings page: the twenty values and their formats, the date, the lists, the escaping, and
// the page as sent (header, line ends, the not-found page, the token, the two log copies).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/qvcKernel.h"
#include "foundation/cp1251.h"
#include "foundation/qvSocket.h"
#include "settings/settingsguard.h"
#include "settings/settingsman.h"
#include "settings/settingspage.h"
#include "tests/support/client_process.h"
#include "tests/support/local_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace {

const char kHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n\r\n";

double LocalTime(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<double>(qvtest::LocalMoment(year, month, day, hour, minute, second));
}

std::string ValueOf(const std::vector<PagePlaceholder>& values, const std::string& name) {
  for (const auto& v : values)
    if (name == v.name) return v.value;
  ADD_FAILURE() << "no placeholder " << name;
  return std::string();
}

TEST(SettingsPageValues, AreTheTwentyPlaceholdersInTheirOrderThenThoseOfTheAccount) {
  const char* const names[] = {
      "idConnectionStateValue", "idJpgLvlValue",        "idBlockFlashValue",      "idBlockActiveXValue",
      "idBlockBannersValue",    "idPortValue",          "idTrafficCostValue",     "idTotalTrafValue",
      "idCompressTrafValue",    "idCompressRatioValue", "idSpentWithoutSvrValue", "idSpentWithSvrValue",
      "idProffitValue",         "idDateValue",          "idProxyNameValue",       "idProxyPortValue",
      "idProxyLoginValue",      "idForbiddenContentValue", "idForbiddenUrlsValue", "idChildClientsValue",
      "idLoginValue",           "idMoneyValue",         "idAccountStateValue",    "idAccountStateKindValue"};
  const auto values = SettingsPageValues(Program_Options{}, false);
  ASSERT_EQ(values.size(), std::size(names));
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_STREQ(values[i].name, names[i]);
}

TEST(SettingsPageValues, ShowTheOptionsAndTheStatisticsInTheirFormats) {
  Program_Options po;
  po.iJpegLvl = 2;
  po.bBlockFlash = true;
  po.bBlockBanners = true;
  po.iPort = 8080;
  po.dTrafficCost = 2.5;
  po.dTotalTraffic = 3145728;
  po.dCompressTraffic = 1048576;
  po.dStatSince = LocalTime(2007, 9, 4, 12, 34, 56);
  po.sProxyName = "gate";
  po.sProxyPort = "3128";
  po.sProxyLogin = "user";
  po.vsBlockingContent = {"casino", "", "poker"};
  po.vsAllowHosts = {"192.168.0.5"};
  po.sPassword = "secretdigest";
  po.sProxyPassword = "secretproxy";
  const auto values = SettingsPageValues(po, true);
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"idConnectionStateValue", "сжатие включено"_w1251.str()},
      {"idJpgLvlValue", "2"},
      {"idBlockFlashValue", "1"},
      {"idBlockActiveXValue", "0"},
      {"idBlockBannersValue", "1"},
      {"idPortValue", "8080"},
      {"idTrafficCostValue", "2.5"},
      {"idTotalTrafValue", "3"},
      {"idCompressTrafValue", "1"},
      {"idCompressRatioValue", "3"},
      {"idSpentWithoutSvrValue", "7.5"},
      {"idSpentWithSvrValue", "2.5"},
      {"idProffitValue", "5"},
      {"idDateValue", "09/04/07 12:34:56"},
      {"idProxyNameValue", "gate"},
      {"idProxyPortValue", "3128"},
      {"idProxyLoginValue", "user"},
      {"idForbiddenContentValue", "casino\npoker\n"},
      {"idForbiddenUrlsValue", ""},
      {"idChildClientsValue", "192.168.0.5\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueOf(values, c.name), c.value) << c.name;
  for (const auto& v : values) EXPECT_EQ(v.value.find("secret"), std::string::npos) << v.name;
}

TEST(SettingsPageValues, CutRatherThanRoundAndShowOneForNoCompressedTraffic) {
  Program_Options po;
  po.dTrafficCost = 2.567;
  po.dTotalTraffic = 1048576 * 1.23456;
  po.dCompressTraffic = 0;
  const auto values = SettingsPageValues(po, false);
  EXPECT_EQ(ValueOf(values, "idConnectionStateValue"), "сжатие выключено"_w1251.str());
  EXPECT_EQ(ValueOf(values, "idTrafficCostValue"), "2.56");
  EXPECT_EQ(ValueOf(values, "idTotalTrafValue"), "1.234");
  EXPECT_EQ(ValueOf(values, "idCompressTrafValue"), "0");
  EXPECT_EQ(ValueOf(values, "idCompressRatioValue"), "1");
  EXPECT_EQ(ValueOf(values, "idSpentWithoutSvrValue"), "3.16");  // 1.23456 * 2.567 = 3.169...
  EXPECT_EQ(ValueOf(values, "idSpentWithSvrValue"), "0");
}

// What the user needs to know of the account: the login in force, the balance, and whether the
// service took the password, which a green "on" must not hide.
TEST(SettingsPageValues, TellTheStateOfTheAccount) {
  Program_Options po;
  po.iLogin = 1234;
  po.dMoney = 150;
  const struct {
    bool bOnLine, bAuthFailed, bNoMoney;
    std::string connection, account, kind;
  } cases[] = {
      {true, false, false, "сжатие включено"_w1251.str(), "Номер счёта для входа в сервис: 1234."_w1251.str(), ""},
      {false, false, false, "сжатие выключено"_w1251.str(), "Номер счёта для входа в сервис: 1234."_w1251.str(), ""},
      {true, true, false, "сжатие выключено: сервис не принял пароль"_w1251.str(),
       "Сервис сжатия не принял номер счёта или пароль: проверьте их и сохраните ещё раз."_w1251.str(), "bad"},
      {true, false, true, "сжатие выключено: на счёте нет денег"_w1251.str(),
       "На счёте нет денег: страницы открываются напрямую, без сжатия. Пополните счёт."_w1251.str(), "bad"},
  };
  for (const auto& c : cases) {
    const auto values = SettingsPageValues(po, c.bOnLine, c.bAuthFailed, c.bNoMoney);
    EXPECT_EQ(ValueOf(values, "idConnectionStateValue"), c.connection);
    EXPECT_EQ(ValueOf(values, "idAccountStateValue"), c.account);
    EXPECT_EQ(ValueOf(values, "idAccountStateKindValue"), c.kind);
    EXPECT_EQ(ValueOf(values, "idLoginValue"), "1234");
    EXPECT_EQ(ValueOf(values, "idMoneyValue"), "150");
  }
  po.iLogin = 0;
  const auto values = SettingsPageValues(po, true);
  EXPECT_EQ(ValueOf(values, "idLoginValue"), "");
  EXPECT_EQ(ValueOf(values, "idAccountStateValue"), "Номер счёта не указан."_w1251.str());
}

TEST(SettingsPageValues, AreEscapedSoThatNoValueBreaksThePage) {
  Program_Options po;
  po.vsBlockingContent = {"</textarea><script>x()</script>", "a&b"};
  po.sProxyName = "\" autofocus onfocus=\"x()";
  po.sProxyLogin = "o'neil";
  const auto values = SettingsPageValues(po, false);
  EXPECT_EQ(ValueOf(values, "idForbiddenContentValue"),
            "&lt;/textarea&gt;&lt;script&gt;x()&lt;/script&gt;\na&amp;b\n");
  EXPECT_EQ(ValueOf(values, "idProxyNameValue"), "&quot; autofocus onfocus=&quot;x()");
  EXPECT_EQ(ValueOf(values, "idProxyLoginValue"), "o&#39;neil");
}

// The days' table carries each day's figures in the totals' formats and its bytes for the chart; the
// sums of the days and what the totals hold beyond them make the totals.
TEST(HistoryPageValues, ShowEachDayAndWhatTheTotalsHoldBeyondTheDays) {
  const int iToday = LocalDayOf(static_cast<std::int64_t>(LocalTime(2025, 6, 15, 12, 0, 0)));
  std::vector<TrafficDay> days;
  for (int iDay = iToday - 29; iDay <= iToday; ++iDay) days.push_back({iDay, 0, 0});
  days[28] = {iToday - 1, 3 * 1048576.0, 1048576.0};
  days[29] = {iToday, 1048576.0, 524288.0};
  Program_Options po;
  po.dTrafficCost = 2;
  po.dTotalTraffic = (10 + 4) * 1048576.0;  // 10 MB counted before these days
  po.dCompressTraffic = (2.25 + 1.5) * 1048576.0;
  const auto values = HistoryPageValues(po, days);
  const std::string rows = ValueOf(values, "idHistoryDaysValue");
  std::size_t count = 0;
  for (std::size_t at = rows.find("<tr "); at != std::string::npos; at = rows.find("<tr ", at + 1)) ++count;
  EXPECT_EQ(count, 30u);
  EXPECT_NE(rows.find("<tr data-day=\"2025-05-17\" data-before=\"0\" data-after=\"0\" data-saved=\"0\">"
                      "<th scope=\"row\">17.05.2025</th><td>0</td><td>0</td><td>0</td></tr>\n"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("<tr data-day=\"2025-06-14\" data-before=\"3145728\" data-after=\"1048576\" data-saved=\"4\">"
                      "<th scope=\"row\">14.06.2025</th><td>3</td><td>1</td><td>4</td></tr>\n"
                      "<tr data-day=\"2025-06-15\" data-before=\"1048576\" data-after=\"524288\" data-saved=\"1\">"
                      "<th scope=\"row\">15.06.2025</th><td>1</td><td>0.5</td><td>1</td></tr>\n"),
            std::string::npos)
      << rows;
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"idHistoryTotalTrafValue", "4"},     {"idHistoryCompressTrafValue", "1.5"}, {"idHistoryProffitValue", "5"},
      {"idEarlierTotalTrafValue", "10"},    {"idEarlierCompressTrafValue", "2.25"}, {"idEarlierProffitValue", "15.5"},
      {"idHistoryFirstDayValue", "17.05.2025"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueOf(values, c.name), c.value) << c.name;
  // And the totals they add up to, as the statistics show them.
  const auto totals = SettingsPageValues(po, false);
  EXPECT_EQ(ValueOf(totals, "idTotalTrafValue"), "14");
  EXPECT_EQ(ValueOf(totals, "idCompressTrafValue"), "3.75");
  EXPECT_EQ(ValueOf(totals, "idProffitValue"), "20.5");
}

TEST(FormatStatSince, WritesLocalTimeAsMonthDayYearAndTwentyFourHours) {
  EXPECT_EQ(FormatStatSince(LocalTime(2007, 9, 4, 12, 34, 56)), "09/04/07 12:34:56");
  EXPECT_EQ(FormatStatSince(LocalTime(2026, 12, 31, 23, 59, 59) + 0.9), "12/31/26 23:59:59");
  // Moments the calendar cannot show give an empty text, never a failure.
  EXPECT_EQ(FormatStatSince(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(FormatStatSince(1e30), "");
  EXPECT_EQ(FormatStatSince(-1e30), "");
}

// The page as the browser receives it, from a template written into a fresh folder.
class SettingsPageSent : public testing::Test {
 protected:
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  ClientContext ctx;
  SettingsMan man_{ctx, nullptr};

  void SetUp() override {
    std::filesystem::create_directory("share");
    Program_Options po;
    po.iPort = 4321;
    po.dTrafficCost = 3;
    po.sProxyName = "gate";
    SetProgramOptions(ctx, po);
  }

  std::string Send(const std::string& fileName) {
    qvSocket listening;
    EXPECT_TRUE(listening.Listen(0));
    const plat::Socket client = qvtest::ConnectLoopback(listening.Port());
    qvSocket server;
    EXPECT_TRUE(listening.Accept(server));
    std::string name = fileName;
    EXPECT_EQ(man_.SendSettingsPage(name, server), 0);
    server.Close();
    std::string answer = qvtest::ReadUntilClosed(client);
    plat::Close(client);
    return answer;
  }
};

TEST_F(SettingsPageSent, FillsEveryOccurrenceAndKeepsLineEndsAsATextReadDoes) {
  const struct {
    const char* file;
    const char* page;
  } cases[] = {
      {"a idPortValue b idPortValue\r\nline2\r\n", "a 4321 b 4321\nline2\n\n"},
      {"no line end at the end", "no line end at the end\n"},
      {"", "\n"},
      {"lone\rCR\n\n", "lone\rCR\n\n\n"},
  };
  for (const auto& c : cases) {
    qvtest::WriteFile("share/page.htm", c.file);
    EXPECT_EQ(Send("share/page.htm"), std::string(kHeader) + c.page) << c.file;
  }
}

TEST_F(SettingsPageSent, ALongLineArrivesWhole) {
  const std::string line(5000, 'x');
  qvtest::WriteFile("share/page.htm", line + "idPortValue\n" + line);
  EXPECT_EQ(Send("share/page.htm"), std::string(kHeader) + line + "4321\n" + line + "\n");
}

TEST_F(SettingsPageSent, AValueMayFillPlaceholdersFurtherDownButNeverLoops) {
  Program_Options po = GetProgramOptions(ctx);
  po.sProxyName = "idProxyNameValue idProxyPortValue";
  po.sProxyPort = "8080";
  SetProgramOptions(ctx, po);
  qvtest::WriteFile("share/page.htm", "[idProxyNameValue]");
  EXPECT_EQ(Send("share/page.htm"), std::string(kHeader) + "[idProxyNameValue 8080]\n");
}

TEST_F(SettingsPageSent, AMissingTemplateGivesTheNotFoundPage) {
  const std::string notFound =
      "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
      "Файл <b>share/ClientHtmlGUI.htm</b> не найден.<br> Невозможно отобразить страницу настроек.</html>"_w1251
          .str();
  EXPECT_EQ(Send("share/ClientHtmlGUI.htm"), kHeader + notFound);
  EXPECT_EQ(Send("share/other.htm"), kHeader + notFound);
}

TEST_F(SettingsPageSent, TheTokenReachesThePageButNotTheLog) {
  qvtest::WriteFile("share/page.htm", "<input name=\"idFormToken\" value=\"idFormTokenValue\">idPortValue");
  qvtest::LogCapture log;
  const std::string answer = Send("share/page.htm");
  EXPECT_EQ(answer, std::string(kHeader) + "<input name=\"idFormToken\" value=\"" + FormToken() + "\">4321\n");
  const auto messages = log.Messages();
  EXPECT_TRUE(qvtest::ContainsInOrder(
      messages,
      {"int SettingsMan::SendSettingsPage(string &fileName, qvSocket &Socket)",
       "sPage after=<input name=\"idFormToken\" value=\"idFormTokenValue\">idPortValue\n",
       "sPage before=<input name=\"idFormToken\" value=\"idFormTokenValue\">4321\n",
       "RET int SettingsMan::SendSettingsPage(string &fileName, qvSocket &Socket)"}));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.raw.find(FormToken()), std::string::npos) << line.raw;
}

}  // namespace
