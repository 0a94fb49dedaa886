// What a streamed chunk costs the gateway as users run it: the shipped zorvane executable, headless in a network
// namespace of its own (needs root), serving the tiny GGUF's catalog row through the real llama-server, whose
// streamed replies come from a stand-in in front of it that writes a long chat completion as fast as the gateway
// reads (every other engine call, the health checks and "/props" among them, reaches the real engine). In the same
// run, taking turns with it: the executable that ZV_OLD_ZORVANE names (an earlier build, for a change measured
// against it), set up the same way in a namespace of its own, and nginx forwarding the same stream from the same
// stand-in (a byte-forwarding hop, the floor). With 1 and 8 concurrent streams: the model has one slot, so a gateway
// serves 8 streams one after another while the other clients wait in its queue, where nginx forwards them side by
// side. Per hop: the hop process's CPU per chunk (all its threads, from /proc) and the chunks per second of wall
// time, and the ratios of the CPU figures.
//
//   ZV_OLD_ZORVANE=/path/to/old/zorvane build/bench_stream_hop
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "anchors.hpp"
#include "bench_support.hpp"
#include "json/json.hpp"
#include "support/app_process.hpp"
#include "support/catalog_picks.hpp"
#include "support/http_client.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/net_namespace.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunks = 100'000;  // content chunks of one streamed reply
constexpr std::uint16_t kGatewayPort = 54321;
// Where the real engine listens in a gateway's namespace, behind the stand-in on the port the gateway chose.
constexpr std::uint16_t kEnginePort = 28080;

const zv::models::LlamaModelSpec& row() { return zv::testing::gguf(); }

// Polls `done` until it holds (true) or `limit` passes (false).
template <class Condition>
bool poll(Condition done, std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One request on a fresh connection, or none when nothing answers (yet).
std::optional<zv::testing::Reply> try_request(const std::string& method, const std::string& target,
                                              const std::string& key, const std::string& body = {}) {
  try {
    return zv::testing::send_request(kGatewayPort, method, target,
                                     {{"x-api-key", key}, {"content-type", "application/json"}}, body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A streamed chat completion POST with `key`, on a connection the server closes after its reply.
std::string streamed_chat_request(const std::string& model, const std::string& key) {
  const std::string body =
      R"({"model":")" + model + R"(","max_tokens":1,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: " + key +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sends `request` to 127.0.0.1:`port` and reads the reply until the server closes the connection: whether it was a
// 200 stream that ended with "[DONE]".
bool stream_to_end(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool whole = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string head;
    std::string tail;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      const std::string_view read(buffer, static_cast<std::size_t>(n));
      if (head.size() < 12) head.append(read.substr(0, 12 - head.size()));
      tail.append(read.substr(read.size() - std::min<std::size_t>(read.size(), 64)));
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    whole = head.starts_with("HTTP/1.1 200") && tail.find("[DONE]") != std::string::npos;
  }
  ::close(fd);
  return whole;
}

// `streams` calls of `one_stream` side by side, each on a thread of its own started from the calling one (and so
// in its network namespace); whether every stream was whole.
bool side_by_side(int streams, const std::function<bool()>& one_stream) {
  std::vector<std::thread> threads;
  std::vector<char> whole(static_cast<std::size_t>(streams), 0);
  for (int i = 0; i < streams; ++i) threads.emplace_back([&, i] { whole[static_cast<std::size_t>(i)] = one_stream(); });
  for (auto& t : threads) t.join();
  return std::all_of(whole.begin(), whole.end(), [](char w) { return w != 0; });
}

// One shipped executable, started as a user starts it in a network namespace of its own, with the model running
// behind the stand-in engine.
class Gateway {
 public:
  Gateway(const fs::path& executable, const fs::path& root)
      : root_(root), ns_(zv::testing::NetNamespace::create(&error_)) {
    if (!ns_) return;
    zv::testing::place_tiny_llama(root_, {&row()}, zv::testing::kClientContext, true, {}, kEnginePort);
    fs::create_directories(root_ / "xdg");
    fs::create_directory_symlink(root_ / "data", root_ / "xdg" / "com.velmox.zorvane");
    fs::create_directories(root_ / "home" / ".local" / "bin");
    fs::create_symlink(root_ / "bin" / "llama-server", root_ / "home" / ".local" / "bin" / "llama-server");
    error_ = ns_->run_inside([&] { return start(executable); });
  }

  ~Gateway() {
    if (!process_) return;
    ns_->run_inside([&] {
      (void)try_request("POST", "/api/llama/server/stop?model_id=" + row().id, key_);
      return 0;
    });
    ::kill(process_->pid(), SIGTERM);
    (void)process_->wait_exit(30s, false);
    process_.reset();
    engine_.reset();
  }

  const std::string& error() const { return error_; }
  double cpu_seconds() const { return zv::bench::other_process_usage(process_->pid()).cpu_seconds; }

  // `streams` streamed chat completions at once; whether each was whole.
  bool stream(int streams) const {
    const std::string request = streamed_chat_request(row().id, key_);
    return ns_->run_inside([&] { return side_by_side(streams, [&] { return stream_to_end(kGatewayPort, request); }); });
  }

 private:
  // Runs inside the namespace: the empty text when the model runs.
  std::string start(const fs::path& executable) {
    process_ = std::make_unique<zv::testing::AppProcess>(
        std::vector<std::string>{executable.string()},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (root_ / "xdg").string()},
                                           {"HOME", (root_ / "home").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}});
    const fs::path state_file = root_ / "data" / "zorvane-state.json";
    const bool serving = poll(
        [&] {
          auto state = zv::json::parse(text_of(state_file));
          if (!state || !state->is_object() || !(*state)["gateway_key"].is_string()) return false;
          key_ = (*state)["gateway_key"].get<std::string>();
          auto status = try_request("GET", "/api/gateway/status", key_);
          return status && status->status == 200;
        },
        60s);
    if (!serving) return executable.string() + " never served: " + process_->error_text();
    // A stream a benchmark run repeats is no runaway client; the streams queued behind one another wait their turn.
    const auto limits = try_request("POST", "/api/settings", key_,
                                    R"({"llama_dispatch_rate_limit":100,"llama_sustained_dispatch_limit":600,)"
                                    R"("llama_sustained_token_limit":100000000,"admission_queue_wait_secs":3600})");
    if (!limits || limits->status != 200) return "the settings were refused: " + (limits ? limits->body : "");
    const auto started = try_request("POST",
                                     "/api/llama/server/start?model_id=" + row().id +
                                         "&context_override=" + std::to_string(zv::testing::kClientContext),
                                     key_);
    if (!started || started->status != 202) return "the model's start was refused: " + (started ? started->body : "");
    const fs::path front_port = root_ / "front-port";
    if (!poll([&] { return fs::exists(front_port); }, 60s)) return "the engine was never launched";
    const auto port = static_cast<std::uint16_t>(std::stoi(text_of(front_port)));
    engine_ = std::make_unique<zv::bench::FastStreamingEngine>(kChunks, port, kEnginePort);
    std::ofstream(root_ / "relay-ready") << "ready";
    std::string state;
    const bool left_starting = poll(
        [&] {
          auto all = try_request("GET", "/api/llama/server/status/all", key_);
          if (!all) return false;
          auto parsed = zv::json::parse(all->body);
          if (!parsed || !parsed->is_array() || parsed->empty()) return false;
          state = (*parsed)[0]["state"].get<std::string>();
          return state != "starting" && state != "stopped";
        },
        120s);
    if (!left_starting || state != "running") return "the model did not reach running: " + state;
    return {};
  }

  std::string error_;
  fs::path root_;
  std::optional<zv::testing::NetNamespace> ns_;
  std::unique_ptr<zv::testing::AppProcess> process_;
  std::unique_ptr<zv::bench::FastStreamingEngine> engine_;
  std::string key_;
};

// A hop the streams go through: its process's CPU so far, and `streams` streams through it at once.
struct Hop {
  std::string name;
  std::function<double()> cpu_seconds;
  std::function<bool(int streams)> stream;
};

// Every hop of the run, set up once: the gateway built here, the one ZV_OLD_ZORVANE names, nginx.
struct Hops {
  zv::testing::TempDir dir{"zv-stream-hop-bench-"};
  std::unique_ptr<Gateway> current;
  std::unique_ptr<Gateway> old;
  zv::bench::FastStreamingEngine nginx_engine{kChunks};
  std::unique_ptr<zv::bench::NginxProxy> nginx;
  std::vector<Hop> hops;
  std::string error;

  Hops() {
    current = std::make_unique<Gateway>(ZV_EXECUTABLE, dir.path / "new");
    if (!current->error().empty()) {
      error = "the gateway built here: " + current->error();
      return;
    }
    hops.push_back({"new", [this] { return current->cpu_seconds(); }, [this](int n) { return current->stream(n); }});
    if (const char* old_executable = std::getenv("ZV_OLD_ZORVANE"); old_executable && *old_executable) {
      old = std::make_unique<Gateway>(old_executable, dir.path / "old");
      if (!old->error().empty()) {
        error = std::string(old_executable) + ": " + old->error();
        return;
      }
      hops.push_back({"old", [this] { return old->cpu_seconds(); }, [this](int n) { return old->stream(n); }});
    }
    nginx = std::make_unique<zv::bench::NginxProxy>(dir.path / "nginx", nginx_engine.port());
    if (!nginx->error().empty()) {
      error = nginx->error();
      return;
    }
    const std::string request = streamed_chat_request(row().id, "unused");
    hops.push_back(
        {"nginx", [this] { return nginx->usage().cpu_seconds; },
         [this, request](int n) { return side_by_side(n, [&] { return stream_to_end(nginx->port(), request); }); }});
  }
};

Hops* hops_or_skip(benchmark::State& state) {
  static Hops hops;
  if (hops.error.empty()) return &hops;
  state.SkipWithError(hops.error.c_str());
  return nullptr;
}

// Each iteration sends the streams through every hop in turn, starting with a different hop each time.
void BM_StreamedChunkCost(benchmark::State& state) {
  Hops* all = hops_or_skip(state);
  if (all == nullptr) return;
  const auto& hops = all->hops;
  const int streams = static_cast<int>(state.range(0));
  std::vector<double> cpu(hops.size(), 0);
  std::vector<double> wall(hops.size(), 0);
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < hops.size(); ++k) {
      const std::size_t at = (k + turn) % hops.size();
      const double cpu_before = hops[at].cpu_seconds();
      const auto began = Clock::now();
      if (!hops[at].stream(streams)) {
        state.SkipWithError(("a stream through " + hops[at].name + " was not whole").c_str());
        return;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      wall[at] += seconds;
      cpu[at] += hops[at].cpu_seconds() - cpu_before;
      if (at == 0) state.SetIterationTime(seconds);
    }
    ++turn;
  }
  const double chunks = static_cast<double>(kChunks) * streams * static_cast<double>(state.iterations());
  std::vector<double> per_chunk(hops.size());
  for (std::size_t at = 0; at < hops.size(); ++at) {
    per_chunk[at] = cpu[at] * 1e6 / chunks;
    state.counters[hops[at].name + "_cpu_us_per_chunk"] = per_chunk[at];
    state.counters[hops[at].name + "_chunks_per_sec"] = chunks / wall[at];
  }
  for (std::size_t at = 0; at + 1 < hops.size(); ++at) {
    state.counters[hops[at].name + "_over_nginx"] = per_chunk[at] / per_chunk.back();
  }
  if (hops.size() == 3) state.counters["new_over_old"] = per_chunk[0] / per_chunk[1];
}
BENCHMARK(BM_StreamedChunkCost)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace
