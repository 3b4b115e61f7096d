// The desktop on POSIX: there is no message box and no registry; the route listing is read from the
// kernel's routing table and the interface list, not from a command.
#include "platform/desktop.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace plat {

namespace {

// Windows-1251 bytes as UTF-8 for the terminal, by the C library's converter (as Win32 has the
// system's); a text it cannot convert goes out as it is.
std::string Utf8From1251(const std::string& text) {
  const iconv_t cd = ::iconv_open("UTF-8", "WINDOWS-1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out(text.size() * 3, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  const bool ok = ::iconv(cd, &in, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1);
  ::iconv_close(cd);
  if (!ok) return text;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

void ShowStartupError(const std::string& text, const std::string& title) {
  const std::string line = Utf8From1251(title) + ": " + Utf8From1251(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetCompatibilityMode(const std::string& /*exePath*/) {}

namespace {

std::string Dotted(std::uint32_t ipNet) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  std::memcpy(&a, &ipNet, 4);
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

void Column(std::ostringstream& out, const std::string& text, std::size_t width) {
  out << text;
  for (std::size_t i = text.size(); i < width; ++i) out << ' ';
  out << ' ';
}

// /proc/net/route holds the addresses as the hex of their bytes in memory order.
bool AppendRoutes(std::ostringstream& out) {
  std::ifstream in("/proc/net/route");
  if (!in) return false;
  out << "IPv4 Route Table\n";
  Column(out, "Destination", 15);
  Column(out, "Gateway", 15);
  Column(out, "Netmask", 15);
  out << "Interface\n";
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    auto hex = [](const std::string& h) {
      return static_cast<std::uint32_t>(std::strtoul(h.c_str(), nullptr, 16));
    };
    Column(out, Dotted(hex(dest)), 15);
    Column(out, Dotted(hex(gw)), 15);
    Column(out, Dotted(hex(mask)), 15);
    out << iface << "\n";
  }
  return true;
}

void AppendInterfaces(std::ostringstream& out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  out << "Interface List\n";
  Column(out, "Interface", 15);
  Column(out, "Address", 15);
  out << "Netmask\n";
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    std::uint32_t addr = 0, mask = 0;
    std::memcpy(&addr, &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, 4);
    if (p->ifa_netmask)
      std::memcpy(&mask, &reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr, 4);
    Column(out, p->ifa_name ? p->ifa_name : "?", 15);
    Column(out, Dotted(addr), 15);
    out << Dotted(mask) << "\n";
  }
  ::freeifaddrs(list);
}

}  // namespace

bool StartRouteListing(const std::string& fileName) {
  std::ostringstream text;
  const bool haveRoutes = AppendRoutes(text);
  AppendInterfaces(text);
  if (!haveRoutes && text.str().empty()) return false;
  std::FILE* f = std::fopen(fileName.c_str(), "w");
  if (!f) return false;
  const std::string s = text.str();
  const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace plat
