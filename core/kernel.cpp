// The context record's start values: the network time-outs from the build settings, nobody told of
// the kernel's events yet.
#include "core/qvcKernel.h"

#ifndef QV_CONNECT_TIMEOUT_MS
#define QV_CONNECT_TIMEOUT_MS 30000u
#define QV_REQUEST_TIMEOUT_MS 60000u
#define QV_ANSWER_TIMEOUT_MS 120000u
#define QV_TUNNEL_IDLE_TIMEOUT_MS 600000u
#endif

namespace {
ClientEvents noListener;
}  // namespace

ClientContext::ClientContext()
    : qvTimeouts{{QV_CONNECT_TIMEOUT_MS}, {QV_REQUEST_TIMEOUT_MS}, {QV_ANSWER_TIMEOUT_MS}, {QV_TUNNEL_IDLE_TIMEOUT_MS}},
      events(&noListener) {}
