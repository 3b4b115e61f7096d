// The compression service's host and port, from the build settings. They stand alone in this file
// so that a test build of the client can compile them anew with other values.
#include "core/qvcKernel.h"

#ifndef QV_SERVICE_HOST
#define QV_SERVICE_HOST "localhost"
#endif
#ifndef QV_SERVICE_PORT
#define QV_SERVICE_PORT 443
#endif

std::string serviceHostName = QV_SERVICE_HOST;
int servicePort = QV_SERVICE_PORT;
