#pragma once
// The test applications' output: one JSON value a line on standard output, whole lines from any thread.
#include <cstdio>
#include <mutex>
#include <string>

#include "json/json.hpp"

namespace zv::testing {

inline void print_json_line(const json::Value& value) {
  static std::mutex output_mutex;
  const std::string line = json::dump(value) + "\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zv::testing
