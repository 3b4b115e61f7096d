// The process-wide state, defined in one place so that it is built in a known order: the options,
// the route snapshot, the socket set, then the two locks (whose constructors log).
#include "core/qvcKernel.h"

Program_Options ProgramOptions;
std::string sRouteTable;
std::set<plat::Socket> setClientSockets;
qvMutex mtxProgramOptions;
qvMutex mtxSocketSet;

std::atomic<bool> bServerEnabled{false};
std::atomic<bool> bWatchDogEnabled{true};
std::atomic<bool> bOnLine{false};
std::atomic<bool> bAuthFailed{false};
std::atomic<bool> bCrashing{false};
std::atomic<plat::Socket> lsocket{plat::kNoSocket};
std::atomic<plat::Socket> sckWatchDog{plat::kNoSocket};
std::atomic<int> iNoMoneyLogin{0};
std::atomic<int> iServTimeShift{0};
std::atomic<int> iAmountThread{0};
std::atomic<SettingsMan*> SetMan{nullptr};
