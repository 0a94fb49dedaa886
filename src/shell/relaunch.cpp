#include "shell/relaunch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace zv::shell {

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

namespace {

// In the forked child, where only async-signal-safe calls may run: waits until every write end of the pipe is
// closed (this process has ended), then becomes the new copy.
[[noreturn]] void wait_then_exec(int wait_fd, const char* program, char* const argv[]) {
  // Nothing of this process may stay open in the new copy: above all not the gateway's listening socket.
  if (wait_fd > 3) ::close_range(3, static_cast<unsigned>(wait_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(wait_fd) + 1, ~0U, 0);
  ::setsid();
  char byte;
  while (::read(wait_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(wait_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, environ);
  ::_exit(127);
}

}  // namespace

Status relaunch_after_exit(const std::filesystem::path& executable) {
  std::string program = executable.string();
  std::vector<char*> argv{program.data(), nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("Cannot restart: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(std::string("Cannot restart: ") + std::strerror(error));
  }
  if (pid == 0) {
    ::close(fds[1]);
    wait_then_exec(fds[0], program.c_str(), argv.data());
  }
  // The write end stays open in this process until it ends.
  ::close(fds[0]);
  return {};
}

}  // namespace zv::shell
