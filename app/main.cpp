// The client program: the proxy, the settings server, the watchdog and the tray in one process.
#include "core/qvcKernel.h"

int main(int argc, char** argv) { return qvcMain(argc, argv); }
