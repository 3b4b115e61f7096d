// Files that must survive a crash: the log, private files, replacing in one step, writes past the
// stdio buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kExeSuffix = "";
#endif

// which may have interrupted a thread inside that lock. Safe in a signal handler.
void WriteUnbuffered(std::FILE* f, const void* data, std::size_t len);
// The same, giving up after `ms` milliseconds (0: what can be written at once) when the reader does
// not take the bytes; true when all were written. Safe in a signal handler. It leaves the file's
// writes unblocking: for the crash handler's last lines only.
bool WriteWithin(std::FILE* f, const void* data, std::size_t len, std::uint32_t ms);

// Pushes a written file's bytes to the disk; false when the system reports an error.
bool SyncFile(std::FILE* f);
// Opens a log file for appending, creating it when missing: on POSIX readable and writable by its
// owner only (an existing file is made so too); on Windows shared so that other processes may read
// and write it and it may be renamed or deleted while it is open. nullptr on failure.
std::FILE* OpenLogFile(const std::string& path);
// Puts `from` in the place of `to` in one step (an existing `to` is replaced).
bool ReplaceFile(const std::string& from, const std::string& to);
// Opens a file for writing in binary mode, created or cut to zero length, that only its owner can
// read: mode 0600 on POSIX (an existing file is narrowed too); on Windows the file takes the rights
// of the user's own folder. nullptr on failure.
std::FILE* CreatePrivateFile(const std::string& path);
// Takes the rights of every other user away from an existing file (POSIX; nothing on Windows, where
// the folder's rights apply). False when the file exists and could not be changed.
bool RestrictToOwner(const std::string& path);

}  // namespace plat
