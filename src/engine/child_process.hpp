#pragma once
// Engine child processes: spawned from an argument vector (never through a shell) with umask 077, in a process
// group of their own, standard input from /dev/null, standard output to /dev/null and standard error to a pipe
// that a drain thread reads for the child's whole life. Waits and kills go through a pidfd, so
// they never reach a process that merely reuses the PID.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stderr_capture.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::engine {

struct SpawnCommand {
  std::filesystem::path program;                         // absolute path, run as it is
  std::vector<std::string> args;                         // without the program name
  std::vector<std::pair<std::string, std::string>> env;  // set in the child on top of the gateway's own
  std::filesystem::path working_dir;                     // empty: the gateway's own
};

// Sees every stderr line of a child as the drain reads it (on the drain's thread).
using StderrLineObserver = std::function<void(std::string_view line)>;

// One spawned child, owned by exactly one holder.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // The exit as the platform describes it ("exit status: 1", "signal: 9 (SIGKILL)") once the child has exited
  // and was reaped; none while it runs.
  std::optional<std::string> try_wait();
  // SIGKILL through the pidfd; nothing once reaped.
  void kill();
  bool reaped() const { return exit_.has_value(); }

 private:
  void wait_until_reaped();

  pid_t pid_;
  int pidfd_;
  std::optional<std::string> exit_;
};

// A spawned child with its stderr drained into the tail and its rotating log.
class DrainedChild {
 public:
  struct DrainState;
  DrainedChild(std::unique_ptr<ChildProcess> child, std::shared_ptr<StderrTail> tail,
               std::shared_ptr<DrainState> drain);
  ~DrainedChild();

  ChildProcess& child() { return *child_; }
  const std::shared_ptr<StderrTail>& tail() const { return tail_; }
  // True once the child has exited (it is then reaped). Costs no system call while the child runs: the drain
  // thread watches its pidfd.
  bool exited();
  // Waits until the child exits (true, once its stderr is drained) or `limit` passes on `clock` (false).
  boost::asio::awaitable<bool> wait_exit(std::chrono::nanoseconds limit, std::shared_ptr<const Clock> clock);
  // Returns once what the child wrote before the call is in the tail and the log (bounded): the drain otherwise
  // takes a burst only after a pause.
  boost::asio::awaitable<void> take_stderr_now();
  // SIGKILL, wait for the exit, stop the drain; bounded by `limit`: false when the exit was not seen in time.
  boost::asio::awaitable<bool> kill_and_reap(std::chrono::nanoseconds limit, std::shared_ptr<const Clock> clock);

 private:
  boost::asio::awaitable<void> wait_for_last_words();
  boost::asio::awaitable<bool> wait_exit_on_strand(std::chrono::nanoseconds limit, std::shared_ptr<const Clock> clock);

  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<StderrTail> tail_;
  std::shared_ptr<DrainState> drain_;
};

// The name of each drain thread, as the system shows it.
inline constexpr const char* kDrainThreadName = "zv-stderr-drain";

// Spawns the command and starts its drain on a thread of its own. The error is the operating system's text.
Result<std::unique_ptr<DrainedChild>> spawn_with_drained_stderr(const SpawnCommand& command,
                                                                const std::filesystem::path& log_path,
                                                                StderrLineObserver observer = {});

class ChildSlot;

// A started child and whether `slot` recorded it: not when the slot still records another live process (the caller
// then kills the new child).
struct RecordedChild {
  std::unique_ptr<DrainedChild> child;
  bool recorded = false;
};

// `spawn_with_drained_stderr`, and the child recorded in `slot` before any exit sweep can run.
Result<RecordedChild> spawn_recorded(const SpawnCommand& command, const std::filesystem::path& log_path,
                                     ChildSlot& slot, StderrLineObserver observer = {});

// True once `pid` is gone (at once for 0); false when it still exists when `limit` passed. Probes every 50 ms.
boost::asio::awaitable<bool> confirm_pid_exited(pid_t pid, std::chrono::nanoseconds limit,
                                                std::shared_ptr<const Clock> clock);

}  // namespace zv::engine
