#pragma once
// The WebKit web processes of a window's application: the children of its process that run WebKitWebProcess
// (their name cut to the 15 characters the kernel keeps), found through /proc.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zv::testing {

inline std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it is found from its last ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string command = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && command == "WebKitWebProces" && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace zv::testing
