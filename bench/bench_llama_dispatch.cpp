// The gateway's cost on the request road with the tiny GGUF behind the real llama-server (two engine threads,
// replies that end at once): non-streamed calls direct to the engine and through the gateway at 1 and 8
// concurrent clients (p50 and p99 latency, process CPU per request), the streamed time to the first byte, and a
// 1 MiB coding-session request (200 messages with tool results), which the gateway refuses for this small
// context window only after parsing, converting and sizing it: its whole JSON path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "admission/admission_services.hpp"
#include "bench_support.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_engine.hpp"
#include "composition/gateway_start.hpp"
#include "gateway/gateway.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "road/grounding_note.hpp"
#include "state/app_state.hpp"
#include "support/tiny_gguf.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace llama = zv::engine::llama;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPortBlock = 27100;
constexpr std::uint32_t kContext = 16384;

const zv::models::LlamaModelSpec& bench_spec() { return zv::models::LLAMA_CATALOG[0]; }

// The gateway with the model running, started once for every benchmark of the program.
struct Served {
  fs::path dir = fs::temp_directory_path() / ("zv-dispatch-bench-" + zv::util::uuid_v4_simple());
  std::unique_ptr<zv::gateway::Runtime> runtime;
  zv::composition::StartedGateway started;
  std::shared_ptr<llama::LlamaServerManager> manager;
  std::uint16_t gateway_port = 0;
  std::uint16_t engine_port = 0;
  std::string gateway_key;
  std::string engine_key;
  pid_t engine_pid = 0;
  std::string error;

  Served() {
    const auto data = dir / "data";
    fs::create_directories(dir / "tiny");
    const auto tiny = zv::testing::write_tiny_llama_model(dir / "tiny", "tiny", 1, {kContext, true});
    const auto model = zv::models::llama_catalog::model_path(data, bench_spec());
    fs::create_directories(model.parent_path());
    fs::copy_file(tiny.model, model);
    const auto projector = *llama::mmproj_path(data, bench_spec());
    fs::create_directories(projector.parent_path());
    fs::copy_file(tiny.projector, projector);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "llama-server")
        << "#!/bin/sh\nexec " << zv::testing::llama_server_binary().string() << " \"$@\" -t 2 -tb 2\n";
    fs::permissions(dir / "bin" / "llama-server", fs::perms::owner_all);

    zv::context::GatewayConfig config;
    config.listen_address = "127.0.0.1:0";
    config.app_data_dir = data;
    config.handle_signals = false;
    llama::LlamaEngineOptions options;
    options.port_block_start = kPortBlock;
    options.binary_search_dirs = {dir / "bin"};
    options.readiness.poll_interval = std::chrono::milliseconds(10);
    manager = llama::wire_llama_engine(config, options);
    config.route_registrars.push_back(zv::endpoints::client_endpoint_routes());
    runtime = std::make_unique<zv::gateway::Runtime>(4);
    auto result = zv::composition::start_gateway(*runtime, std::move(config));
    if (!result) {
      error = result.error();
      return;
    }
    started = std::move(result).value();
    runtime->start_background();
    auto& ctx = *started.ctx;
    asio::co_spawn(ctx.executor, manager->start(ctx, bench_spec(), ctx.state->get_llama_tuning(), kContext),
                   asio::use_future)
        .get();
    const auto instance = manager->find_instance(bench_spec().id);
    if (!instance || instance->status().state != zv::settings::ServerState::running) {
      error = "the model did not reach running";
      return;
    }
    gateway_port = static_cast<std::uint16_t>(std::stoi(started.address.substr(started.address.rfind(':') + 1)));
    engine_port = instance->port();
    gateway_key = ctx.state->get_gateway_key().value;
    engine_key = instance->api_key();
    engine_pid = instance->child_slot()->pid();
  }

  // The dispatch limits would refuse a benchmark's thousands of calls: each call's charge is given back.
  void refund_limits() const {
    auto& limits = started.ctx->services.admission->llama;
    limits.burst.refund(bench_spec().claude_alias, zv::admission::kBurstWindow);
    limits.sustained.refund(bench_spec().claude_alias, zv::admission::kSustainedWindow);
  }
  ~Served() {
    if (started.ctx) {
      asio::co_spawn(started.ctx->executor, manager->stop(*started.ctx, bench_spec().id), asio::use_future).get();
    }
    runtime.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Served& served() {
  static Served s;
  return s;
}

// One kept-alive connection; a streamed reply is read to its first body byte and then the connection dropped.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) { connect(); }

  // Seconds to the first body byte and to the end of the reply; the status.
  struct Timing {
    double first_byte = 0;
    double whole = 0;
    unsigned status = 0;
  };

  // A GET read to its end on the kept-alive connection; the status.
  unsigned get(const std::string& target, const std::string& auth_header, const std::string& auth_value) {
    if (!socket_.is_open()) connect();
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(auth_header, auth_value);
    http::write(socket_, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket_, buffer, response);
    if (!response.keep_alive()) socket_.close();
    return response.result_int();
  }

  Timing post(const std::string& target, const std::string& auth_header, const std::string& auth_value,
              const std::string& body, bool streamed) {
    if (!socket_.is_open()) connect();
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(auth_header, auth_value);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    Timing t;
    const auto begin = Clock::now();
    http::write(socket_, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket_, buffer, parser);
    t.status = parser.get().result_int();
    boost::system::error_code ec;
    while (!parser.is_done() && parser.get().body().empty()) http::read_some(socket_, buffer, parser, ec);
    t.first_byte = std::chrono::duration<double>(Clock::now() - begin).count();
    if (streamed) {
      socket_.close();
    } else {
      while (!parser.is_done() && !ec) http::read_some(socket_, buffer, parser, ec);
      if (ec || !parser.keep_alive()) socket_.close();
    }
    t.whole = std::chrono::duration<double>(Clock::now() - begin).count();
    return t;
  }

 private:
  void connect() {
    socket_ = asio::ip::tcp::socket(io_);
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::uint16_t port_;
};

std::string chat_body(const std::string& model, bool stream) {
  return R"({"model":")" + model + R"(","max_tokens":1,"stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":"hi"}]})";
}

// What the gateway sends the engine for chat_body: the same prompt with its system note, so that both paths give
// the engine the same work.
std::string engine_body(const std::string& model, bool stream) {
  zv::json::Value body{
      {"model", model},
      {"max_tokens", 4096},
      {"stream", stream},
      {"messages", zv::json::Value::array({{{"role", "system"},
                                            {"content", zv::road::seg0_note_text("an agentic coding tool", model, kContext,
                                                                              false, false)}},
                                           {{"role", "user"}, {"content", "hi"}}})}};
  if (stream) body["stream_options"] = {{"include_usage", true}};
  return zv::json::dump(body);
}

double cpu_seconds() { return zv::bench::process_usage().cpu_seconds; }

// What every client thread of one benchmark run adds; thread 0 reports once all have added theirs.
struct Samples {
  std::mutex mutex;
  std::condition_variable all_in;
  std::vector<double> seconds;
  double cpu_start = 0;
  double client_cpu = 0;
  int threads_in = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Arg 0: through the gateway (1) or direct (0); arg 1: streamed (1) or not (0).
void BM_ChatCompletion(benchmark::State& state) {
  Served& s = served();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  static Samples samples;
  const bool through_gateway = state.range(0) == 1;
  const bool streamed = state.range(1) == 1;
  if (state.thread_index() == 0) {
    std::lock_guard lock(samples.mutex);
    samples.seconds.clear();
    samples.client_cpu = 0;
    samples.threads_in = 0;
    samples.cpu_start = cpu_seconds();
  }
  Client client(through_gateway ? s.gateway_port : s.engine_port);
  const std::string body = through_gateway ? chat_body(bench_spec().id, streamed) : engine_body(bench_spec().id, streamed);
  std::vector<double> mine;
  const double my_cpu_start = zv::bench::thread_usage().cpu_seconds;
  for (auto _ : state) {
    auto t = through_gateway ? client.post("/v1/chat/completions", "x-api-key", s.gateway_key, body, streamed)
                             : client.post("/v1/chat/completions", "authorization", "Bearer " + s.engine_key, body,
                                           streamed);
    if (through_gateway) s.refund_limits();
    if (t.status != 200) {
      state.SkipWithError(("a reply other than 200: " + std::to_string(t.status)).c_str());
      break;
    }
    const double seconds = streamed ? t.first_byte : t.whole;
    mine.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  {
    std::lock_guard lock(samples.mutex);
    samples.seconds.insert(samples.seconds.end(), mine.begin(), mine.end());
    samples.client_cpu += zv::bench::thread_usage().cpu_seconds - my_cpu_start;
    ++samples.threads_in;
  }
  samples.all_in.notify_all();
  if (state.thread_index() == 0) {
    std::unique_lock lock(samples.mutex);
    samples.all_in.wait(lock, [&] { return samples.threads_in == state.threads(); });
    const double requests = static_cast<double>(std::max<std::size_t>(samples.seconds.size(), 1));
    const double process_cpu = cpu_seconds() - samples.cpu_start;
    state.counters["p50_ms"] = percentile(samples.seconds, 0.50) * 1e3;
    state.counters["p99_ms"] = percentile(samples.seconds, 0.99) * 1e3;
    // The process holds the gateway and the benchmark's own clients: without the clients' threads, what is left
    // is the gateway's (in a direct run, what the gateway spends beside the engine: reading its log).
    state.counters["process_cpu_us_per_req"] = process_cpu * 1e6 / requests;
    state.counters["gateway_cpu_us_per_req"] = (process_cpu - samples.client_cpu) * 1e6 / requests;
  }
}
BENCHMARK(BM_ChatCompletion)
    ->ArgNames({"gateway", "streamed"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Threads(1)
    ->Threads(8)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// CPU time (all threads) and context switches of another process so far, from /proc.
zv::bench::Usage child_usage(pid_t pid) {
  zv::bench::Usage usage;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) usage.cpu_seconds += run_ns / 1e9;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        usage.context_switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return usage;
}

// GET /v1/models over one kept-alive connection, on the engine directly (arg 0) and through the gateway (arg 1):
// the serving process's CPU and context switches per request (the gateway's without the benchmark's client
// thread). Syscalls per request: run it under `strace -f -c` with the gateway argument.
void BM_ModelList(benchmark::State& state) {
  Served& s = served();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const bool through_gateway = state.range(0) == 1;
  Client client(through_gateway ? s.gateway_port : s.engine_port);
  const auto server_usage = [&] {
    if (!through_gateway) return child_usage(s.engine_pid);
    auto process = zv::bench::process_usage();
    const auto mine = zv::bench::thread_usage();
    return zv::bench::Usage{process.cpu_seconds - mine.cpu_seconds, process.context_switches - mine.context_switches};
  };
  const auto before = server_usage();
  std::size_t requests = 0;
  for (auto _ : state) {
    const auto status = through_gateway ? client.get("/v1/models", "x-api-key", s.gateway_key)
                                        : client.get("/v1/models", "authorization", "Bearer " + s.engine_key);
    if (status != 200) {
      state.SkipWithError(("a reply other than 200: " + std::to_string(status)).c_str());
      break;
    }
    ++requests;
  }
  const auto after = server_usage();
  const double n = static_cast<double>(std::max<std::size_t>(requests, 1));
  state.counters["server_cpu_us_per_req"] = (after.cpu_seconds - before.cpu_seconds) * 1e6 / n;
  state.counters["server_ctx_switches_per_req"] = (after.context_switches - before.context_switches) / n;
}
BENCHMARK(BM_ModelList)->ArgNames({"gateway"})->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The 1 MiB session, refused (413: it does not fit the 16k window) once the gateway has parsed, converted and
// sized it.
void BM_CodingSessionOneMiB(benchmark::State& state) {
  Served& s = served();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Client client(s.gateway_port);
  const std::string body = zv::bench::coding_session_body(bench_spec().claude_alias);
  for (auto _ : state) {
    auto t = client.post("/v1/messages", "x-api-key", s.gateway_key, body, false);
    s.refund_limits();
    if (t.status != 413) {
      state.SkipWithError(("the session was not refused for its size: " + std::to_string(t.status)).c_str());
      break;
    }
    state.SetIterationTime(t.whole);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_CodingSessionOneMiB)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
