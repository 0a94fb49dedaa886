// The gateway as a process of its own: the start-up line, SIGTERM and SIGINT ending it with status 0, a
// second copy failing to bind, and a stderr nobody reads any more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"

using namespace zv::gateway;

extern char** environ;

namespace zv::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child spawn_server(const std::string& address, const std::string& dir, const std::string& child_pid_file = "") {
  // Close-on-exec, so that no other child holds a read end: closing ours must leave the pipe without a reader.
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::string program = ZV_GATEWAY_TEST_SERVER;
  char* argv[] = {program.data(), const_cast<char*>(address.c_str()), const_cast<char*>(dir.c_str()),
                  child_pid_file.empty() ? nullptr : const_cast<char*>(child_pid_file.c_str()), nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string read_all(int fd) {
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

int wait_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The port of the start-up line "Zorvane gateway listening on http://127.0.0.1:PORT"; 0 for any other line.
unsigned short listening_port(const std::string& line) {
  const std::string prefix = "Zorvane gateway listening on http://127.0.0.1:";
  if (!line.starts_with(prefix)) {
    ADD_FAILURE() << "unexpected start-up line: " << line;
    return 0;
  }
  return static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
}

TEST(GatewayProcess, StopsWithStatusZeroOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Child child = spawn_server("127.0.0.1:0", (dir.path / "data").string());
    const unsigned short port = listening_port(read_line(child.out));
    ASSERT_NE(port, 0);
    EXPECT_EQ(send_request(port, "GET", "/api/gateway/status").status, 200u);

    // A second copy on the same port fails at the bind and says so on stderr.
    TempDir other;
    Child second = spawn_server("127.0.0.1:" + std::to_string(port), (other.path / "data").string());
    const int second_status = wait_status(second.pid);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) != 0);
    EXPECT_EQ(
        read_all(second.err)
            .rfind("Zorvane gateway: failed to bind 127.0.0.1:" + std::to_string(port) + ": Address already in use", 0),
        0u);
    EXPECT_FALSE(std::filesystem::exists(other.path / "data"));

    ASSERT_EQ(::kill(child.pid, sig), 0);
    const int status = wait_status(child.pid);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    for (int fd : {child.out, child.err, second.out, second.err}) ::close(fd);
  }
}

// The terminal that started the gateway is gone: its stderr is a pipe without a reader. A line written there
// fails with EPIPE instead of ending the process, which goes on serving.
TEST(GatewayProcess, KeepsServingWhenStderrHasNoReader) {
  TempDir dir;
  Child child = spawn_server("127.0.0.1:0", (dir.path / "data").string());
  const unsigned short port = listening_port(read_line(child.out));
  ASSERT_NE(port, 0);
  ::close(child.err);

  try {
    EXPECT_EQ(send_request(port, "POST", "/test/write-stderr").body, "Broken pipe");
    EXPECT_EQ(send_request(port, "GET", "/api/gateway/status").status, 200u);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the gateway stopped answering: " << e.what();
  }
  ::kill(child.pid, SIGTERM);
  const int status = wait_status(child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_status(status);
  ::close(child.out);
}

// The process state letter of `pid` from /proc ('S' sleeping, 'Z' a zombie ...); 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(") ");
  return close == std::string::npos ? '\0' : text[close + 2];
}

TEST(GatewayProcess, SignalKillsTrackedEngineChildrenBeforeExiting) {
  TempDir dir;
  const std::string pid_file = (dir.path / "child.pid").string();
  Child server = spawn_server("127.0.0.1:0", (dir.path / "data").string(), pid_file);
  ASSERT_EQ(read_line(server.out).rfind("Zorvane gateway listening on http://", 0), 0u);
  pid_t engine = -1;
  std::ifstream(pid_file) >> engine;
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  const int status = wait_status(server.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // SIGKILL was sent before the exit; wait for the kernel to finish the child (bounded, never a timing check).
  char state = process_state(engine);
  wait_until(
      [&] {
        state = process_state(engine);
        return state == '\0' || state == 'Z';
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(state == '\0' || state == 'Z') << "engine child still in state " << state;
  if (state != '\0' && state != 'Z') ::kill(engine, SIGKILL);
  for (int fd : {server.out, server.err}) ::close(fd);
}

}  // namespace
}  // namespace zv::testing

namespace zv::testing {
namespace {

// The runtime counts the cores the process may use (here: the test thread's affinity), not the machine's.
TEST(Runtime, IoThreadsFollowTheCpuAffinity) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c) {
    if (CPU_ISSET(c, &original)) cpus.push_back(c);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "fewer than 3 cores to choose from";
  for (std::size_t allowed : {std::size_t{1}, std::size_t{3}}) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(usable_cpus(), allowed);
    EXPECT_EQ(Runtime().io_threads(), std::max<unsigned>(2, static_cast<unsigned>(allowed)));
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(Runtime(5).io_threads(), 5u);
}

}  // namespace
}  // namespace zv::testing
