// Start-up of the shipped gateway as users start it, beside llama-server's own start in the same run: the time from
// spawning the executable to its first answer, and its resident memory once it idles (with the number of shared
// objects it has mapped). The zorvane executable runs headless (no display in its environment) on its fixed
// address, in a network namespace of the benchmark's own (needs root); llama-server serves the tiny GGUF there too.
//   BM_ZorvaneFirstStart:  a fresh data directory each time (the gateway key and salt are made and saved);
//   BM_ZorvaneStart:       the data directory of an earlier start (the usual start);
//   BM_LlamaServerFirstAnswer, BM_LlamaServerReady: the anchor with the tiny GGUF, polled on "/health" until it
//   answers at all (503 while it loads the model), and until it answers 200.
// Each is repeated; the aggregates' median is the figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/net_namespace.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_gguf.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kGatewayPort = 54321;
constexpr std::uint16_t kEnginePort = 8080;
constexpr int kRepetitions = 20;
// How long a started program is left alone before its resident memory is read.
constexpr auto kIdleWait = 500ms;

// A program spawned with the benchmark's environment minus `unset` plus `set`, its output discarded.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& set,
          const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool dropped = false;
      for (const auto& u : unset) dropped = dropped || name == u;
      for (const auto& s : set) dropped = dropped || s.starts_with(name + "=");
      if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Asks it to end and waits until it has.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The status code of one GET on a fresh loopback connection; 0 when nothing answers (yet).
unsigned get_status(std::uint16_t port, const char* target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char reply[64] = {};
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(fd, reply, sizeof reply - 1, MSG_WAITALL) >= 12 && std::strncmp(reply, "HTTP/1.1 ", 9) == 0) {
      status = static_cast<unsigned>(std::atoi(reply + 9));
    }
  }
  ::close(fd);
  return status;
}

// Polls until `port` answers `target` (with 200 when `ready`, with any status otherwise); false when the program
// ended or a minute passed first.
bool wait_for_answer(const Program& program, std::uint16_t port, const char* target, bool ready = true) {
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    const unsigned status = get_status(port, target);
    if (ready ? status == 200 : status != 0) return true;
    if (!program.running()) return false;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::size_t mapped_shared_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> objects;
  for (std::string line; std::getline(maps, line);) {
    const auto path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos) objects.insert(line.substr(path));
  }
  return objects.size();
}

struct Start {
  std::vector<std::string> argv;
  std::vector<std::string> set;
  std::vector<std::string> unset;
  std::uint16_t port;
  const char* target;
  bool ready = true;  // the first 200 answer counts, not the first answer
};

// One start measured: spawn to first 200 answer as the iteration's time, then resident memory once idle.
void measure_start(benchmark::State& state, const zv::testing::NetNamespace& ns, const Start& start) {
  double rss = 0;
  double objects = 0;
  for (auto _ : state) {
    const auto error = ns.run_inside([&]() -> std::optional<std::string> {
      const auto begin = Clock::now();
      Program program(start.argv, start.set, start.unset);
      if (program.pid() <= 0) return "could not spawn " + start.argv[0];
      if (!wait_for_answer(program, start.port, start.target, start.ready)) return start.argv[0] + " never answered";
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
      std::this_thread::sleep_for(kIdleWait);
      rss = resident_mb(program.pid());
      objects = static_cast<double>(mapped_shared_objects(program.pid()));
      program.stop();
      return std::nullopt;
    });
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
  }
  state.counters["idle_rss_MB"] = rss;
  state.counters["shared_objects"] = objects;
}

std::optional<zv::testing::NetNamespace> bench_namespace(benchmark::State& state) {
  std::string why_not;
  auto ns = zv::testing::NetNamespace::create(&why_not);
  if (!ns) state.SkipWithError(why_not.c_str());
  return ns;
}

Start zorvane_start(const fs::path& dir) {
  return {{ZV_EXECUTABLE},
          {"XDG_DATA_HOME=" + (dir / "xdg").string(), "HOME=" + (dir / "home").string()},
          {"DISPLAY", "WAYLAND_DISPLAY"},
          kGatewayPort,
          "/api/gateway/status"};
}

void BM_ZorvaneFirstStart(benchmark::State& state) {
  auto ns = bench_namespace(state);
  if (!ns) return;
  zv::testing::TempDir dir("zv-start-bench-");  // each repetition is a run of its own
  measure_start(state, *ns, zorvane_start(dir.path));
}

void BM_ZorvaneStart(benchmark::State& state) {
  auto ns = bench_namespace(state);
  if (!ns) return;
  static zv::testing::TempDir dir("zv-start-bench-");
  static const bool primed = ns->run_inside([&] {
    const auto start = zorvane_start(dir.path);
    Program program(start.argv, start.set, start.unset);
    if (!wait_for_answer(program, start.port, start.target)) return false;
    // The first start saves the gateway key once it serves.
    const auto state_file = dir.path / "xdg" / "com.velmox.zorvane" / "zorvane-state.json";
    while (!fs::exists(state_file) && program.running()) std::this_thread::sleep_for(1ms);
    program.stop();
    return fs::exists(state_file);
  });
  if (!primed) {
    state.SkipWithError("the first start never answered");
    return;
  }
  measure_start(state, *ns, zorvane_start(dir.path));
}

// llama-server with the tiny model: its first answer (503 while it loads the model) and its first 200 answer.
Start llama_server_start(bool ready) {
  static zv::testing::TempDir dir("zv-start-bench-");
  static const auto tiny = zv::testing::write_tiny_llama_model(dir.path);
  return {{zv::testing::llama_server_binary().string(), "-m", tiny.model.string(), "--host", "127.0.0.1", "--port",
           std::to_string(kEnginePort), "-c", "256", "-np", "1", "-t", "2", "-tb", "2"},
          {},
          {},
          kEnginePort,
          "/health",
          ready};
}

void BM_LlamaServerFirstAnswer(benchmark::State& state) {
  auto ns = bench_namespace(state);
  if (ns) measure_start(state, *ns, llama_server_start(false));
}

void BM_LlamaServerReady(benchmark::State& state) {
  auto ns = bench_namespace(state);
  if (ns) measure_start(state, *ns, llama_server_start(true));
}

void configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
  b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_LlamaServerFirstAnswer)->Apply(configure);
BENCHMARK(BM_LlamaServerReady)->Apply(configure);
BENCHMARK(BM_ZorvaneFirstStart)->Apply(configure);
BENCHMARK(BM_ZorvaneStart)->Apply(configure);

}  // namespace
