// The browser end-to-end tests' runner: a playwright-core script of tests/e2e driving Debian's
// chromium, started with node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// Why no browser script can run on this machine (node, chromium or playwright-core missing), or ""
// when one can.
std::string BrowserScriptUnavailable();

// Runs tests/e2e/<script> with `args` in tests/e2e and waits up to timeoutMs; its exit status, or -1
// when it could not start or did not end in time (it is then killed).
int RunBrowserScript(const std::string& script, const std::vector<std::string>& args, std::uint32_t timeoutMs);

}  // namespace qvtest
