#include "core/qvcKernel.h"

// placeholder: built by the compression service work.
int watchDogRoutine(void*) { return 0; }
bool qvIsOnLine() { return bOnLine; }
bool qvNoMoney() { return iNoMoneyLogin != 0; }
bool qvAuthFailed() { return bAuthFailed; }
