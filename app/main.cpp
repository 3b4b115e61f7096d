// The client program: the proxy, the settings server, the watchdog and the tray in one process.
#include "app/startup.h"
#include "core/qvcKernel.h"

#ifndef QV_SERVICE_HOST
#define QV_SERVICE_HOST "localhost"
#endif
#ifndef QV_SERVICE_PORT
#define QV_SERVICE_PORT 443
#endif
#ifndef QV_SERVICE_TLS_PORT
#define QV_SERVICE_TLS_PORT 8443
#endif

namespace {
// The one client of the process, built before main as its state always was, and never destroyed
// while other threads may use it: the process ends in EndProcess.
ClientContext client;
}  // namespace

int main(int argc, char** argv) { return qvcMain(client, argc, argv, QV_SERVICE_HOST, QV_SERVICE_PORT, QV_SERVICE_TLS_PORT); }
