// The gateway's cost on the request road with the tiny GGUF behind the real llama-server (two engine threads,
// replies that end at once), each figure beside its anchors of the same run: the engine reached directly, and
// through nginx as a plain keep-alive reverse proxy (the floor for one extra loopback hop). Non-streamed and
// streamed calls at 1 and 8 concurrent clients (p50 and p99 latency, to the first byte for streams; the hop's CPU
// per request), 300 streamed turns on one client connection (reconnects), the streamed chunk rate and CPU per
// chunk through the gateway from a stand-in engine that streams as fast as it can (1 and 8 streams), each hop's
// CPU per request in front of a stand-in engine that answers at once (gateway against nginx, warm), and a 1 MiB
// coding-session request (200 messages with tool results), which the gateway refuses for this small context
// window only after parsing, converting and sizing it: its whole JSON path; and a 60 MiB request refused the same
// way while short requests go to the same model (the gateway's peak memory over the body's size). Beside it in the
// same gateway, the tiny random-weight MLX model behind the real CPU MLX engine (when its environment is
// installed): the time to a streamed reply's first generated text directly and through the gateway, and the
// gateway's CPU per request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "admission/admission_services.hpp"
#include "anchors.hpp"
#include "bench_support.hpp"
#include "composition/gateway_start.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/child_process.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/mlx_dispatch.hpp"
#include "engine/mlx/mlx_engine.hpp"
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

namespace mlx = zv::engine::mlx;
constexpr std::uint16_t kMlxPortBlock = 27140;
const fs::path kMlxShare = "/usr/local/share/zorvane-mlx";
const zv::models::MlxModelSpec& mlx_spec() {
  return *zv::models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit");
}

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
  std::unique_ptr<zv::bench::NginxProxy> nginx;
  std::string error;
  std::shared_ptr<mlx::MlxServerManager> mlx_manager;
  std::uint16_t mlx_port = 0;
  std::string mlx_key;
  std::string mlx_error = "no MLX environment installed";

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
    const bool with_mlx = place_mlx_model(data / "python-env");
    if (with_mlx) {
      config.services.machine = std::make_shared<zv::testing::AppleSiliconMachine>();
      mlx::MlxEngineOptions mlx_options;
      mlx_options.port_block_start = kMlxPortBlock;
      mlx_options.supervisor_tick = std::chrono::seconds(0);
      mlx_manager = mlx::wire_mlx_engine(config, mlx_options);
    }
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
    // On a strand, as the gateway's own starts run (installing an engine build needs one).
    asio::co_spawn(asio::make_strand(ctx.executor),
                   manager->start(ctx, bench_spec(), ctx.state->get_llama_tuning(), kContext), asio::use_future)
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
    nginx = std::make_unique<zv::bench::NginxProxy>(dir / "nginx", engine_port);
    if (with_mlx) start_mlx();
  }

  // The MLX environment and the tiny model where the catalog row expects them; false without an environment.
  static bool place_mlx_model(const fs::path& base) {
    if (!fs::exists(kMlxShare / "venv" / "bin" / "python")) return false;
    fs::create_directories(base);
    fs::create_directory_symlink(kMlxShare / "venv", mlx::venv_path(base, mlx_spec()));
    fs::copy(kMlxShare / "tiny-model", mlx::model_dir(base, mlx_spec()));
    return true;
  }

  void start_mlx() {
    auto& ctx = *started.ctx;
    asio::co_spawn(ctx.executor, mlx_manager->start(ctx, mlx_spec(), ctx.state->get_mlx_tuning()), asio::use_future)
        .get();
    const auto instance = mlx_manager->find_instance(mlx_spec().id);
    if (!instance || instance->status().state != zv::settings::ServerState::running) {
      mlx_error = "the MLX model did not reach running";
      return;
    }
    mlx_port = *instance->status().mlx_vlm_port;
    mlx_key = instance->api_key();
    mlx_error.clear();
  }

  // The dispatch limits would refuse a benchmark's thousands of calls: each call's charge is given back.
  void refund_limits() const {
    auto& limits = started.ctx->services.admission->llama;
    limits.burst.refund(bench_spec().claude_alias, zv::admission::kBurstWindow);
    limits.sustained.refund(bench_spec().claude_alias, zv::admission::kSustainedWindow);
    auto& mlx_limits = started.ctx->services.admission->mlx;
    mlx_limits.burst.refund(mlx_spec().claude_alias, zv::admission::kBurstWindow);
    mlx_limits.sustained.refund(mlx_spec().claude_alias, zv::admission::kSustainedWindow);
  }
  ~Served() {
    nginx.reset();
    if (started.ctx) {
      asio::co_spawn(started.ctx->executor, manager->stop(*started.ctx, bench_spec().id), asio::use_future).get();
      if (mlx_manager) {
        asio::co_spawn(
            started.ctx->executor,
            mlx_manager->stop_inner(*started.ctx, mlx_spec().id, zv::engine::mlx::DrafterSuspensionOnStop::clear),
            asio::use_future)
            .get();
      }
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

// The served gateway, or none with the benchmark skipped for the reason it could not be served.
Served* served_or_skip(benchmark::State& state) {
  Served& s = served();
  if (s.error.empty()) return &s;
  state.SkipWithError(s.error.c_str());
  return nullptr;
}

// False, with the benchmark skipped, for a reply other than 200.
bool answered(benchmark::State& state, int status) {
  if (status == 200) return true;
  state.SkipWithError(("a reply other than 200: " + std::to_string(status)).c_str());
  return false;
}

// One kept-alive connection, opened again when the server closed it; replies are read to their end.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) { connect(); }

  // Seconds to the first body byte and to the end of the reply; the status.
  struct Timing {
    double first_byte = 0;
    double whole = 0;
    unsigned status = 0;
    std::size_t body_bytes = 0;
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

  // The body is sent from the caller's string, not a copy: the 60 MiB benchmark counts this process's memory.
  static http::request<http::span_body<const char>> json_post(const std::string& target, const std::string& auth_header,
                                                              const std::string& auth_value, const std::string& body) {
    http::request<http::span_body<const char>> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(auth_header, auth_value);
    request.set(http::field::content_type, "application/json");
    request.body() = {body.data(), body.size()};
    request.prepare_payload();
    return request;
  }

  Timing post(const std::string& target, const std::string& auth_header, const std::string& auth_value,
              const std::string& body) {
    if (!socket_.is_open()) connect();
    auto request = json_post(target, auth_header, auth_value, body);
    Timing t;
    const auto begin = Clock::now();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // A kept connection the server has closed meanwhile (llama-server closes after a streamed reply) takes the
    // request again on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      http::write(socket_, request, ec);
      if (!ec) http::read_header(socket_, buffer, parser, ec);
      if (!ec) break;
      connect();
    }
    if (ec) throw boost::system::system_error(ec);
    t.status = parser.get().result_int();
    while (!parser.is_done() && parser.get().body().empty()) http::read_some(socket_, buffer, parser, ec);
    t.first_byte = std::chrono::duration<double>(Clock::now() - begin).count();
    while (!parser.is_done() && !ec) http::read_some(socket_, buffer, parser, ec);
    if (ec || !parser.keep_alive()) socket_.close();
    t.whole = std::chrono::duration<double>(Clock::now() - begin).count();
    t.body_bytes = parser.get().body().size();
    return t;
  }

  // Seconds to the first generated text of a streamed chat completion (a chunk whose content is not empty); the
  // connection is then closed, which ends the reply.
  Timing first_token_then_hang_up(const std::string& target, const std::string& auth_header,
                                  const std::string& auth_value, const std::string& body) {
    if (!socket_.is_open()) connect();
    auto request = json_post(target, auth_header, auth_value, body);
    Timing t;
    const auto begin = Clock::now();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::write(socket_, request);
    http::read_header(socket_, buffer, parser);
    t.status = parser.get().result_int();
    boost::system::error_code ec;
    while (!ec && !parser.is_done() && !has_generated_text(parser.get().body())) {
      http::read_some(socket_, buffer, parser, ec);
    }
    t.first_byte = std::chrono::duration<double>(Clock::now() - begin).count();
    socket_.close();
    return t;
  }

  static bool has_generated_text(std::string_view body) {
    constexpr std::string_view kContent = "\"content\":";
    for (auto at = body.find(kContent); at != std::string_view::npos; at = body.find(kContent, at + 1)) {
      auto rest = body.substr(at + kContent.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.size() >= 2 && rest[0] == '"' && rest[1] != '"') return true;
    }
    return false;
  }

  // How many times the connection was opened.
  int connects() const { return connects_; }

 private:
  void connect() {
    ++connects_;
    socket_ = asio::ip::tcp::socket(io_);
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::uint16_t port_;
  int connects_ = 0;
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
                                            {"content", zv::road::seg0_note_text("an agentic coding tool", model,
                                                                                 kContext, false, false)}},
                                           {{"role", "user"}, {"content", "hi"}}})}};
  if (stream) body["stream_options"] = {{"include_usage", true}};
  return zv::json::dump(body);
}

// What the gateway sends the MLX engine for chat_body: the MLX note, the row's budget and sampling defaults.
std::string mlx_engine_body() {
  const std::string model = "models/" + mlx_spec().dir_name;
  const auto window = zv::models::mlx_catalog::model_row(mlx_spec()).context_length.value_or(8192);
  zv::json::Value body{
      {"model", model},
      {"max_tokens", 4096},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"messages", zv::json::Value::array({{{"role", "system"},
                                            {"content", zv::road::seg0_note_text("an agentic coding tool", model,
                                                                                 window, false, false, false)}},
                                           {{"role", "user"}, {"content", "hi"}}})}};
  mlx::apply_mlx_body_rules(body, mlx_spec());
  return zv::json::dump(body);
}

double cpu_seconds() { return zv::bench::process_usage().cpu_seconds; }
// What the gateway's thread reading the engine's stderr spent so far.
double drain_cpu_seconds() { return zv::bench::named_threads_usage(zv::engine::kDrainThreadName).cpu_seconds; }

// What every client thread of one benchmark run adds; thread 0 reports once all have added theirs.
struct Samples {
  std::mutex mutex;
  std::condition_variable all_in;
  std::vector<double> seconds;
  double cpu_start = 0;
  double proxy_cpu_start = 0;
  double drain_cpu_start = 0;
  double client_cpu = 0;
  int threads_in = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

enum class Path { direct = 0, gateway = 1, nginx = 2 };

// Arg 0: the engine directly (0), through the gateway (1) or through nginx (2); arg 1: streamed (1) or not (0).
// p50/p99 are to the whole reply, or to the first body byte when streamed. hop_cpu_us_per_req is what the hop
// spent per request: the gateway's process CPU without the benchmark's client threads, or nginx's; in a direct
// run, the gateway's CPU beside the engine with no client of its own, of which drain_cpu_us_per_req is the reading
// of the engine's log.
void BM_ChatCompletion(benchmark::State& state) {
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  const auto path = static_cast<Path>(state.range(0));
  if (path == Path::nginx && !s.nginx->error().empty()) {
    state.SkipWithError(s.nginx->error().c_str());
    return;
  }
  static Samples samples;
  const bool streamed = state.range(1) == 1;
  if (state.thread_index() == 0) {
    std::lock_guard lock(samples.mutex);
    samples.seconds.clear();
    samples.client_cpu = 0;
    samples.threads_in = 0;
    samples.cpu_start = cpu_seconds();
    samples.proxy_cpu_start = s.nginx->error().empty() ? s.nginx->usage().cpu_seconds : 0;
    samples.drain_cpu_start = drain_cpu_seconds();
  }
  const bool through_gateway = path == Path::gateway;
  const std::uint16_t port = path == Path::gateway ? s.gateway_port
                             : path == Path::nginx ? s.nginx->port()
                                                   : s.engine_port;
  Client client(port);
  const std::string body =
      through_gateway ? chat_body(bench_spec().id, streamed) : engine_body(bench_spec().id, streamed);
  std::vector<double> mine;
  const double my_cpu_start = zv::bench::thread_usage().cpu_seconds;
  for (auto _ : state) {
    auto t = through_gateway ? client.post("/v1/chat/completions", "x-api-key", s.gateway_key, body)
                             : client.post("/v1/chat/completions", "authorization", "Bearer " + s.engine_key, body);
    if (through_gateway) s.refund_limits();
    if (!answered(state, t.status)) break;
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
    const double gateway_cpu = process_cpu - samples.client_cpu;
    state.counters["p50_ms"] = percentile(samples.seconds, 0.50) * 1e3;
    state.counters["p99_ms"] = percentile(samples.seconds, 0.99) * 1e3;
    state.counters["gateway_cpu_us_per_req"] = gateway_cpu * 1e6 / requests;
    const double hop_cpu = path == Path::nginx ? s.nginx->usage().cpu_seconds - samples.proxy_cpu_start : gateway_cpu;
    state.counters["hop_cpu_us_per_req"] = hop_cpu * 1e6 / requests;
    state.counters["drain_cpu_us_per_req"] = (drain_cpu_seconds() - samples.drain_cpu_start) * 1e6 / requests;
  }
}
BENCHMARK(BM_ChatCompletion)
    ->ArgNames({"path", "streamed"})
    ->ArgsProduct({{0, 2, 1}, {0, 1}})
    ->Threads(1)
    ->Threads(8)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// The MLX model beside it: arg 0 the engine directly (0) or through the gateway (1). A streamed chat completion
// each, timed to its first generated text and then left (the random-weight model would write its whole budget);
// gateway_cpu_us_per_req is the process's CPU without the client's thread.
void BM_MlxFirstToken(benchmark::State& state) {
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  if (!s.mlx_error.empty()) {
    state.SkipWithError(s.mlx_error.c_str());
    return;
  }
  const bool through_gateway = state.range(0) == 1;
  const std::string body = through_gateway ? chat_body("models/" + mlx_spec().dir_name, true) : mlx_engine_body();
  std::vector<double> seconds;
  const double cpu_start = cpu_seconds();
  const double my_cpu_start = zv::bench::thread_usage().cpu_seconds;
  for (auto _ : state) {
    Client client(through_gateway ? s.gateway_port : s.mlx_port);
    auto t = through_gateway ? client.first_token_then_hang_up("/v1/chat/completions", "x-api-key", s.gateway_key, body)
                             : client.first_token_then_hang_up("/v1/chat/completions", "authorization",
                                                               "Bearer " + s.mlx_key, body);
    if (through_gateway) s.refund_limits();
    if (!answered(state, static_cast<int>(t.status))) break;
    seconds.push_back(t.first_byte);
    state.SetIterationTime(t.first_byte);
  }
  const double requests = static_cast<double>(std::max<std::size_t>(seconds.size(), 1));
  const double gateway_cpu = cpu_seconds() - cpu_start - (zv::bench::thread_usage().cpu_seconds - my_cpu_start);
  state.counters["p50_ms"] = percentile(seconds, 0.50) * 1e3;
  state.counters["p99_ms"] = percentile(seconds, 0.99) * 1e3;
  state.counters["gateway_cpu_us_per_req"] = gateway_cpu * 1e6 / requests;
}
BENCHMARK(BM_MlxFirstToken)
    ->ArgNames({"gateway"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// 300 streamed turns through the gateway on one client connection: the times the client had to connect again.
void BM_StreamedTurnsOnOneConnection(benchmark::State& state) {
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  Client client(s.gateway_port);
  const std::string body = chat_body(bench_spec().id, true);
  for (auto _ : state) {
    auto t = client.post("/v1/chat/completions", "x-api-key", s.gateway_key, body);
    s.refund_limits();
    if (!answered(state, t.status)) break;
    state.SetIterationTime(t.whole);
  }
  state.counters["reconnects"] = client.connects() - 1;
}
BENCHMARK(BM_StreamedTurnsOnOneConnection)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// Long streams through the gateway from a stand-in engine that streams as fast as the gateway reads (the model's
// instance pointed at it for the run): the chunks converted per second, and the gateway's CPU per chunk (the
// process's CPU without the stand-in's and the client's threads).
void BM_StreamChunks(benchmark::State& state) {
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  constexpr std::size_t kChunks = 200'000;
  static std::unique_ptr<zv::bench::FastStreamingEngine> engine;
  static Samples samples;
  static Clock::time_point started;
  const auto instance = s.manager->find_instance(bench_spec().id);
  if (state.thread_index() == 0) {
    engine = std::make_unique<zv::bench::FastStreamingEngine>(kChunks);
    instance->adopt_port(engine->port());
    std::lock_guard lock(samples.mutex);
    samples.seconds.clear();
    samples.client_cpu = 0;
    samples.threads_in = 0;
    samples.cpu_start = cpu_seconds();
    started = Clock::now();
  }
  Client client(s.gateway_port);
  const std::string body = chat_body(bench_spec().id, true);
  const double my_cpu_start = zv::bench::thread_usage().cpu_seconds;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t = client.post("/v1/chat/completions", "x-api-key", s.gateway_key, body);
    s.refund_limits();
    if (!answered(state, t.status)) break;
    bytes += t.body_bytes;
    state.SetIterationTime(t.whole);
  }
  {
    std::lock_guard lock(samples.mutex);
    samples.client_cpu += zv::bench::thread_usage().cpu_seconds - my_cpu_start;
    ++samples.threads_in;
  }
  samples.all_in.notify_all();
  if (state.thread_index() == 0) {
    std::unique_lock lock(samples.mutex);
    samples.all_in.wait(lock, [&] { return samples.threads_in == state.threads(); });
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    engine->stop();  // joins its threads, so their CPU is counted
    instance->adopt_port(s.engine_port);
    const double chunks = static_cast<double>(kChunks) * state.threads() * static_cast<double>(state.iterations());
    const double gateway_cpu = cpu_seconds() - samples.cpu_start - samples.client_cpu - engine->serving_cpu_seconds();
    engine.reset();
    state.counters["chunks_per_sec"] = chunks / wall;
    state.counters["gateway_cpu_us_per_chunk"] = gateway_cpu * 1e6 / chunks;
    state.counters["client_mib"] = static_cast<double>(bytes) / 1048576.0;
  }
}
// One stream at a time: the model has one slot, and admission lets one stream through it at a time (several
// streams' conversion side by side is bench_stream's BM_ChatAccounted on 8 threads).
BENCHMARK(BM_StreamChunks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The hop's own CPU per non-streamed request when the engine answers at once: the model's instance pointed at an
// instant stand-in engine for the run, requests back to back on one connection through the gateway (arg 1) or
// through nginx in front of the same stand-in (arg 2). With no engine work between requests, both hops run with
// warm caches, and the figure is steadier than BM_ChatCompletion's. hop_cpu_us_per_req is the gateway's process
// CPU without the client's and the stand-in's threads, or nginx's CPU.
void BM_InstantEngineChat(benchmark::State& state) {
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  static zv::bench::InstantChatEngine engine;
  static zv::bench::NginxProxy nginx(s.dir / "nginx-instant", engine.port());
  const bool through_gateway = static_cast<Path>(state.range(0)) == Path::gateway;
  if (!through_gateway && !nginx.error().empty()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const auto instance = s.manager->find_instance(bench_spec().id);
  if (through_gateway) instance->adopt_port(engine.port());
  Client client(through_gateway ? s.gateway_port : nginx.port());
  const std::string body = through_gateway ? chat_body(bench_spec().id, false) : engine_body(bench_spec().id, false);
  const auto hop_cpu = [&] {
    if (!through_gateway) return nginx.usage().cpu_seconds;
    return cpu_seconds() - zv::bench::thread_usage().cpu_seconds -
           zv::bench::named_threads_usage(zv::bench::InstantChatEngine::kThreadName).cpu_seconds;
  };
  const double start = hop_cpu();
  std::size_t requests = 0;
  for (auto _ : state) {
    auto t = through_gateway ? client.post("/v1/chat/completions", "x-api-key", s.gateway_key, body)
                             : client.post("/v1/chat/completions", "authorization", "Bearer " + s.engine_key, body);
    if (through_gateway) s.refund_limits();
    if (!answered(state, t.status)) break;
    ++requests;
  }
  const double spent = hop_cpu() - start;
  if (through_gateway) instance->adopt_port(s.engine_port);
  state.counters["hop_cpu_us_per_req"] = spent * 1e6 / static_cast<double>(std::max<std::size_t>(requests, 1));
}
BENCHMARK(BM_InstantEngineChat)->ArgNames({"path"})->Arg(2)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// GET /v1/models over one kept-alive connection, on the engine directly (arg 0) and through the gateway (arg 1):
// the serving process's CPU and context switches per request (the gateway's without the benchmark's client
// thread). Syscalls per request: run it under `strace -f -c` with the gateway argument.
void BM_ModelList(benchmark::State& state) {
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  const bool through_gateway = state.range(0) == 1;
  Client client(through_gateway ? s.gateway_port : s.engine_port);
  const auto server_usage = [&] {
    if (!through_gateway) return zv::bench::other_process_usage(s.engine_pid);
    auto process = zv::bench::process_usage();
    const auto mine = zv::bench::thread_usage();
    return zv::bench::Usage{process.cpu_seconds - mine.cpu_seconds, process.context_switches - mine.context_switches};
  };
  const auto before = server_usage();
  std::size_t requests = 0;
  for (auto _ : state) {
    const auto status = through_gateway ? client.get("/v1/models", "x-api-key", s.gateway_key)
                                        : client.get("/v1/models", "authorization", "Bearer " + s.engine_key);
    if (!answered(state, status)) break;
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
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  Client client(s.gateway_port);
  const std::string body = zv::bench::coding_session_body(bench_spec().claude_alias);
  for (auto _ : state) {
    auto t = client.post("/v1/messages", "x-api-key", s.gateway_key, body);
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

namespace {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
double status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Starts the peak resident size again from the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 60 MiB chat request (one long user message, refused for this small context window once it is read and sized)
// while short requests go to the same model on a connection of their own: the gateway's peak memory over the
// body's size (the process's peak resident size above where it stood, the client's copy of the body built
// beforehand), what it still holds once the refusal is written, and the short requests' slowest answer while the
// big one is read and refused.
void BM_SixtyMiBBody(benchmark::State& state) {
  Served* served_gateway = served_or_skip(state);
  if (served_gateway == nullptr) return;
  Served& s = *served_gateway;
  constexpr std::size_t kBody = 60u << 20;
  std::string body = R"({"model":")" + bench_spec().id + R"(","max_tokens":1,"messages":[{"role":"user","content":")";
  body.append(kBody - body.size() - 4, 'x');
  body += R"("}]})";
  const std::string small = chat_body(bench_spec().id, false);
  double peak_ratio = 0;
  double kept_mib = 0;
  double small_slowest_ms = 0;
  for (auto _ : state) {
    Client big(s.gateway_port);
    Client other(s.gateway_port);
    const double rss_before = status_kib("VmRSS");
    reset_peak_rss();
    std::atomic<bool> big_done = false;
    std::thread short_requests([&] {
      while (!big_done.load()) {
        const auto t = other.post("/v1/chat/completions", "x-api-key", s.gateway_key, small);
        s.refund_limits();
        small_slowest_ms = std::max(small_slowest_ms, t.whole * 1e3);
      }
    });
    auto t = big.post("/v1/chat/completions", "x-api-key", s.gateway_key, body);
    big_done = true;
    short_requests.join();
    s.refund_limits();
    const double peak = status_kib("VmHWM") - rss_before;
    state.SetIterationTime(t.whole);
    if (t.status != 413) {
      state.SkipWithError(("the 60 MiB body was not refused for its size: " + std::to_string(t.status)).c_str());
      break;
    }
    peak_ratio = std::max(peak_ratio, peak * 1024.0 / static_cast<double>(kBody));
    kept_mib = std::max(kept_mib, (status_kib("VmRSS") - rss_before) / 1024.0);
  }
  state.counters["peak_over_body"] = peak_ratio;
  state.counters["kept_mib_after"] = kept_mib;
  state.counters["short_slowest_ms"] = small_slowest_ms;
}
BENCHMARK(BM_SixtyMiBBody)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
