#include "tests/support/netns_site.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/static_site.h"

namespace qvtest {

namespace {

const char* const kPython = "/usr/bin/python3";

const char* IpProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (std::filesystem::exists(p)) return p;
  return nullptr;
}

// The site: files of a folder, without a line on standard error for each request.
const char kSiteScript[] =
    "import http.server, sys\n"
    "class Files(http.server.SimpleHTTPRequestHandler):\n"
    "    def __init__(self, *a, **k): super().__init__(*a, directory=sys.argv[1], **k)\n"
    "    def log_message(self, *a): pass\n"
    "http.server.ThreadingHTTPServer((sys.argv[2], 80), Files).serve_forever()\n";

std::string Dotted(std::uint32_t hostOrder) {
  return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 255) + "." +
         std::to_string((hostOrder >> 8) & 255) + "." + std::to_string(hostOrder & 255);
}

}  // namespace

std::string NamespaceSite::Missing() {
  if (std::string(plat::kExeSuffix) == ".exe") return "a POSIX build";
  if (!plat::IsSuperuser()) return "root";
  if (!IpProgram()) return "iproute2";
  if (!std::filesystem::exists(kPython)) return kPython;
  return std::string();
}

bool NamespaceSite::RunIp(const std::vector<std::string>& args) {
  if (plat::RunAndWait(IpProgram(), args) == 0) return true;
  error_ = "ip";
  for (const auto& a : args) error_ += " " + a;
  error_ += " failed";
  return false;
}

bool NamespaceSite::Start() {
  error_ = Missing();
  if (!error_.empty()) return false;
  const std::string id = std::to_string(plat::CurrentProcessId());
  name_ = "qvtest-" + id;
  hostLink_ = "qv" + id + "h";  // link names have at most 15 characters
  siteLink_ = "qv" + id + "s";
  // A /30 of 198.18.0.0/15, the range set aside for tests of networks, that no other test process
  // has taken: the one this process's number gives, or the next free one.
  std::uint32_t subnet = 0;
  for (std::uint32_t i = 0; i < 32768; ++i) {
    subnet = (198u << 24 | 18u << 16) + ((static_cast<std::uint32_t>(plat::CurrentProcessId()) + i) % 32768) * 4;
    if (!plat::IsLocalAddress(qvtest::Ip(Dotted(subnet + 1)))) break;
  }
  ownIp_ = Dotted(subnet + 1);
  siteIp_ = Dotted(subnet + 2);
  Remove();  // what a crashed run with the same process number may have left
  if (!RunIp({"netns", "add", name_})) return false;
  made_ = true;
  if (!RunIp({"link", "add", hostLink_, "type", "veth", "peer", "name", siteLink_, "netns", name_}) ||
      !RunIp({"addr", "add", ownIp_ + "/30", "dev", hostLink_}) || !RunIp({"link", "set", hostLink_, "up"}) ||
      !RunIp({"-n", name_, "addr", "add", siteIp_ + "/30", "dev", siteLink_}) ||
      !RunIp({"-n", name_, "link", "set", siteLink_, "up"}) || !RunIp({"-n", name_, "link", "set", "lo", "up"}))
    return false;
  process_ = plat::StartProcess(IpProgram(), {"netns", "exec", name_, kPython, "-c", kSiteScript, dir_.str(), siteIp_},
                                dir_.str());
  if (!process_) {
    error_ = "the site did not start";
    return false;
  }
  if (WaitAccepting(process_, qvtest::Ip(siteIp_), port())) return true;
  error_ = "the site in the namespace does not answer";
  return false;
}

NamespaceSite::~NamespaceSite() {
  if (process_) {
    plat::KillProcess(process_);
    int status;
    plat::WaitProcess(process_, 5000, &status);
    plat::ReleaseProcess(process_);
  }
  if (made_) Remove();
}

void NamespaceSite::Remove() {
  // The namespace takes its end of the link along, and that end the other.
  if (std::filesystem::exists("/run/netns/" + name_)) plat::RunAndWait(IpProgram(), {"netns", "del", name_});
  if (std::filesystem::exists("/sys/class/net/" + hostLink_)) plat::RunAndWait(IpProgram(), {"link", "del", hostLink_});
}

bool NamespaceSite::Cut() { return RunIp({"-n", name_, "link", "set", siteLink_, "down"}); }

void NamespaceSite::File(const std::string& name, const std::string& bytes) const {
  WriteFile(dir_.path() / name, bytes);
}

}  // namespace qvtest
