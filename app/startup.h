// The program's wiring: start-up in a fixed order, the one shutdown that every way out goes through,
// the crash handler, and the settings server's thread. The client's context is made by main and
// handed to every part from here: the tray listens to the kernel's events, and the tray and the
// settings server ask for the end of the program through the callback made here.
#pragma once

#include <functional>

struct ClientContext;

// The whole program on the context ctx, with the compression service's host and ports (plain, TLS)
// of its build. Returns 0 when start-up failed (after the message box); otherwise the process ends
// in shutdown.
int qvcMain(ClientContext& ctx, int argc, char** argv, const char* serviceHost, int servicePort, int serviceTlsPort);
// Starts the socket library, makes the program's folder the working directory, loads the options
// and the history and opens the proxy port: 0 ready, 1 the port cannot be bound or listened on, -1
// the socket library did not start, 3 already initialised.
int ProgramInit(ClientContext& ctx);
// Shuts the whole program down once; later callers wait 3000 ms and return.
void ProgramDeinit(ClientContext& ctx);
// The shutdown that the tray's exit item and the settings server's stop address ask for: ProgramDeinit,
// then the end of the process with status 0.
std::function<void()> ShutdownRequest(ClientContext& ctx);
// Makes the tray show ctx and listen to its events, with the program's shutdown for its exit item;
// before the tray thread and the kernel's threads start.
void AttachTray(ClientContext& ctx);
// The crash handler: shutdown of the client given to InstallClientCrashHandler, browser connections
// cut, a fresh instance started, the process ended.
[[noreturn]] void sigtramp_segv(int sig);
// Makes sigtramp_segv the handler of a crash in any thread, for ctx.
void InstallClientCrashHandler(ClientContext& ctx);
// Ends the process after shutdown. Other threads may still run and use the client's state, so
// nothing is destroyed; every stream is flushed first.
[[noreturn]] void EndProcess(int status);
// The settings server's thread: makes the server (once) and serves on the options' settings port
// until it is stopped. Returns 0.
int StartSettingsMan(ClientContext& ctx);
bool qvGetServerState(ClientContext& ctx);
