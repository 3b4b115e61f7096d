#include "core/qvcKernel.h"

// placeholder: built by the compression service work.
void processRequestWithService(ThreadArgs*) {}
