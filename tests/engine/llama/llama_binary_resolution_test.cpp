// Which llama-server a model's engine build runs: the managed install, else (default build only) the first of
// the machine's own builds whose help text mentions "--cache-ram", each path probed once. Fake builds are small
// shell scripts written by the tests; each one appends a line to a runs file whenever it is started.
#include "engine/llama/llama_binary_resolution.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <fstream>
#include <thread>

#include "capability/llama_binary_probe.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::llama {
namespace {

namespace asio = boost::asio;
using testing::run_to_end;
namespace fs = std::filesystem;
using capability::LlamaBinaryProbe;
using Paths = std::vector<fs::path>;

class BinaryResolution : public ::testing::Test {
 protected:
  // "<dir>/<name>/llama-server", a script that records its start and then runs `body`.
  fs::path fake_build(const std::string& name, const std::string& body) {
    const auto path = dir_.path / name / "llama-server";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> '" << runs_.string() << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // How many times each fake build was started, in start order.
  std::vector<std::string> runs() const {
    std::ifstream in(runs_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::optional<fs::path> resolve(capability::LlamaBinaryProbe& probe, const Paths& dirs,
                                  const models::LlamaEngineBuild& build = models::default_llama_engine_build()) {
    return run_to_end(resolve_llama_server_binary(data_, build, probe, dirs));
  }

  testing::TempDir dir_;
  fs::path data_ = dir_.path / "data";
  fs::path runs_ = dir_.path / "runs.txt";
};

TEST(BinaryCandidates, UsualPlacesThenAbsolutePathEntries) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> path;
    Paths expected;
  };
  const fs::path brew = "/opt/homebrew/bin/llama-server";
  const fs::path local = "/usr/local/bin/llama-server";
  const std::vector<Case> cases = {
      {"/home/u", "/a:/b", {"/home/u/.local/bin/llama-server", brew, local, "/a/llama-server", "/b/llama-server"}},
      // Empty and relative entries (and a relative HOME) would let the working directory choose the program.
      {"/home/u",
       ":/a::rel/bin:.:/b:",
       {"/home/u/.local/bin/llama-server", brew, local, "/a/llama-server", "/b/llama-server"}},
      {"relative-home", "/a", {brew, local, "/a/llama-server"}},
      {std::nullopt, std::nullopt, {brew, local}},
      {"", "", {brew, local}},
      // Duplicates stay: a place named twice is tried twice (its answer is kept, so it runs once).
      {"/home/u", "/usr/local/bin:/usr/local/bin", {"/home/u/.local/bin/llama-server", brew, local, local, local}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability::llama_server_candidates(c.home, c.path), c.expected)
        << c.home.value_or("(unset)") << " | " << c.path.value_or("(unset)");
  }
  EXPECT_EQ(llama_server_candidates_in({"relative-dir", "/x", ""}), Paths{"/x/llama-server"});
  for (const auto& d : default_binary_search_dirs()) EXPECT_TRUE(d.is_absolute()) << d;
}

TEST_F(BinaryResolution, FirstBuildThatKnowsCacheRamEachProbedOnce) {
  const auto old_build = fake_build("old", "echo '  --ctx-size N   size of the prompt context'");
  // Help on standard error with a failing exit status still counts.
  const auto on_stderr = fake_build("stderr", "echo '  --cache-ram N   RAM for the prompt cache' >&2; exit 1");
  const auto later = fake_build("later", "echo '--cache-ram'");
  fs::create_directories(dir_.path / "empty");
  const Paths dirs = {dir_.path / "missing", dir_.path / "empty", dir_.path / "old", dir_.path / "stderr",
                      dir_.path / "later"};
  capability::LlamaBinaryProbe probe;

  EXPECT_EQ(resolve(probe, dirs), on_stderr);
  EXPECT_EQ(runs(), (std::vector<std::string>{old_build.string() + " --help", on_stderr.string() + " --help"}));
  // Answers are kept per path, the negative one too: a second resolution starts nothing.
  EXPECT_EQ(resolve(probe, dirs), on_stderr);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(resolve(probe, {dir_.path / "old", dir_.path / "later"}), later);
  EXPECT_EQ(runs().size(), 3u);

  // A build other than the default one never runs on the machine's own build.
  EXPECT_EQ(resolve(probe, dirs, models::second_llama_engine_build()), std::nullopt);

  // The managed install wins once it is there, without being probed (its help says nothing useful).
  const auto managed = managed_engine_binary_path(data_, models::default_llama_engine_build());
  EXPECT_EQ(managed, data_ / "llama-engine" / "b10276" / "llama-b10276" / "llama-server");
  fs::create_directories(managed.parent_path());
  std::ofstream(managed) << "#!/bin/sh\nexit 1\n";
  EXPECT_EQ(resolve(probe, dirs), managed);
  const auto second_managed = managed_engine_binary_path(data_, models::second_llama_engine_build());
  fs::create_directories(second_managed.parent_path());
  std::ofstream(second_managed) << "";
  EXPECT_EQ(resolve(probe, dirs, models::second_llama_engine_build()), second_managed);
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(BinaryResolution, AFileThatCannotRunIsPassedOver) {
  const auto not_executable = dir_.path / "plain" / "llama-server";
  fs::create_directories(not_executable.parent_path());
  std::ofstream(not_executable) << "--cache-ram\n";
  fs::create_directories(dir_.path / "a-directory" / "llama-server");
  const auto good = fake_build("good", "echo --cache-ram");
  capability::LlamaBinaryProbe probe;
  EXPECT_EQ(resolve(probe, {dir_.path / "plain", dir_.path / "a-directory", dir_.path / "good"}), good);
}

TEST_F(BinaryResolution, AHangingHelpIsKilledAtItsLimitAndNotAskedAgain) {
  const auto pid_file = dir_.path / "hang.pid";
  const auto hanging = fake_build("hang", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                              ".tmp' '" + pid_file.string() + "'; exec sleep 600");
  auto clock = std::make_shared<ManualClock>();
  capability::LlamaBinaryProbe probe(clock);

  asio::io_context io;
  auto answer = asio::co_spawn(
      io, resolve_llama_server_binary(data_, models::default_llama_engine_build(), probe, {hanging.parent_path()}),
      asio::use_future);
  std::thread runner([&io] { io.run(); });
  // The probe waits on its limit and the script is in its sleep: only then does time pass.
  ASSERT_TRUE(clock->wait_for_listeners(1, std::chrono::seconds(60)));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)))
      << "the hanging build never started";
  clock->advance(std::chrono::seconds(5));
  runner.join();
  EXPECT_EQ(answer.get(), std::nullopt);

  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped before the answer came
  EXPECT_EQ(errno, ESRCH);

  EXPECT_EQ(resolve(probe, {hanging.parent_path()}), std::nullopt);
  EXPECT_EQ(runs().size(), 1u);
}

}  // namespace
}  // namespace zv::engine::llama
