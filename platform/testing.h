// What only tests and the tools that run the real programs use: a program started and waited for,
// and child processes of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Runs a program directly (no shell) and waits for it; its exit status, or -1 when it did not start.
int RunAndWait(const std::string& program, const std::vector<std::string>& args);

// A child process of our own, for tests and tools that run the real programs.
struct Process;
Process* StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir);
// Waits up to timeoutMs (0: just look) for the process to end; false while it still runs. The exit
// status is -1 when it ended by a signal.
bool WaitProcess(Process* p, std::uint32_t timeoutMs, int* exitStatus);
void StopProcess(Process* p);   // asks it to end (SIGTERM; on Windows it is ended)
void KillProcess(Process* p);   // ends it at once
void ReleaseProcess(Process* p);
int ProcessId(const Process* p);

}  // namespace plat
