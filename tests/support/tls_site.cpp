#include "tests/support/tls_site.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

namespace {
const char* const kPython = "/usr/bin/python3";
const char* const kCurl = "/usr/bin/curl";
const char* const kOpenssl = "/usr/bin/openssl";
}  // namespace

TlsSite::TlsSite(const std::string& ip) : ip_(ip) {}

TlsSite::~TlsSite() {
  if (!process_) return;
  plat::KillProcess(process_);
  int status;
  plat::WaitProcess(process_, 5000, &status);
  plat::ReleaseProcess(process_);
}

std::string TlsSite::Missing() {
  if (std::string(plat::kExeSuffix) == ".exe") return "a POSIX build";
  std::string missing;
  for (const char* p : {kPython, kCurl, kOpenssl})
    if (!std::filesystem::exists(p)) missing += std::string(missing.empty() ? "" : ", ") + p;
  return missing;
}

bool TlsSite::Start() {
  process_ = plat::StartProcess(kPython, {std::string(QV_TEST_SOURCE_DIR) + "/tests/support/tls_site.py", dir_.str(), ip_},
                                dir_.str());
  if (!process_) return false;
  const auto portFile = dir_.path() / "port";
  for (int i = 0; i < 1000; ++i) {  // openssl takes a moment to make the key
    if (std::filesystem::exists(portFile)) {
      port_ = static_cast<std::uint16_t>(std::stoi(ReadFile(portFile)));
      return true;
    }
    int status;
    if (plat::WaitProcess(process_, 0, &status)) return false;
    plat::SleepMs(10);
  }
  return false;
}

std::string TlsSite::FetchThrough(std::uint16_t proxyPort, std::size_t size) const {
  const auto out = dir_.path() / ("fetched-" + std::to_string(size));
  std::filesystem::remove(out);
  const int rc = plat::RunAndWait(
      kCurl, {"-s", "-S", "--max-time", "30", "-o", out.string(), "-x", "http://127.0.0.1:" + std::to_string(proxyPort),
              "--cacert", (dir_.path() / "cert.pem").string(),
              "https://localhost:" + std::to_string(port_) + "/bytes/" + std::to_string(size)});
  if (rc != 0) return "curl failed with status " + std::to_string(rc);
  return ReadFile(out);
}

std::string TlsSite::Expected(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

}  // namespace qvtest
