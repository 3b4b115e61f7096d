// HTTPS saving on the settings page: the values of its card, the download of the local authority's
// certificate, and what the page's switch does.
#pragma once

#include <string>
#include <vector>

#include "core/authority.h"
#include "core/options.h"
#include "settings/settingspage.h"

class qvSocket;

// The address the certificate is downloaded from.
inline constexpr const char* kAuthorityCertUrl = "/QuorvelClientCA.crt";
// Targets of the settings server's mapping: the certificate, and any other address that names the
// authority's files (the key above all), which is refused.
inline constexpr const char* kAuthorityCertTarget = "authority certificate";
inline constexpr const char* kAuthorityRefusedTarget = "authority refused";

// The target for a URL that names the authority's files, or nullptr for any other URL.
const char* AuthorityTargetOf(const std::string& sUrl);
// Answers a target of AuthorityTargetOf: the certificate as its file holds it, or 404.
void SendAuthorityTarget(const std::string& target, qvSocket& Socket);

// The card's placeholders, HTML-escaped: the switch, the state of the authority as a text and as a
// class ("good", "bad" or none), whether the page offers to ask the store again and the download,
// the exclusions and the service's certificate file.
std::vector<PagePlaceholder> HttpsSavingPageValues(const Program_Options& po, const HttpsSavingState& state);
// The state's text (windows-1251) and class.
std::pair<std::string, std::string> HttpsSavingStateText(const HttpsSavingState& state);
