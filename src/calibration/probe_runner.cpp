#include "calibration/probe_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

extern char** environ;

namespace zv::calibration {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::strerror(err); }

// Waits for the child to end and takes its status; the pid is never used again after this.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ProbeRun> run_probe(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("couldn't create a pipe: " + errno_text(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGTERM);
  sigaddset(&default_signals, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &default_signals);

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail(fmt::format("couldn't start {}: {}", path, errno_text(spawned)));
  write_end.reset();

  // A pidfd tells when the child ends even if it closed its outputs early or left a grandchild holding them.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ProbeRun run;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool output_open = true;
  bool exited = false;
  while (output_open || !exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (output_open) fds[count++] = {read_end.get(), POLLIN, 0};
    const bool watch_exit = !exited && pidfd.get() >= 0;
    if (watch_exit) fds[count++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd and with the output closed, look again for the exit every few milliseconds.
    const int wait_ms = count == 0 ? 5 : static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
    const int ready = count == 0 ? 0 : ::poll(fds, count, wait_ms);
    if (count == 0) ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    if (ready < 0 && errno != EINTR) break;
    if (output_open && ready > 0 && fds[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t room = PROBE_OUTPUT_LIMIT - std::min(PROBE_OUTPUT_LIMIT, run.output.size());
        run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        output_open = false;
      }
    }
    if (!exited) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
      }
    }
    // The child ended: its group may still hold the pipe open, so stop reading once nothing more is waiting.
    if (exited && output_open) {
      pollfd more{read_end.get(), POLLIN, 0};
      if (::poll(&more, 1, 0) <= 0) output_open = false;
    }
  }
  // The group dies with the probe: nothing it started outlives it. The child is not reaped yet, so its group id
  // cannot have been reused.
  ::kill(-pid, SIGKILL);
  const int status = reap(pid);
  if (!run.timed_out && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace zv::calibration
