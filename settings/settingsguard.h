// The settings server's defences against the other web sites that the user's browser visits. The
// server answers only this machine, but every page the user opens runs on this machine too: without
// these checks any page could change the settings (point the upstream proxy at an attacker) or end
// the program. Also the reading of a form body, and the copies of requests and forms that go to the
// log, with their secrets left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The hidden form field that carries the per-process token, and its placeholder in the template.
inline constexpr const char* kFormTokenField = "idFormToken";
inline constexpr const char* kFormTokenPlaceholder = "idFormTokenValue";

// One field of a form body as the browser sent it (application/x-www-form-urlencoded), its name and
// value decoded apart: "+" is a blank and %XX the byte it names.
struct FormPair {
  std::string sName;
  bool bHasValue = false;  // a non-empty value followed the name and its "="
  std::string sValue;
};
// The body split at "&" and each field at its first "=" before anything is decoded, so that a value
// holding an encoded "&", "=" or "%" stays whole. Empty fields are dropped.
std::vector<FormPair> ParseFormBody(std::string_view body);
std::string FormDecode(std::string_view text);

// True when authority (a Host value) names this machine at the settings port: localhost or
// 127.0.0.1, with or without ":iPort".
bool IsLocalAuthority(const std::string& authority, int iPort);
// The request's Host header names this machine at iPort. A page of another site whose name was made
// to resolve to 127.0.0.1 (DNS rebinding) still sends its own name here.
bool IsHostHeaderLocal(const std::string& request, int iPort);
// url (an Origin, or a Referer) is of the settings page's own origin: http, localhost or 127.0.0.1,
// and the settings port written out (left out only when it is 80, as browsers then write it).
bool IsOwnOrigin(const std::string& url, int iPort);
// A form (the settings, or the stop address's) may be acted on: the request came from the settings
// page itself, told by its Origin or, when a browser sends none, its Referer. A request with neither
// (an older browser, a program that fetches a remote page) or started by another site
// (Sec-Fetch-Site) may not.
bool IsOriginAllowed(const std::string& request, int iPort);

// The random token that the page renders into its form, the same for the life of the process; empty
// when the system's random source failed, and then no form is ever accepted.
const std::string& FormToken();
// The form body (as sent) carries the page's token (the last idFormToken field counts).
bool HasFormToken(const std::string& body);

// The fields whose values never reach the log: the three password fields and the token.
bool IsSecretFormField(const std::string& name);
// A form body (as sent) for the log: each field decoded as name=value, joined by "&", the values of
// the password fields and the token left out (their names and "=" stay), control bytes shown as "+".
std::string HideFormSecrets(const std::string& body);
// A received request for the log: the values of Authorization, Proxy-Authorization and Cookie left
// out, and the body as HideFormSecrets gives it.
std::string HideRequestSecrets(const std::string& request);
