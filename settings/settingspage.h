// The values that the settings page shows, in the order in which they replace their placeholders.
#pragma once

#include <string>
#include <vector>

#include "core/history.h"
#include "core/options.h"

struct PagePlaceholder {
  const char* name;   // the text in the template that the value replaces
  std::string value;  // HTML-escaped
};

// The twenty placeholders filled from an options record and the service state, then those of the
// account: the login in force, the balance last reported, and what the service last said of the
// account (refused the password, no money) as a text and as the class "bad" for such news.
std::vector<PagePlaceholder> SettingsPageValues(const Program_Options& po, bool bOnLine, bool bAuthFailed = false,
                                                bool bNoMoney = false);
// The start of the statistics as local date and time, "09/04/07 12:34:56"; empty for a moment
// that the local calendar cannot show.
std::string FormatStatSince(double dStatSince);
// The savings by day: the rows of the days' table (each row also carries its bytes and money as
// data for the page's chart), the sums of those days, what the totals hold beyond them, and the
// first of the days. `days` are the QV_HISTORY_DAYS days that end today, as
// GetProgramOptionsAndHistory gives them with `po`; the days and the rest add up to the totals.
std::vector<PagePlaceholder> HistoryPageValues(const Program_Options& po, const std::vector<TrafficDay>& days);
