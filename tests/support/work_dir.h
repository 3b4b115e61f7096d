// A fresh folder that is the working directory while the object lives, so that a test's options
// file and share/ folder never meet another test's.
#pragma once

#include <filesystem>
#include <string>

namespace qvtest {

class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder (creating its folders); bytes as given.
  void Write(const std::string& relative, const std::string& bytes) const;
  // A file's bytes, or an empty text when it is missing.
  std::string Read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

}  // namespace qvtest
