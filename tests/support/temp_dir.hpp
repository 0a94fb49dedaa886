#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it at the end.

#include <filesystem>
#include <string>
#include <system_error>

#include "util/uuid.hpp"

namespace zv::testing {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "zv-test-") {
    path = std::filesystem::temp_directory_path() / (prefix + util::uuid_v4_simple());
    std::filesystem::create_directories(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace zv::testing
