/*
 * Helpers that lay out files of an exact size and spell sizes in binary gigabytes.
 */
#pragma once
// Small trees under a temporary application-data directory.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zv::testing {

// Parent directories are created first; an existing file is truncated.
inline void write_file(const std::filesystem::path& path, std::size_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

inline std::uint64_t gib(std::uint64_t n) { return n * 1'073'741'824ULL; }

}  // namespace zv::testing
