/*
 * Starts child processes through posix_spawn and builds the environments they are given.
 * SpawnSetup turns a request into file actions and attributes, which the child applies before it
 * runs the program; spawn_process adds the argument and environment arrays, starts the child and
 * opens a pidfd for it. A caller receives either both the PID and the pidfd or an error with no
 * child left behind. The umask is the one piece of process-wide state changed here, and it is put
 * back right after the spawn.
 */
#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

extern char** environ;

namespace zv::platform {

namespace {

// umask is process-wide: a spawn that needs 077 holds this lock while the mask is changed.
std::mutex& umask_mutex() {
  static std::mutex m;
  return m;
}

class SpawnSetup {
 public:
  explicit SpawnSetup(const SpawnRequest& request) {
    posix_spawn_file_actions_init(&actions_);
    // File actions run in the order they are added. The redirections must come before the closing
    // of descriptors from 3 up, because the descriptors they copy from may themselves be 3 or
    // higher.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    redirect(1, request.stdout_fd);
    redirect(2, request.stderr_fd);
    if (!request.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, request.working_dir.c_str());
    // Everything else this process holds stays with it, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);

    posix_spawnattr_init(&attr_);
    // Group 0 means a new group whose ID is the child's PID, so a signal to that group also
    // reaches descendants that stayed in it.
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and so does a blocked one, hence both the
    // defaults here and the empty mask below.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Without its flag an attribute set above has no effect.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  void redirect(int target, int fd) {
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions_, fd, target);
    }
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The result points into the strings of `texts`, which must outlive it and stay unchanged until
// the spawn is done. The closing null marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<SpawnedProcess> spawn_process(const SpawnRequest& request) {
  const SpawnSetup setup(request);
  std::vector<std::string> argv_text{request.program.string()};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  auto argv = pointers(argv_text);
  std::vector<std::string> env_text = request.env;
  auto envp = pointers(env_text);

  pid_t pid = -1;
  int rc = 0;
  if (request.owner_only_files) {
    // Two such spawns interleaving could make the second save 077 as the previous mask and leave
    // it in force for the whole process.
    std::lock_guard lock(umask_mutex());
    const mode_t previous = ::umask(077);
    rc = ::posix_spawn(&pid, argv_text.front().c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    ::umask(previous);
  } else {
    rc = ::posix_spawn(&pid, argv_text.front().c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  }
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return fail(::strerror(rc));
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // The text is taken first because kill and waitpid may overwrite errno.
    const std::string error = ::strerror(errno);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(error);
  }
  return SpawnedProcess{pid, pidfd};
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Whole names are compared: an override of "HOME" drops "HOME=/root" but keeps "HOMEPAGE=x".
    // An entry without "=" counts as a name in full.
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

}  // namespace zv::platform
