#include "tests/support/work_dir.h"

#include <fstream>
#include <iterator>
#include <random>

#include "platform/platform.h"

namespace qvtest {

WorkDir::WorkDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  do {
    path_ = base / ("qvtest-" + std::to_string(plat::CurrentProcessId()) + "-" + std::to_string(rd()));
  } while (!std::filesystem::create_directory(path_));
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

WorkDir::~WorkDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void WorkDir::Write(const std::string& relative, const std::string& bytes) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string WorkDir::Read(const std::string& relative) const {
  std::ifstream f(path_ / relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace qvtest
