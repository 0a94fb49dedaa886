// Probe children: joined output, exit codes, the time limit with kill and reap, and the engine-binary probe.
#include "calibration/probe_runner.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "calibration/llama_binary_probe.hpp"
#include "support/temp_dir.hpp"

namespace zv::calibration {
namespace {

constexpr std::chrono::milliseconds GENEROUS{60'000};

TEST(ProbeRunner, JoinsOutputAndReportsTheExitCode) {
  const auto run = run_probe("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, GENEROUS);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->output, "out\nerr\n");
  EXPECT_EQ(run->exit_code, std::optional<int>(3));
  EXPECT_FALSE(run->timed_out);

  const auto missing = run_probe("/nonexistent/llama-server", {"--help"}, GENEROUS);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "couldn't start /nonexistent/llama-server: No such file or directory");
}

// Blocks until the process whose id the file holds has ended (or returns at once when it is gone).
void wait_for_end_of(const std::filesystem::path& pid_file) {
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, -1);
  ::close(fd);
}

TEST(ProbeRunner, AChildOverItsLimitIsKilledWithItsGroup) {
  testing::TempDir dir;
  const auto hung_pid = dir.path / "hung.pid";
  const auto run = run_probe(
      "/bin/sh", {"-c", "sleep 600 & echo $! > '" + hung_pid.string() + "'; echo started; exec sleep 600"},
      std::chrono::milliseconds(2000));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, std::nullopt);
  EXPECT_EQ(run->output, "started\n");
  wait_for_end_of(hung_pid);  // hangs (and the test times out) if the group outlived the probe

  // A probe that exits while a child of its own keeps the output open still returns, and that child is ended.
  const auto left_pid = dir.path / "left.pid";
  const auto early =
      run_probe("/bin/sh", {"-c", "sleep 600 & echo $! > '" + left_pid.string() + "'; echo done"}, GENEROUS);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->timed_out);
  EXPECT_EQ(early->output, "done\n");
  EXPECT_EQ(early->exit_code, std::optional<int>(0));
  wait_for_end_of(left_pid);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
}

TEST(LlamaBinaryProbe, ManagedBuildFirstThenTheMachineBuildThatKnowsCacheRam) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path / "old" / "bin");
  std::filesystem::create_directories(dir.path / "new" / "bin");
  write_script(dir.path / "old/bin/llama-server", "echo '  --ctx-size N'");
  write_script(dir.path / "new/bin/llama-server", "echo '  --cache-ram N   RAM for the prompt cache' >&2");

  int runs = 0;
  LlamaBinaryProbe probe([&runs](const std::filesystem::path& p) {
    ++runs;
    return run_probe(p, {"--help"}, LLAMA_HELP_PROBE_LIMIT);
  });
  // The machine's own prefixes may hold a real build: only the test's directories are offered here.
  const std::vector<std::filesystem::path> candidates = {dir.path / "missing/llama-server",
                                                         dir.path / "old/bin/llama-server",
                                                         dir.path / "new/bin/llama-server"};
  EXPECT_EQ(probe.resolve(dir.path / "managed/llama-server", true, candidates),
            std::optional(dir.path / "new/bin/llama-server"));
  EXPECT_EQ(probe.resolve(dir.path / "managed/llama-server", false, candidates), std::nullopt);
  const int after_first = runs;
  EXPECT_EQ(probe.resolve(dir.path / "managed/llama-server", true, candidates),
            std::optional(dir.path / "new/bin/llama-server"));
  EXPECT_EQ(runs, after_first);  // answers are kept per path

  std::filesystem::create_directories(dir.path / "managed");
  write_script(dir.path / "managed/llama-server", "exit 1");
  EXPECT_EQ(probe.resolve(dir.path / "managed/llama-server", false, candidates),
            std::optional(dir.path / "managed/llama-server"));

  EXPECT_EQ(llama_server_candidates("/home/u", "/a::/b"),
            (std::vector<std::filesystem::path>{"/home/u/.local/bin/llama-server", "/opt/homebrew/bin/llama-server",
                                                "/usr/local/bin/llama-server", "/a/llama-server", "/b/llama-server"}));
  EXPECT_EQ(llama_server_candidates("", std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace zv::calibration
