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

#ifndef QV_CONNECT_TIMEOUT_MS
#define QV_CONNECT_TIMEOUT_MS 30000u
#define QV_REQUEST_TIMEOUT_MS 60000u
#define QV_ANSWER_TIMEOUT_MS 120000u
#define QV_TUNNEL_IDLE_TIMEOUT_MS 600000u
#endif
QvTimeouts qvTimeouts{{QV_CONNECT_TIMEOUT_MS}, {QV_REQUEST_TIMEOUT_MS}, {QV_ANSWER_TIMEOUT_MS}, {QV_TUNNEL_IDLE_TIMEOUT_MS}};
std::atomic<int> iTunnelPort{443};
std::atomic<int> iAmountTunnel{0};
