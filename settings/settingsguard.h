// The settings server's defences against the other web sites that the user's browser visits. The
// server answers only this machine, but every page the user opens runs on this machine too: without
// these checks any page could change the settings (point the upstream proxy at an attacker) or end
// the program. Also the copies of requests and forms that go to the log, with their secrets left out.
#pragma once

#include <string>

// The hidden form field that carries the per-process token, and its placeholder in the template.
inline constexpr const char* kFormTokenField = "idFormToken";
inline constexpr const char* kFormTokenPlaceholder = "idFormTokenValue";

// True when authority (a Host value, or an origin without its "http://") names this machine at the
// settings port: localhost or 127.0.0.1, with or without ":iPort".
bool IsLocalAuthority(const std::string& authority, int iPort);
// The request's Host header names this machine at iPort. A page of another site whose name was made
// to resolve to 127.0.0.1 (DNS rebinding) still sends its own name here.
bool IsHostHeaderLocal(const std::string& request, int iPort);
// A form submission's Origin is absent or the settings page's own.
bool IsOriginAllowed(const std::string& request, int iPort);
// The request was started by a page of another site: Sec-Fetch-Site cross-site or same-site, or an
// Origin or Referer that names another origin. An address typed into the browser is none of these.
bool IsCrossSiteRequest(const std::string& request, int iPort);

// The random token that the page renders into its form, the same for the life of the process; empty
// when the system's random source failed, and then no form is ever accepted.
const std::string& FormToken();
// The decoded form body carries the page's token (the last idFormToken field counts).
bool HasFormToken(const std::string& body);

// The fields whose values never reach the log: the three password fields and the token.
bool IsSecretFormField(const std::string& name);
// A decoded form body with the values of the password fields and the token left out (their names
// and "=" stay); fields are told apart exactly as the form processing tells them.
std::string HideFormSecrets(const std::string& body);
// A received request for the log: the values of Authorization, Proxy-Authorization and Cookie left
// out, and in the body every field that decodes to a password field or the token cut after its "=".
std::string HideRequestSecrets(const std::string& request);

// Text made safe to put into the page anywhere: in running text, in a text area, in an attribute.
std::string HtmlEscape(const std::string& text);
