// Engine child processes: the stderr tail and its rotating log, line splitting, the child registry, spawning
// with the drain, kills and PID checks, on real processes and files.
#include "engine/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "engine/child_registry.hpp"
#include "engine/stderr_capture.hpp"
#include "platform/process_table.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace zv::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(StderrTail, KeepsTheNewest200LinesOldestFirst) {
  StderrTail tail;
  EXPECT_EQ(tail.snapshot(), "");
  EXPECT_TRUE(tail.snapshot_lines().empty());
  for (int i = 0; i < 250; ++i) tail.push("line " + std::to_string(i));
  auto lines = tail.snapshot_lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines.back(), "line 249");
  auto joined = tail.snapshot();
  EXPECT_TRUE(joined.starts_with("line 50\nline 51\n"));
  EXPECT_TRUE(joined.ends_with("\nline 249"));

  // A search visits the kept lines newest first and stops where the visitor says so.
  std::vector<std::string> visited;
  tail.visit_newest_first([&](std::string_view line) {
    visited.emplace_back(line);
    return line == "line 247";
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"line 249", "line 248", "line 247"}));
  visited.clear();
  tail.visit_newest_first([&](std::string_view line) {
    visited.emplace_back(line);
    return false;
  });
  ASSERT_EQ(visited.size(), 200u);
  EXPECT_EQ(visited.back(), "line 50");
}

TEST(AppendRotating, RotatesOnlyWhenTheNextLineWouldPassTheLimit) {
  testing::TempDir dir;
  const auto log = dir.path / "engine.log";
  // 9 bytes + newline = 10: exactly at the limit, no rotation.
  auto size = append_rotating(log, "123456789", 0, 10, 5);
  EXPECT_EQ(size, 10u);
  EXPECT_FALSE(fs::exists(dir.path / "engine.log.1"));
  // Even an empty line now rotates.
  size = append_rotating(log, "", size, 10, 5);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(read_file(dir.path / "engine.log.1"), "123456789\n");
  EXPECT_EQ(read_file(log), "\n");
}

TEST(AppendRotating, CascadesGenerationsDroppingTheOldestAndSkippingGaps) {
  testing::TempDir dir;
  const auto log = dir.path / "engine.log";
  write_file(log, "live\n");
  for (int g : {1, 2, 4, 5}) write_file(dir.path / ("engine.log." + std::to_string(g)), "gen" + std::to_string(g));
  append_rotating(log, "new", 100, 10, 5);
  EXPECT_EQ(read_file(log), "new\n");
  EXPECT_EQ(read_file(dir.path / "engine.log.1"), "live\n");
  EXPECT_EQ(read_file(dir.path / "engine.log.2"), "gen1");
  EXPECT_EQ(read_file(dir.path / "engine.log.3"), "gen2");
  EXPECT_EQ(read_file(dir.path / "engine.log.5"), "gen4");
  EXPECT_FALSE(fs::exists(dir.path / "engine.log.6"));
}

TEST(RotatingLog, OneAppenderPerPathCreatesAPrivateFile) {
  testing::TempDir dir;
  const auto path = dir.path / "logs" / "shared.log";
  auto a = RotatingLog::for_path(path);
  auto b = RotatingLog::for_path(path);
  EXPECT_EQ(a.get(), b.get());
  a->append("one");
  b->append("two");
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LineSplitter, SplitsCapsAndRepairsLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string cap(kStderrLineCapBytes, 'x');
  const std::vector<Case> cases = {
      {{"a\nb\r\n", "c"}, {"a", "b", "c"}},
      {{"par", "tial\n"}, {"partial"}},
      {{"bad \xff\xfe byte\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte"}},
      {{std::string(1'000'000, 'x') + "\nafter\n"}, {cap, "after"}},
      {{std::string(kStderrLineCapBytes - 1, 'x'), "yz\n"}, {std::string(kStderrLineCapBytes - 1, 'x') + "y"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.feed(chunk)) got.push_back(std::move(line));
    }
    for (auto& line : splitter.finish()) got.push_back(std::move(line));
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ChildRegistry, SameNameSameSlotAndNoSignalToAnotherProcess) {
  auto a = register_child_slot("test_registry:one");
  auto b = register_child_slot("test_registry:one");
  EXPECT_EQ(a.get(), b.get());
  a->store(::getpid());
  EXPECT_EQ(b->pid(), ::getpid());
  // A recorded start time that does not match (a reused PID) is never signalled.
  EXPECT_FALSE(kill_if_same_process(::getpid(), platform::process_start_ticks(::getpid()).value() + 1));
  a->clear();
  kill_all_tracked_children();  // only zero cells and none of ours: nothing happens
  SUCCEED();
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    io_.stop();
    worker_.join();
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }
  Result<std::unique_ptr<DrainedChild>> spawn(const std::string& script) {
    return spawn_with_drained_stderr(SpawnCommand{"/bin/sh", {"-c", script}, {{"ZV_TEST_SECRET", "s3cret"}}},
                                     dir_.path / "logs" / "child.log");
  }

  testing::TempDir dir_;
  asio::io_context io_;
  std::thread worker_;
  std::shared_ptr<const Clock> clock_ = system_clock();
};

TEST_F(ChildProcessTest, DrainsStderrIntoTailAndLogWithPrivateFilesAndTheGivenEnvironment) {
  auto child = spawn("echo one >&2; printf 'two\\r\\n' >&2; echo $ZV_TEST_SECRET >&2; touch " +
                     (dir_.path / "made").string() + "; exit 3");
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(run((*child)->wait_exit(std::chrono::seconds(10), clock_)));
  EXPECT_EQ((*child)->child().try_wait(), "exit status: 3");
  // Whoever waited for the exit finds every line in the log and the tail at once.
  EXPECT_EQ(read_file(dir_.path / "logs" / "child.log"), "one\ntwo\ns3cret\n");
  EXPECT_EQ((*child)->tail()->snapshot(), "one\ntwo\ns3cret");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // umask 077
}

// The exit is told by the drain's watch on the child, with no wait call while it runs; whoever sees it also sees
// everything the child wrote before it went, and an exit that comes while stderr stays quiet is seen as well.
TEST_F(ChildProcessTest, ExitIsSeenOnlyOnceTheLastWordsAreInTheTail) {
  const std::string gate = (dir_.path / "go").string();
  auto child = spawn("echo started >&2; while [ ! -e " + gate + " ]; do sleep 0.01; done; echo last words >&2; exit 4");
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testing::wait_until([&] { return (*child)->tail()->snapshot() == "started"; }));
  EXPECT_FALSE((*child)->exited());
  std::ofstream(gate) << "";
  ASSERT_TRUE(testing::wait_until([&] { return (*child)->exited(); }));
  EXPECT_EQ((*child)->tail()->snapshot(), "started\nlast words");
  EXPECT_EQ((*child)->child().try_wait(), "exit status: 4");

  auto quiet = spawn("exec sleep 100");
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE((*quiet)->exited());
  ::kill((*quiet)->child().pid(), SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return (*quiet)->exited(); }));
  EXPECT_EQ((*quiet)->child().try_wait(), "signal: 9 (SIGKILL)");
}

// A reader that needs the child's latest lines (the log of an engine that just came up) gets them at once, not
// after the drain's pause for a burst.
// The tail alone (a reply's reader holds only the tail) asks the same, and once the child is gone at once.
TEST_F(ChildProcessTest, AReaderInAHurryGetsWhatTheChildWroteBeforeTheCall) {
  const std::string written = (dir_.path / "written").string();
  const std::string again = (dir_.path / "again").string();
  ASSERT_EQ(::mkfifo(again.c_str(), 0600), 0);
  auto child = spawn("echo ready >&2; touch " + written + "; read x < " + again + "; echo done >&2; touch " + written +
                     ".2; exec sleep 100");
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(written); }));
  run((*child)->take_stderr_now());
  EXPECT_EQ((*child)->tail()->snapshot(), "ready");

  std::ofstream(again) << "go\n";
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(written + ".2"); }));
  const auto tail = (*child)->tail();
  run(tail->catch_up());
  EXPECT_EQ(tail->snapshot(), "ready\ndone");

  run((*child)->kill_and_reap(std::chrono::seconds(10), clock_));
  (*child).reset();
  run(tail->catch_up());
}

TEST_F(ChildProcessTest, KillAndReapEndsALiveChildAndAMissingProgramIsASpawnError) {
  auto child = spawn("exec sleep 100");
  ASSERT_TRUE(child.ok());
  const pid_t pid = (*child)->child().pid();
  EXPECT_EQ(::getpgid(pid), pid);  // its own process group
  EXPECT_TRUE(run((*child)->kill_and_reap(std::chrono::seconds(10), clock_)));
  EXPECT_EQ((*child)->child().try_wait(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(run(confirm_pid_exited(pid, std::chrono::seconds(0), clock_)));
  EXPECT_TRUE(run(confirm_pid_exited(0, std::chrono::seconds(0), clock_)));

  auto missing = spawn_with_drained_stderr(SpawnCommand{dir_.path / "no-such-program", {}, {}},
                                           dir_.path / "missing-logs" / "x.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_TRUE(fs::exists(dir_.path / "missing-logs"));
  EXPECT_FALSE(fs::exists(dir_.path / "missing-logs" / "x.log"));
}

// A sweep that comes while a child is between its start and its record waits for the record and kills the child;
// a slot that still records a live process keeps it and reports the new child as not recorded.
TEST_F(ChildProcessTest, ASweepDuringAStartKillsTheChildOnceItIsRecorded) {
  auto slot = register_child_slot("test_registry:sweep");
  std::unique_ptr<DrainedChild> started;
  std::atomic<bool> swept = false;
  std::thread sweep;
  {
    const auto starting = hold_off_sweep();
    sweep = std::thread([&] {
      kill_all_tracked_children();
      swept = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(swept);
    auto child = spawn("exec sleep 100");
    ASSERT_TRUE(child.ok());
    started = std::move(child).value();
    ASSERT_TRUE(slot->store(started->child().pid()));
  }
  sweep.join();
  ASSERT_TRUE(run(started->wait_exit(std::chrono::seconds(10), clock_)));
  EXPECT_EQ(started->child().try_wait(), "signal: 9 (SIGKILL)");
  slot->clear();

  auto first = spawn_recorded(SpawnCommand{"/bin/sh", {"-c", "exec sleep 100"}, {}}, dir_.path / "a.log", *slot);
  ASSERT_TRUE(first.ok() && first->recorded);
  auto second = spawn_recorded(SpawnCommand{"/bin/sh", {"-c", "exec sleep 100"}, {}}, dir_.path / "b.log", *slot);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->recorded);
  EXPECT_EQ(slot->pid(), first->child->child().pid());
  for (auto* child : {&first->child, &second->child}) run((*child)->kill_and_reap(std::chrono::seconds(10), clock_));
  slot->clear();
}

TEST_F(ChildProcessTest, ADroppedChildIsKilledAndReapedAlsoAfterAWaitThatEndedAtItsLimit) {
  for (const bool waited : {false, true}) {
    SCOPED_TRACE(waited);
    pid_t pid = 0;
    {
      auto child = spawn("exec sleep 100");
      ASSERT_TRUE(child.ok());
      pid = (*child)->child().pid();
      // The wait watches the child through a duplicate of its pidfd, which shares (and leaves) non-blocking mode.
      if (waited) {
        EXPECT_FALSE(run((*child)->wait_exit(std::chrono::milliseconds(1), clock_)));
      }
    }
    EXPECT_NE(::kill(pid, 0), 0);  // neither running nor left a zombie
  }
}

// The wait's time limit and its watch of the exit run on whichever thread of the executor picks them up: a limit
// that ends the watch, or an exit that ends the limit, must never run beside the other's own steps
// (ThreadSanitizer's run tells). Children that exit at once and children that outlive their limit, side by side.
TEST_F(ChildProcessTest, WaitsForExitsAndLimitsOnAnExecutorOfManyThreads) {
  constexpr int kChildren = 12;
  asio::io_context shared(4);
  std::vector<std::unique_ptr<DrainedChild>> children;
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < kChildren; ++i) {
    const bool exits = i % 2 == 0;
    auto child = spawn(exits ? "exit 0" : "exec sleep 100");
    ASSERT_TRUE(child.ok()) << child.error();
    children.push_back(std::move(child).value());
    waits.push_back(asio::co_spawn(
        shared, children.back()->wait_exit(exits ? std::chrono::seconds(30) : std::chrono::milliseconds(5), clock_),
        asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&shared] { shared.run(); });
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(waits[i].get(), i % 2 == 0) << "child " << i;
}

TEST_F(ChildProcessTest, AChildHoldsOnlyTheStandardDescriptors) {
  // Descriptors of this process that are not close-on-exec, as Asio's sockets are not.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  auto child = spawn_with_drained_stderr(SpawnCommand{"/bin/sleep", {"100"}, {}}, dir_.path / "logs" / "child.log");
  ASSERT_TRUE(child.ok());
  const auto fd_dir = fs::path("/proc") / std::to_string((*child)->child().pid()) / "fd";
  std::set<std::string> held;
  // The program may hold a file of its own for a moment while it starts (its locale); an inherited one stays.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        held.clear();
        for (const auto& fd : fs::directory_iterator(fd_dir)) held.insert(fd.path().filename().string());
        return held == std::set<std::string>{"0", "1", "2"};
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(held, (std::set<std::string>{"0", "1", "2"}));
  ::close(file);
  ::close(socket);
}

// A failed read of a child's stderr ends the drain with its line on the gateway's standard error. The read is made
// to fail by putting a directory, which cannot be read, in place of the gateway's end of the child's stderr pipe.
TEST_F(ChildProcessTest, AFailedStderrReadEndsTheDrainWithItsLine) {
  const auto log = dir_.path / "logs" / "child.log";
  auto child = spawn_with_drained_stderr(SpawnCommand{"/bin/sleep", {"100"}, {}}, log);
  ASSERT_TRUE(child.ok());
  const auto pipe = fs::read_symlink(fs::path("/proc") / std::to_string((*child)->child().pid()) / "fd" / "2");
  int drained = -1;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == pipe) drained = std::stoi(fd.path().filename().string());
  }
  ASSERT_GE(drained, 0) << "no descriptor of this process reads " << pipe;

  const auto captured = dir_.path / "gateway-stderr.txt";
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_EQ(::dup2(file, 2), 2);
  ::close(file);
  const int directory = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::dup2(directory, drained);
  ::close(directory);
  (*child)->child().kill();  // the end of the pipe wakes the drain, which then reads the directory
  const std::string line = "zorvane: child_io::drain_loop: real I/O error reading child stderr for " + log.string() +
                           ": Is a directory \u2014 drain loop exiting, this child's stderr log stops updating\n";
  const bool written = testing::wait_until([&] { return read_file(captured).find(line) != std::string::npos; },
                                           std::chrono::seconds(10));
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(written) << read_file(captured);
}

TEST_F(ChildProcessTest, ConfirmPidExitedGivesUpAtItsLimitOnTheClock) {
  auto manual = std::make_shared<ManualClock>();
  auto future = asio::co_spawn(io_, confirm_pid_exited(::getpid(), std::chrono::seconds(10), manual), asio::use_future);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(manual->wait_for_listeners(1, std::chrono::seconds(5)));
    manual->advance(std::chrono::milliseconds(50));
    if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
  }
  EXPECT_FALSE(future.get());
}

}  // namespace
}  // namespace zv::engine
