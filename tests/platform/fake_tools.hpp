#pragma once
// Fake command-line tools: small shell scripts in a temporary directory that stand for the macOS tools, each
// noting its first two arguments in "<tool>.calls" beside it, one line a run.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zv::testing {

inline void write_tool(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  {
    std::ofstream out(path);
    out << "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" | head -n 1 >> \"$0.calls\"\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
}

// How many times the tool ran.
inline int tool_calls(const std::filesystem::path& dir, const std::string& name) {
  std::ifstream in(dir / (name + ".calls"));
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace zv::testing
