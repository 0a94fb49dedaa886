// A process killed in the middle of its saves never leaves a broken or mixed state file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "state/state_crash_payload.hpp"
#include "state/state_test_support.hpp"

using namespace zv::state;

extern char** environ;

namespace zv {
namespace {

using state_test::read_file;
using state_test::TempDir;

// Starts the helper and returns once it reports that its saves are running (or it has exited).
pid_t start_saving_helper(const std::string& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  char* args[] = {const_cast<char*>(ZV_STATE_CRASH_HELPER), const_cast<char*>(path.c_str()), nullptr};
  if (::posix_spawn(&pid, ZV_STATE_CRASH_HELPER, &actions, nullptr, args, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  char byte = 0;
  while (pid > 0 && ::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  return pid;
}

TEST(StateCrash, KilledMidSaveLeavesTheOldOrTheNewDocument) {
  TempDir dir;
  const auto path = (dir.path / "zorvane-state.json").string();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 60'000);

  std::uint64_t last_counter = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = start_saving_helper(path);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper stopped on its own in round " << round;

    const auto text = read_file(path);
    ASSERT_TRUE(text.has_value()) << "round " << round;
    auto doc = read_state_document(*text, 0);
    ASSERT_TRUE(doc.ok()) << "round " << round << ": " << doc.error();
    const std::uint64_t counter = doc->last_update_check_at_ms.value_or(0);
    ASSERT_GT(counter, last_counter) << "round " << round << " lost a save that had landed";
    ASSERT_EQ(*text, write_state_document(state_test::crash_document(counter)).value()) << "round " << round;
    last_counter = counter;
  }
}

}  // namespace
}  // namespace zv
