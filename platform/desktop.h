// The desktop: the start-up error box, the compatibility mode, the route listing.
#pragma once

#include <string>

namespace plat {

// The start-up error box (text and title in windows-1251), with an error icon and one OK button.
// Without a desktop the text goes to standard error and the call returns at once.
void ShowStartupError(const std::string& text, const std::string& title);
// Asks the system to run the program in its Windows 98 compatibility mode from the next start on
// (a value named after exePath under the user's compatibility key; nothing off Windows).
void SetCompatibilityMode(const std::string& exePath);
// Starts writing a text listing of the machine's routes, interface addresses and gateways (dotted
// addresses) into fileName in the working directory. May return before the file is complete.
bool StartRouteListing(const std::string& fileName);

}  // namespace plat
