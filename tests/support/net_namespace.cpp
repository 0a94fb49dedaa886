/*
 * Creates, joins and deletes named network namespaces by running iproute2's ip as a child process
 * and calling setns. Names carry the test's process id, which lets create first clear away
 * namespaces whose process has gone. A NetNamespace owns its name and deletes the namespace when
 * destroyed. Work inside it goes either through command, as a separate program, or through
 * run_inside, on a thread that joins and then ends.
 */
#include "support/net_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace zv::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "zvtest-";

// Looks in fixed places, not in PATH; an empty result means no executable ip was found.
std::string ip_tool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Runs `ip args...` to its end, output discarded; true on status 0.
bool run_ip(std::vector<std::string> args) {
  const std::string ip = ip_tool();
  if (ip.empty()) return false;
  args.insert(args.begin(), ip);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, ip.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as a failure, like a nonzero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Namespaces named after test processes that no longer run: a test killed on its time-out leaves its own.
void remove_abandoned() {
  std::error_code ec;
  // With the error code, a missing /run/netns gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // For "zvtest-4321-0" the prefix is 7 characters and the next dash is at 11, so the id is the
    // 4 characters from 7: "4321". Names without a purely numeric id are left alone.
    const auto dash = name.find('-', std::string_view(kPrefix).size());
    const std::string pid = name.substr(std::string_view(kPrefix).size(), dash - std::string_view(kPrefix).size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it is
    // gone; another error, such as a lack of permission, leaves the namespace in place.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) run_ip({"netns", "delete", name});
  }
}

}  // namespace

std::optional<NetNamespace> NetNamespace::create(std::string* why_not) {
  auto refuse = [why_not](const char* reason) -> std::optional<NetNamespace> {
    if (why_not != nullptr) *why_not = reason;
    return std::nullopt;
  };
  if (::geteuid() != 0) return refuse("network namespaces need root");
  if (ip_tool().empty()) return refuse("iproute2's ip is not installed");
  remove_abandoned();
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter several namespaces within one
  // process.
  const std::string name = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (!run_ip({"netns", "add", name})) return refuse("ip netns add failed");
  // Owns the namespace from here on, so a refusal below also deletes it.
  NetNamespace made(name);
  if (!run_ip({"netns", "exec", name, ip_tool(), "link", "set", "lo", "up"})) {
    return refuse("no loopback in the namespace");
  }
  return made;
}

NetNamespace::~NetNamespace() {
  // A moved-from object has an empty name and deletes nothing, so each namespace is deleted by its
  // last owner alone.
  if (!name_.empty()) run_ip({"netns", "delete", name_});
}

void NetNamespace::enter_on_this_thread() const {
  const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the namespace " + name_);
  // Moves the calling thread only, not the process, which is why run_inside calls it on a thread
  // it then lets end.
  const int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot join the namespace " + name_ + ": " + std::strerror(errno));
}

std::vector<std::string> NetNamespace::command(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {ip_tool(), "netns", "exec", name_});
  return argv;
}

int NetNamespace::listen_on_loopback(std::uint16_t port) const {
  // The descriptor belongs to the whole process and the socket stays in the namespace it was made
  // in, so it goes on listening after the thread has ended.
  return run_inside([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

}  // namespace zv::testing
