// Probe children through the one tool runner: a child over its limit and anything its group left running are
// killed and reaped; the engine-binary probe.
#include "capability/llama_binary_probe.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "platform/tool_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::calibration {
namespace {

namespace asio = boost::asio;
using testing::run_to_end;
constexpr std::chrono::milliseconds GENEROUS{60'000};

platform::ToolOutput run_sh(const std::string& script, std::chrono::milliseconds limit) {
  return run_to_end(platform::run_tool("/bin/sh", {"-c", script}, platform::ToolLimits{limit}, system_clock()));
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

TEST(ProbeChildren, AChildOverItsLimitIsKilledWithItsGroup) {
  testing::TempDir dir;
  const auto hung_pid = dir.path / "hung.pid";
  const auto run = run_sh("sleep 600 & echo $! > '" + hung_pid.string() + "'; echo started; exec sleep 600",
                          std::chrono::milliseconds(2000));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_EQ(run.out, "started\n");
  wait_for_end_of(hung_pid);  // hangs (and the test times out) if the group outlived the probe

  // A probe that exits while a child of its own keeps the output open returns at once, and that child is ended.
  const auto left_pid = dir.path / "left.pid";
  const auto early = run_sh("sleep 600 & echo $! > '" + left_pid.string() + "'; echo done", GENEROUS);
  EXPECT_FALSE(early.timed_out);
  EXPECT_EQ(early.out, "done\n");
  EXPECT_EQ(early.exit_code, std::optional<int>(0));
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
  capability::LlamaBinaryProbe probe(system_clock(), [&runs](const std::filesystem::path& p) {
    ++runs;
    return platform::run_tool(p, {"--help"}, platform::ToolLimits{capability::LLAMA_HELP_PROBE_LIMIT}, system_clock());
  });
  // The machine's own prefixes may hold a real build: only the test's directories are offered here.
  const std::vector<std::filesystem::path> candidates = {
      dir.path / "missing/llama-server", dir.path / "old/bin/llama-server", dir.path / "new/bin/llama-server"};
  const auto managed = dir.path / "managed/llama-server";
  EXPECT_EQ(run_to_end(probe.resolve(managed, true, candidates)), std::optional(dir.path / "new/bin/llama-server"));
  EXPECT_EQ(run_to_end(probe.resolve(managed, false, candidates)), std::nullopt);
  const int after_first = runs;
  EXPECT_EQ(run_to_end(probe.resolve(managed, true, candidates)), std::optional(dir.path / "new/bin/llama-server"));
  EXPECT_EQ(runs, after_first);  // answers are kept per path

  std::filesystem::create_directories(dir.path / "managed");
  write_script(managed, "exit 1");
  EXPECT_EQ(run_to_end(probe.resolve(managed, false, candidates)), std::optional(managed));

  EXPECT_EQ(capability::llama_server_candidates("/home/u", "/a::/b"),
            (std::vector<std::filesystem::path>{"/home/u/.local/bin/llama-server", "/opt/homebrew/bin/llama-server",
                                                "/usr/local/bin/llama-server", "/a/llama-server", "/b/llama-server"}));
  EXPECT_EQ(capability::llama_server_candidates("", std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace zv::calibration
