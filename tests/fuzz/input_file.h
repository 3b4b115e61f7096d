// For targets whose outside input is a file of the program's folder: each input is written to that
// file, in a folder of the target's own that is made the working directory on the first call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// False when the file could not be written.
inline bool WriteInputFile(const char* target, const char* fileName, const std::uint8_t* data, std::size_t size) {
  static const bool inOwnFolder = [target] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qvfuzz-" + std::string(target) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    return true;
  }();
  (void)inOwnFolder;
  std::FILE* f = std::fopen(fileName, "wb");
  if (!f) return false;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}
