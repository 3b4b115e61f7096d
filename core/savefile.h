// Files of the program's folder that hold the user's own data (the options, the traffic history):
// readable by their owner only, and written whole or not at all.
#pragma once

#include <cstddef>
#include <string>

// The file's bytes, or its first maxBytes + 1 bytes when it is longer (the caller tells a file too
// long by the size); false when it cannot be opened or read.
bool ReadWholeFile(const std::string& name, std::string* text, std::size_t maxBytes = static_cast<std::size_t>(-1));
// Puts `text` in the file's place: written to a temporary beside it, pushed to the disk and moved
// over the old file, so that a crash leaves the old file or the new one, never half of one. Writes
// nothing when the file already holds exactly `text`. False, the old file untouched, on any error.
bool WritePrivateFile(const std::string& name, const std::string& text);
// Removes the temporary that an interrupted WritePrivateFile of `name` left; true when there was one.
bool RemoveInterruptedWrite(const std::string& name);
