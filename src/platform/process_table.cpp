/*
 * Reads single facts about processes from /proc, each call opening its files anew and keeping
 * nothing between calls. Finding a listener takes two steps: /proc/net/tcp gives the inodes of the
 * listening sockets, then the descriptors of each process are searched for a link to one of them.
 * Since processes come and go during this, a failed read counts as no answer. A PID returned here
 * may already be out of date when it is used.
 */
#include "platform/process_table.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace zv::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads up to the end of the stream rather than by file size, as files in /proc commonly report
  // a size of 0.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Socket inodes listening on 127.0.0.1:port or 0.0.0.0:port (state 0A) in /proc/net/tcp.
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  // The kernel writes ports as four upper-case hexadecimal digits: 8080 is looked for as ":1F90",
  // which ends the local address "0100007F:1F90".
  const auto wanted = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state == "0A" && local.size() > wanted.size() && local.ends_with(wanted)) inodes.push_back(inode);
  }
  return inodes;
}

bool holds_socket(const fs::path& proc_entry, const std::vector<std::string>& inodes) {
  std::error_code ec;
  // When the directory cannot be opened, as with another user's process, the iterator is at its
  // end at once and the answer is false.
  for (const auto& fd : fs::directory_iterator(proc_entry / "fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(fd.path(), link_ec).string();
    // A descriptor can be closed between the listing and this read; the others are still checked.
    if (link_ec) continue;
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// NUL-separated fields, the last one possibly unterminated.
std::vector<std::string> split_nul(const std::string& raw) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // A final NUL adds no empty field, while an empty field between two NULs is kept: "A=1", NUL,
  // "B=2", NUL gives two entries.
  while (begin < raw.size()) {
    auto end = raw.find('\0', begin);
    if (end == std::string::npos) end = raw.size();
    out.emplace_back(raw, begin, end - begin);
    begin = end + 1;
  }
  return out;
}

}  // namespace

std::optional<pid_t> find_pid_listening_on(std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const auto name = proc.path().filename().string();
    // Only the directories named by digits alone are processes; the test also keeps std::stol from
    // throwing on names such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (holds_socket(proc.path(), inodes)) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

std::optional<std::string> pid_command_line(pid_t pid) {
  auto raw = read_whole(fmt::format("/proc/{}/cmdline", pid));
  // Kernel threads and zombies have an empty command line, which is answered as none.
  if (!raw || raw->empty()) return std::nullopt;
  // The last terminator goes first, or it would turn into a trailing space. Afterwards a space
  // inside an argument looks the same as one between two arguments.
  if (raw->back() == '\0') raw->pop_back();
  for (auto& c : *raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

std::optional<uid_t> process_uid(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    uid_t real = 0;
    // The line lists the real, effective, saved and file system IDs in that order, so the first
    // number is the real one.
    if (fields >> real) return real;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> process_executable(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<std::string> process_name(pid_t pid) {
  auto name = read_whole(fmt::format("/proc/{}/comm", pid));
  if (!name) return std::nullopt;
  if (name->ends_with('\n')) name->pop_back();
  return name;
}

std::optional<std::vector<std::string>> process_environment(pid_t pid) {
  auto raw = read_whole(fmt::format("/proc/{}/environ", pid));
  // An empty environment gives an empty list, which differs from none.
  if (!raw) return std::nullopt;
  return split_nul(*raw);
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name is in parentheses and may itself hold spaces or parentheses: count fields after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 ..." the rest begins with " S 1", so the first field read is the state,
  // number 3. Twenty reads later `field` holds number 22.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Fields 3 .. 22 follow; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zv::platform
