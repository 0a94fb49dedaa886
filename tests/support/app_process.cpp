/*
 * Runs a program as a child process with its three standard streams on pipes. The constructor
 * spawns it and starts two reader threads, which collect standard output as lines and standard
 * error as one text in a shared, mutex-guarded buffer. The waiting calls sleep on that buffer's
 * condition variable until the text they want arrives, the streams end or time runs out. The exit
 * status is kept once the child is reaped, and the destructor relies on it to decide whether to
 * kill.
 */
#include "support/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zv::testing {

namespace {

// Inherited entries named in `changes` are dropped first, then the non-empty ones are appended, so
// a name never appears with both values: {"A": "1", "B": ""} replaces A and removes B.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace

AppProcess::AppProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  // Close-on-exec, so that no other child the test starts holds an end of these pipes.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so the child keeps just these while
  // the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto env_text = environment_with(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: a write end still open in this process would keep the
  // readers from ever seeing end of file.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  out_reader_ = std::thread(read, output_, out[0], true);
  err_reader_ = std::thread(read, output_, err[0], false);
}

AppProcess::~AppProcess() {
  // Without a status the child has not been reaped, so its pid cannot have been reused and the
  // kill reaches the right process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(std::chrono::seconds(30), false);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // A process the program left behind (a restarted copy) may still hold the pipes: its readers are let go.
  std::unique_lock lock(output_->mutex);
  const bool ended =
      output_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return output_->open_streams == 0; });
  lock.unlock();
  for (auto* reader : {&out_reader_, &err_reader_}) {
    if (ended) {
      reader->join();
    } else {
      // Destroying a joinable thread would terminate the test program. The detached reader keeps
      // the buffer alive through its own shared pointer.
      reader->detach();
    }
  }
}

void AppProcess::send_line(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the program's standard input");
  }
}

void AppProcess::read(std::shared_ptr<Output> output, int fd, bool into_lines) {
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    std::lock_guard lock(output->mutex);
    if (!into_lines) {
      output->errors.append(buffer, static_cast<std::size_t>(n));
      output->changed.notify_all();
      continue;
    }
    output->partial.append(buffer, static_cast<std::size_t>(n));
    // A read may end mid-line: "ab\ncd" then "e\n" gives the lines "ab" and "cde".
    for (std::size_t end; (end = output->partial.find('\n')) != std::string::npos;) {
      output->lines.push_back(output->partial.substr(0, end));
      output->partial.erase(0, end + 1);
    }
    output->changed.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(output->mutex);
  // An unterminated last line is stored before the stream counts as ended, so a waiter that sees
  // zero open streams has every line.
  if (into_lines && !output->partial.empty()) output->lines.push_back(std::move(output->partial));
  output->partial.clear();
  --output->open_streams;
  output->changed.notify_all();
}

// `match` runs with the mutex held, so it must not call back into methods that lock it, such as
// lines().
std::optional<std::size_t> AppProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                     std::size_t from, std::chrono::seconds limit) {
  std::unique_lock lock(output_->mutex);
  std::size_t next = from;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; next < output_->lines.size(); ++next) {
      if (match(output_->lines[next])) return next;
    }
    if (output_->open_streams == 0) return std::nullopt;
    // Lines that arrived just as time ran out get one more scan before giving up.
    if (output_->changed.wait_until(lock, give_up) == std::cv_status::timeout && next == output_->lines.size()) {
      return std::nullopt;
    }
  }
}

bool AppProcess::wait_for_error_text(const std::string& text, std::chrono::seconds limit) {
  std::unique_lock lock(output_->mutex);
  return output_->changed.wait_for(lock, limit, [&] {
    return output_->errors.find(text) != std::string::npos || output_->open_streams == 0;
  }) && output_->errors.find(text) != std::string::npos;
}

std::vector<std::string> AppProcess::lines() const {
  std::lock_guard lock(output_->mutex);
  return output_->lines;
}

std::string AppProcess::error_text() const {
  std::lock_guard lock(output_->mutex);
  return output_->errors;
}

std::optional<int> AppProcess::wait_exit(std::chrono::seconds limit, bool output_too) {
  if (status_) return status_;
  // A pidfd becomes readable when the process exits, which lets poll bound the wait; waitpid then
  // collects the status without blocking.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) return std::nullopt;
  pollfd ready{pidfd, POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  ::close(pidfd);
  int status = 0;
  if (polled <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // Exit code 3 gives 3, and SIGKILL (9) gives 137.
  status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (!output_too) return status_;
  // The streams end with the process, unless a child it left behind still holds them.
  std::unique_lock lock(output_->mutex);
  output_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return output_->open_streams == 0; });
  return status_;
}

}  // namespace zv::testing
