/*
 * These tests follow child processes through a registry keyed by model id. A pid is recorded, a
 * guard drops the entry when its scope ends, and cancelling or killing signals the process but
 * leaves the entry for the guard. The tests fork real sleepers where a signal is expected and reap
 * them themselves.
 */
#include "mlx_provision/child_tracking.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv::mlx_provision {
namespace {

pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(ChildTracking, CancelKillsTheTrackedDownloadAndMarksItOnce) {
  EXPECT_FALSE(cancel_download("m"));
  EXPECT_FALSE(take_download_cancelled("m"));

  const pid_t child = sleeper();
  {
    track_download_pid("m", child);
    DownloadPidGuard guard("m");
    EXPECT_TRUE(cancel_download("m"));
    // The child has not been reaped yet, so its pid still names it and a second cancel succeeds as
    // well.
    EXPECT_TRUE(cancel_download("m"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(tracked_download_pid("m"), child);  // until the step is done with it
    EXPECT_TRUE(take_download_cancelled("m"));
    // Taking the mark clears it, so two cancels still leave a single mark.
    EXPECT_FALSE(take_download_cancelled("m"));
  }
  EXPECT_EQ(tracked_download_pid("m"), 0);
}

TEST(ChildTracking, ASecondChildReplacesTheFirstAndAGuardRemovesTheModel) {
  // These pids are made up, which is fine because this test sends no signal.
  track_setup_pid("s", 111'111);
  {
    SetupPidGuard first("s");
    track_setup_pid("s", 222'222);
    EXPECT_EQ(tracked_setup_pid("s"), 222'222);
  }
  EXPECT_EQ(tracked_setup_pid("s"), 0);
}

TEST(ChildTracking, KillAllLeavesTheEntriesInPlace) {
  const pid_t child = sleeper();
  track_setup_pid("k", child);
  SetupPidGuard guard("k");
  ensure_setup_atexit_registered();
  ensure_setup_atexit_registered();
  kill_all_tracked_setup_children();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(tracked_setup_pid("k"), child);
}

}  // namespace
}  // namespace zv::mlx_provision
