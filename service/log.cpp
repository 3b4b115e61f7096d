#include "service/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/threads.h"

namespace qvs {

void Log(std::uint64_t conn, const char* format, ...) {
  char msg[1000];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  std::tm tm{};
  plat::UtcCalendar(plat::UtcNow(), &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  char line[1100];
  const int n = conn ? std::snprintf(line, sizeof line, "%s [%llu] %s\n", when, static_cast<unsigned long long>(conn), msg)
                     : std::snprintf(line, sizeof line, "%s %s\n", when, msg);
  // One write per line, so that lines of different connections never interleave.
  if (n > 0) std::fwrite(line, 1, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1, stderr);
}

}  // namespace qvs
