#include "engine/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"
#include "engine/child_registry.hpp"
#include "platform/process_spawn.hpp"

namespace zv::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string describe_exit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return fmt::format("exit status: {}", info.si_status);
  const char* name = ::sigabbrev_np(info.si_status);
  if (name) return fmt::format("signal: {} (SIG{})", info.si_status, name);
  return fmt::format("signal: {}", info.si_status);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (!exit_) {
    // An owner that drops a live child kills it and reaps it: no process outlives its holder.
    kill();
    wait_until_reaped();
  }
  ::close(pidfd_);
}

// The pidfd may be in non-blocking mode (a watch through a duplicate of it shares its file status flags), where a
// wait for a child that has not exited yet fails with EAGAIN instead of blocking: wait for readability, then
// reap.
void ChildProcess::wait_until_reaped() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) {
      exit_ = describe_exit(info);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    pollfd exited{pidfd_, POLLIN, 0};
    while (::poll(&exited, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::string> ChildProcess::try_wait() {
  if (exit_) return exit_;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  exit_ = describe_exit(info);
  return exit_;
}

void ChildProcess::kill() {
  if (!exit_) pidfd_send_signal(pidfd_, SIGKILL);
}

// ------------------------------------------------------------------------------------------------ drain

// The pipe's read end, the eventfd that tells the drain thread to stop and a pidfd of the child of its own; all
// closed with the last holder. The drain thread also watches the pidfd, so the child's exit is known without a
// system call by whoever asks.
struct DrainedChild::DrainState {
  int pipe = -1;
  int wake = -1;
  int pidfd = -1;
  // A reader that needs what the child wrote up to now asks through `hurry` (an eventfd) with a ticket from
  // `hurry_asked`; the drain, once it has read the pipe, marks the tickets it saw as done.
  int hurry = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<std::uint64_t> hurry_asked{0};
  std::atomic<std::uint64_t> hurry_done{0};
  std::atomic<bool> exited{false};
  std::atomic<bool> ended{false};  // everything the child wrote is in the tail and the log
  DrainState(int pipe_fd, int wake_fd, int pid_fd) : pipe(pipe_fd), wake(wake_fd), pidfd(pid_fd) {}
  ~DrainState() {
    ::close(pipe);
    ::close(wake);
    if (hurry >= 0) ::close(hurry);
    if (pidfd >= 0) ::close(pidfd);
  }
  DrainState(const DrainState&) = delete;
  DrainState& operator=(const DrainState&) = delete;
  void stop() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  }
};

namespace {

enum class PipeEvent { data, stop, end };

// Engines write a line in pieces (its time stamp, its level, its text), lines in bursts and a request's lines at
// its start and end: a pause after the first byte lets one read take everything written meanwhile, so a busy
// engine costs a wake-up per pause, not one per line or per request. The pipe is enlarged so that the child
// never waits for the drain during the pause.
constexpr auto kBurstPause = std::chrono::milliseconds(250);
constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kReadBytes = 64 * 1024;
// How many 2 ms pauses a wait for an exit gives the drain to take the child's last words (a little over the burst
// pause).
constexpr int kDrainEndChecks = 130;

// Waits for stderr bytes, the stop or the pipe's end; notes the child's exit on the way. With `pipe_open` false
// only the exit and the stop are waited for.
PipeEvent wait_for_pipe(DrainedChild::DrainState& state, bool pipe_open) {
  for (;;) {
    const bool watch_exit = state.pidfd >= 0 && !state.exited.load(std::memory_order_relaxed);
    std::array<pollfd, 4> fds{pollfd{pipe_open ? state.pipe : -1, POLLIN, 0}, pollfd{state.wake, POLLIN, 0},
                              pollfd{watch_exit ? state.pidfd : -1, POLLIN, 0},
                              pollfd{pipe_open ? state.hurry : -1, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return PipeEvent::end;
    }
    if (fds[1].revents != 0) return PipeEvent::stop;
    // Bytes (or the end) first: the exit is noted once what the child wrote is in the tail, so whoever sees it
    // also sees the child's last words.
    if (fds[0].revents != 0 || fds[3].revents != 0) return PipeEvent::data;
    if (fds[2].revents != 0) {
      state.exited.store(true, std::memory_order_release);
      if (!pipe_open) return PipeEvent::end;
    }
  }
}

void observe_lines(const StderrLineObserver& observer, const std::vector<std::string>& lines) {
  if (!observer) return;
  for (const auto& line : lines) observer(line);
}

// The burst pause, cut short by the child's exit, the stop or a reader in a hurry: a child's last words are taken
// at once.
void pause_for_burst(const DrainedChild::DrainState& state) {
  const bool watch_exit = state.pidfd >= 0 && !state.exited.load(std::memory_order_relaxed);
  std::array<pollfd, 3> fds{pollfd{state.wake, POLLIN, 0}, pollfd{watch_exit ? state.pidfd : -1, POLLIN, 0},
                            pollfd{state.hurry, POLLIN, 0}};
  const auto until = std::chrono::steady_clock::now() + kBurstPause;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n >= 0 || errno != EINTR) return;
  }
}

// The newest ticket of the readers that asked for a read since the last one, or 0.
std::uint64_t take_hurry(DrainedChild::DrainState& state) {
  std::uint64_t count = 0;
  if (state.hurry < 0 || ::read(state.hurry, &count, sizeof count) != sizeof count) return 0;
  return state.hurry_asked.load(std::memory_order_acquire);
}

// Reads what the pipe holds (it is non-blocking) into the tail and the log, one read after another while reads
// come back full. False at the end of the pipe or on a read error.

bool take_pending(const DrainedChild::DrainState& state, std::vector<char>& buffer, LineSplitter& splitter,
                  StderrTail& tail, RotatingLog& log, const StderrLineObserver& observer) {
  for (;;) {
    const ssize_t n = ::read(state.pipe, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) {
      std::fprintf(stderr,
                   "zorvane: child_io::drain_loop: real I/O error reading child stderr for %s: %s \u2014 drain loop "
                   "exiting, this child's stderr log stops updating\n",
                   log.path().c_str(), std::strerror(errno));
    }
    if (n <= 0) return false;
    std::vector<std::string> lines = splitter.feed({buffer.data(), static_cast<std::size_t>(n)});
    observe_lines(observer, lines);
    log.append_lines(lines);
    tail.push_lines(lines);  // takes the lines
    if (static_cast<std::size_t>(n) < buffer.size()) return true;
  }
}

// The drain runs on a thread of its own for the child's whole life: a burst of stderr costs one wake-up, the reads
// it takes, one lock of the tail and one write of the log per read, with no hand-over between threads; however
// fast the child writes, the drain wakes at most once per pause. It ends once the child has exited and its
// stderr ended, or when told to stop, writing out an unterminated last line first.
void drain(std::shared_ptr<DrainedChild::DrainState> state, std::shared_ptr<StderrTail> tail,
           std::shared_ptr<RotatingLog> log, StderrLineObserver observer) {
  ::pthread_setname_np(::pthread_self(), kDrainThreadName);
  std::vector<char> buffer(kReadBytes);
  LineSplitter splitter;
  for (;;) {
    const auto event = wait_for_pipe(*state, true);
    bool open = false;
    if (event == PipeEvent::data) {
      pause_for_burst(*state);
      const std::uint64_t asked = take_hurry(*state);
      open = take_pending(*state, buffer, splitter, *tail, *log, observer);
      if (asked != 0) state->hurry_done.store(asked, std::memory_order_release);
    } else if (event == PipeEvent::stop) {
      take_pending(*state, buffer, splitter, *tail, *log, observer);  // what the child wrote before it is stopped
    }
    if (open) continue;
    std::vector<std::string> rest = splitter.finish();
    observe_lines(observer, rest);
    log->append_lines(rest);
    tail->push_lines(rest);
    state->ended.store(true, std::memory_order_release);
    // The end of stderr comes with the child's exit, or just before it shows on the pidfd.
    if (event == PipeEvent::data && !state->exited.load()) wait_for_pipe(*state, false);
    return;
  }
}

// Asks the drain to read the pipe at once and returns once it has (bounded; at once when the drain is gone).
asio::awaitable<void> read_pending_stderr(std::weak_ptr<DrainedChild::DrainState> weak) {
  auto drain = weak.lock();
  if (!drain || drain->hurry < 0) co_return;
  const std::uint64_t ticket = drain->hurry_asked.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::uint64_t one = 1;
  if (::write(drain->hurry, &one, sizeof one) != sizeof one) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < kDrainEndChecks; ++i) {
    if (drain->hurry_done.load(std::memory_order_acquire) >= ticket) co_return;
    if (drain->ended.load(std::memory_order_acquire)) co_return;
    pause.expires_after(std::chrono::milliseconds(2));
    auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)paused;
  }
}

}  // namespace

DrainedChild::DrainedChild(std::unique_ptr<ChildProcess> child, std::shared_ptr<StderrTail> tail,
                           std::shared_ptr<DrainState> drain)
    : child_(std::move(child)), tail_(std::move(tail)), drain_(std::move(drain)) {}

DrainedChild::~DrainedChild() {
  if (drain_) drain_->stop();
}

bool DrainedChild::exited() {
  if (drain_ && drain_->pidfd >= 0 && !drain_->exited.load(std::memory_order_acquire)) return false;
  return child_->try_wait().has_value();
}

// The limit's task cancels the watch of the exit, and the wait cancels the limit's timer: both run on one strand,
// never beside each other on two threads of the caller's executor.
asio::awaitable<bool> DrainedChild::wait_exit(std::chrono::nanoseconds limit, std::shared_ptr<const Clock> clock) {
  co_return co_await async::on_strand(wait_exit_on_strand(limit, std::move(clock)));
}

asio::awaitable<bool> DrainedChild::wait_exit_on_strand(std::chrono::nanoseconds limit,
                                                        std::shared_ptr<const Clock> clock) {
  if (child_->try_wait()) {
    co_await wait_for_last_words();
    co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  const int fd = ::dup(child_->pidfd());
  if (fd < 0) co_return child_->try_wait().has_value();
  auto watch = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
  auto timer = std::make_shared<async::ClockTimer>(executor, clock);
  auto expired = std::make_shared<std::atomic<bool>>(false);
  timer->expires_at(clock->now_monotonic() + limit);
  asio::co_spawn(
      executor,
      [timer, watch, expired]() -> asio::awaitable<void> {
        if (co_await timer->wait()) {
          expired->store(true);
          boost::system::error_code ignored;
          watch->cancel(ignored);
        }
      },
      asio::detached);
  auto [ec] =
      co_await watch->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // The kernel wakes pidfd pollers while the child is still on its way to becoming a zombie, so a wait right after
  // the wake-up can find nothing to reap yet: short pauses follow until the exit is seen (or the limit passes).
  asio::steady_timer pause(executor);
  while (!child_->try_wait() && !expired->load()) {
    pause.expires_after(std::chrono::milliseconds(2));
    auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)paused;
  }
  timer->cancel();
  if (!child_->try_wait()) co_return false;
  co_await wait_for_last_words();
  co_return true;
}

asio::awaitable<void> DrainedChild::take_stderr_now() { co_await read_pending_stderr(drain_); }

// Whoever waited for the exit reads the child's log and tail next: its last words are drained first. A descendant
// still holding the pipe open keeps the drain going; the wait for it is bounded.
asio::awaitable<void> DrainedChild::wait_for_last_words() {
  if (!drain_) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; !drain_->ended.load(std::memory_order_acquire) && i < kDrainEndChecks; ++i) {
    pause.expires_after(std::chrono::milliseconds(2));
    auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)paused;
  }
}

asio::awaitable<bool> DrainedChild::kill_and_reap(std::chrono::nanoseconds limit, std::shared_ptr<const Clock> clock) {
  child_->kill();
  const bool reaped = co_await wait_exit(limit, std::move(clock));
  if (reaped && drain_) drain_->stop();
  co_return reaped;
}

// ------------------------------------------------------------------------------------------------ spawn

Result<std::unique_ptr<DrainedChild>> spawn_with_drained_stderr(const SpawnCommand& command, const fs::path& log_path,
                                                                StderrLineObserver observer) {
  auto log = RotatingLog::for_path(log_path);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail(std::strerror(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const std::string error = std::strerror(errno);
    ::close(wake);
    return fail(error);
  }
  ::fcntl(pipe_fds[0], F_SETPIPE_SZ, kPipeBytes);  // best effort: the system's limit may be lower
  ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);  // the read end only: a file of its own
  auto state = std::make_shared<DrainedChild::DrainState>(pipe_fds[0], wake, -1);

  auto spawned = platform::spawn_process(platform::SpawnRequest{.program = command.program,
                                                                .args = command.args,
                                                                .env = platform::environment_with(command.env),
                                                                .stdout_fd = -1,
                                                                .stderr_fd = pipe_fds[1],
                                                                .owner_only_files = true,
                                                                .working_dir = command.working_dir});
  ::close(pipe_fds[1]);
  if (!spawned) return fail(spawned.error());
  auto child = std::make_unique<ChildProcess>(spawned->pid, spawned->pidfd);
  state->pidfd = ::fcntl(spawned->pidfd, F_DUPFD_CLOEXEC, 0);
  auto tail = std::make_shared<StderrTail>();
  tail->set_catch_up([drain = std::weak_ptr(state)] { return read_pending_stderr(drain); });
  try {
    std::thread(drain, state, tail, std::move(log), std::move(observer)).detach();
  } catch (const std::system_error& e) {
    // Without a drain the child's stderr would fill and freeze it: `child` kills and reaps it as it goes.
    return fail(e.what());
  }
  return std::make_unique<DrainedChild>(std::move(child), std::move(tail), std::move(state));
}

Result<RecordedChild> spawn_recorded(const SpawnCommand& command, const fs::path& log_path, ChildSlot& slot,
                                     StderrLineObserver observer) {
  const auto sweep_waits = hold_off_sweep();
  auto spawned = spawn_with_drained_stderr(command, log_path, std::move(observer));
  if (!spawned) return fail(spawned.error());
  const bool recorded = slot.store((*spawned)->child().pid());
  return RecordedChild{std::move(spawned).value(), recorded};
}

asio::awaitable<bool> confirm_pid_exited(pid_t pid, std::chrono::nanoseconds limit,
                                         std::shared_ptr<const Clock> clock) {
  if (pid == 0) co_return true;
  const auto deadline = clock->now_monotonic() + limit;
  async::ClockTimer timer(co_await asio::this_coro::executor, clock);
  for (;;) {
    if (::kill(pid, 0) != 0) co_return true;
    if (clock->now_monotonic() >= deadline) co_return false;
    timer.expires_at(clock->now_monotonic() + std::chrono::milliseconds(50));
    co_await timer.wait();
  }
}

}  // namespace zv::engine
