#pragma once
// The whole content of a file, "" when it cannot be read.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zv::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zv::testing
