#include "tests/support/docs_site.h"

#include <utility>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/static_site.h"

namespace qvtest {

namespace fs = std::filesystem;

namespace {

const char* const kNginx = "/usr/sbin/nginx";
const char* const kPython = "/usr/bin/python3";
const char* const kUnshare = "/usr/bin/unshare";
const char* const kDocs = "/usr/share/doc/python3.11/html/library/hashlib.html";
// Run by the launcher as sh -c SCRIPT HOSTS AUTHORITY PROGRAM: exec keeps the pid.
const char* const kWithHosts = "mount --bind \"$0\" /etc/hosts && export SSL_CERT_FILE=\"$1\" && exec \"$2\"";

bool Accepts(const std::string& ip, std::uint16_t port) {
  const plat::Socket s = plat::TcpSocket();
  const bool ok = plat::Connect(s, Ip(ip), port);
  plat::Close(s);
  return ok;
}

}  // namespace

DocsSite::DocsSite(std::string ip) : ip_(std::move(ip)) {}

DocsSite::~DocsSite() {
  if (!nginx_) return;
  plat::StopProcess(nginx_);
  int status;
  if (!plat::WaitProcess(nginx_, 5000, &status)) {
    plat::KillProcess(nginx_);
    plat::WaitProcess(nginx_, 5000, &status);
  }
  plat::ReleaseProcess(nginx_);
}

std::string DocsSite::AddressFor(std::uint16_t servicePort) {
  return "127." + std::to_string(servicePort >> 8) + "." + std::to_string(servicePort & 0xFF) + ".1";
}

std::string DocsSite::Unavailable() {
  if (std::string(plat::kExeSuffix) == ".exe") return "the documentation site runs on POSIX builds only";
  if (!plat::IsSuperuser()) return "only the superuser may listen on ports 80 and 443 and mount a hosts file";
  for (const char* p : {kNginx, kPython, kUnshare})
    if (!fs::exists(p)) return std::string(p) + " is missing (apt-get install nginx-light python3 util-linux)";
  if (!fs::exists(kDocs)) return std::string(kDocs) + " is missing (apt-get install python3.11-doc)";
  if (plat::RunAndWait(kUnshare, {"-m", "--propagation", "private", "true"}) != 0)
    return "this machine gives no process a mount namespace of its own (unshare -m)";
  return "";
}

bool DocsSite::Start() {
  if (plat::RunAndWait(kPython, {std::string(QV_TEST_SOURCE_DIR) + "/tests/support/docs_site.py", dir_.str(), ip_}) != 0)
    return false;
  nginx_ = plat::StartProcess(kNginx, {"-p", dir_.str(), "-c", File("nginx.conf").string()}, dir_.str());
  if (!nginx_) return false;
  for (int i = 0; i < 1000; ++i) {
    if (Accepts(ip_, 80) && Accepts(ip_, 443)) return true;
    int status;
    if (plat::WaitProcess(nginx_, 0, &status)) return false;  // the reason is in ErrorLog()
    plat::SleepMs(10);
  }
  return false;
}

std::vector<std::string> DocsSite::Launcher() const {
  return {kUnshare, "-m", "--propagation", "private", "/bin/sh", "-c", kWithHosts, File("hosts").string(),
          AuthorityFile().string()};
}

std::string DocsSite::ErrorLog() const { return ReadFile(File("nginx-error.log")); }

}  // namespace qvtest
