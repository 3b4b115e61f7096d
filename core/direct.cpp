#include "core/qvcKernel.h"

// placeholder: built by the proxy core work.
void processRequestDirect(ThreadArgs*) {}
