// The running process: its set-up, its own path and id, the programs it starts and its stop and
// crash handlers.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace plat {

// Makes the process fit for a long-running server: a broken pipe is an error result, not a signal,
// and the standard descriptors exist (so no socket ever gets the number 0).
void ProcessSetup();
std::string OwnExecutablePath();                       // the full path of the running program
bool SetWorkingDirectory(const std::string& dir);
int CurrentProcessId();
// True when the process runs as the POSIX superuser (root), whom some servers refuse to run as;
// false on Windows, which has no such user.
bool IsSuperuser();

// Starts `program` (a path, run directly, never through a shell) with the read end of a pipe as its
// standard input and returns the write end, or nullptr. ClosePipeAndWait closes it and waits until
// the program has ended, returning its exit status (-1 when unknown).
std::FILE* SpawnWithInputPipe(const std::string& program, const std::vector<std::string>& args = {});
int ClosePipeAndWait(std::FILE* pipe);
// Reads from the standard input what is there (waiting until at least one byte is): the number of
// bytes read, 0 at the end of the input, -1 on error.
int ReadInput(void* buf, int len);
// Starts a program directly (no shell) in the working directory and does not wait for it: it lives
// on when the caller ends, holding none of the caller's files, sockets or pipes, in a session (on
// Windows a process group) of its own. Safe in the crash handler. False when it did not start.
bool StartDetached(const std::string& program, const std::vector<std::string>& args);

// Calls handler(signal number) on a segmentation fault in any thread, on a stack of its own so that
// a stack overflow is caught too.
void InstallCrashHandler(void (*handler)(int));
// Calls onStop once, on a thread of its own (never inside a signal handler), when the user or the
// system asks the program to stop: Ctrl-C or a termination signal on POSIX, a console close or
// log-off on Windows. Must be called before any other thread is started. Programs started later
// inherit the request to ignore these signals, so the logger lives on until its input ends.
bool InstallStopHandler(void (*onStop)());

}  // namespace plat
