// The values that the settings page shows, in the order in which they replace their placeholders.
#pragma once

#include <string>
#include <vector>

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
