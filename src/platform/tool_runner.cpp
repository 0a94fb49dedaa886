#include "platform/tool_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"
#include "platform/process_spawn.hpp"

namespace zv::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Spawns the tool in a new process group, with a fixed, small environment: the tools' output forms must not depend
// on the user's locale.
Result<SpawnedProcess> spawn_tool(const fs::path& program, const std::vector<std::string>& args, int out_fd,
                                  int err_fd) {
  return spawn_process(SpawnRequest{.program = program,
                                    .args = args,
                                    .env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"},
                                    .stdout_fd = out_fd,
                                    .stderr_fd = err_fd});
}

struct Collected {
  std::string out;
  std::string err;
  bool over_cap = false;
};

// Reads one pipe to its end into `into`, stopping when the two pipes together pass the cap.
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& into, Collected& both, std::size_t cap,
                            pid_t group) {
  std::array<char, 8192> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (both.out.size() + both.err.size() + n > cap) {
      both.over_cap = true;
      ::kill(-group, SIGKILL);
      co_return;
    }
    into.append(buffer.data(), n);
  }
}

// Waits until the child has exited (its pidfd turns readable), without reaping it, then ends what is left of
// its group: a process the tool started in the background may hold the output pipes open, and the tool's own
// output stays readable after the writers are gone. The child is not reaped yet, so its group id cannot have
// been reused.
asio::awaitable<void> wait_exit(asio::posix::stream_descriptor& pidfd, pid_t group) {
  boost::system::error_code ec;
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) ::kill(-group, SIGKILL);
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

asio::awaitable<ToolOutput> run_tool(fs::path program, std::vector<std::string> args, ToolLimits limits,
                                     std::shared_ptr<const Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  ToolOutput result;
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) co_return result;
  auto spawned = spawn_tool(program, args, out_write.get(), err_write.get());
  out_write.reset();
  err_write.reset();
  if (!spawned) co_return result;
  result.started = true;
  const pid_t pid = spawned->pid;
  const int pidfd = spawned->pidfd;

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_pipe(executor, out_read.release());
  asio::posix::stream_descriptor err_pipe(executor, err_read.release());
  asio::posix::stream_descriptor exit_watch(executor, pidfd);
  Collected collected;
  if (!clock) clock = system_clock();
  async::ClockTimer timer(executor, clock);
  timer.expires_at(clock->now_monotonic() + limits.time_limit);
  auto racing = async::on_strand((drain(out_pipe, collected.out, collected, limits.output_cap, pid) &&
                                  drain(err_pipe, collected.err, collected, limits.output_cap, pid) &&
                                  wait_exit(exit_watch, pid)) ||
                                 timer.wait());
  auto outcome = co_await std::move(racing);
  if (outcome.index() == 1) {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
  }
  // Whatever is left of the group goes with the tool.
  if (result.timed_out || collected.over_cap) ::kill(-pid, SIGKILL);
  result.exit_code = reap(pid);
  result.over_cap = collected.over_cap;
  result.out = std::move(collected.out);
  result.err = std::move(collected.err);
  co_return result;
}

ToolLocator ToolLocator::system() { return ToolLocator({"/usr/sbin", "/usr/bin", "/bin", "/sbin"}); }

std::optional<fs::path> ToolLocator::find(std::string_view name) const {
  for (const auto& dir : directories_) {
    fs::path candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zv::platform
