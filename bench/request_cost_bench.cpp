// The cost of one client request on the gateway's own road, one benchmark per figure it is judged by:
//   - reading, parsing and validating a 1 MiB POST /v1/messages body in-process (over loopback into the HTTP
//     server, then the Anthropic body reader), the same with the engine body converted and written as a dispatch
//     does (the server's CPU per request), and the parse alone;
//   - the same round trip for Claude Code's 48 KB first request and for a tiny one (their difference is the
//     extra latency of the large first request);
//   - GET /v1/models at one connection: process CPU and context switches per request, against nginx serving the
//     same body as a static file, and the same for the dashboard page at "/" (its nonces written into a split made at
//     start), which should cost no more;
//   - the resident memory after 10 s of POST /v1/messages at 64 connections (wrk), against the memory before;
//   - the resident memory after bursts of 10 MiB bodies, once idle again, against idle before;
//   - the CPU of refusing a POST /v1/messages body of 100,000 content parts against accepting the same body, and the
//     resident memory 3 s after bursts of either, against the gateway idle at its start;
//   - the CPU of checking a body's user messages and converting it to the engine body (100,000 text parts, and
//     Claude Code's first request) against reading and parsing the same body.
// Syscall counts (recvmsg per 1 MiB body, syscalls per GET) come from running the "Strace" benchmarks, which
// run a fixed number of requests, under `strace -f -c`.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "anchors.hpp"
#include "bench_support.hpp"
#include "composition/gateway_start.hpp"
#include "endpoints/endpoints.hpp"
#include "gateway/gateway.hpp"
#include "http/http_server.hpp"
#include "json/json.hpp"
#include "prompt/engine_body.hpp"
#include "protocol/anthropic_request.hpp"
#include "protocol/user_turns.hpp"
#include "state/app_state.hpp"
#include "util/memory_return.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZV_FIXTURES_DIR) + "/messages/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kTinyBody = R"({"model":"bench-model","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";

// A blocking keep-alive HTTP/1.1 client on one loopback connection.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }

  // Sends one request and reads its whole reply; the status, or 0 when the connection failed.
  int exchange(const std::string& request) {
    if (!ok_) return 0;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char chunk[16384];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (head_end == std::string::npos || reply.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      reply.append(chunk, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = reply.find("\r\n\r\n")) != std::string::npos) {
        std::string head = reply.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length: ");
        length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      }
    }
    body_ = reply.substr(head_end + 4);
    return std::stoi(reply.substr(9, 3));
  }
  // The body of the last reply.
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  int fd_ = -1;
  bool ok_ = false;
};

std::string post(const std::string& path, const std::string& body, const std::string& key = {}) {
  std::string r = "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n";
  if (!key.empty()) r += "x-api-key: " + key + "\r\nanthropic-version: 2023-06-01\r\n";
  r += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  return r + body;
}

// The serving threads' share of the process: everything but the calling (client) thread.
zv::bench::Usage serving_usage() {
  const auto all = zv::bench::process_usage();
  const auto client = zv::bench::thread_usage();
  return {all.cpu_seconds - client.cpu_seconds, all.context_switches - client.context_switches};
}

// The engine body a dispatch would send for a parsed request, written as the engine call writes it; its size.
std::size_t write_engine_body(const zv::protocol::AnthropicBody& body) {
  zv::prompt::EngineBodyParams params;
  params.model = "bench-model";
  params.context_window = 1u << 20;
  params.client_max_tokens = body.request.max_tokens;
  const zv::protocol::RequestContext context{std::make_shared<const zv::protocol::RawToolInputs>(body.raw_tool_inputs)};
  auto built = zv::prompt::to_openai_compatible_chat_body(body.request, params, context);
  return built ? zv::json::dump(built->body).size() : 0;
}

// Whether the messages route refuses the request for its user messages, checked as the route checks them.
bool turns_refusal(const zv::protocol::AnthropicBody& body) {
  return zv::protocol::check_user_turns(body.request, body.user_turns).refusal.has_value();
}

// The HTTP server alone with one route that reads the body and parses it as the messages route does; on the path
// "/engine-body" it also checks its user messages as the route does and converts the request to the engine body and
// writes it, as a dispatch does before it calls the engine: the JSON road of a dispatched request.
struct BodyServer {
  std::unique_ptr<zv::gateway::Runtime> runtime = std::make_unique<zv::gateway::Runtime>();
  std::uint16_t port = 0;

  BodyServer() {
    auto listener = zv::http::Listener::bind(runtime->executor(), "127.0.0.1:0");
    const std::string address = listener->local_address();
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    zv::http::Handler handler = [](zv::http::Request& r) -> boost::asio::awaitable<zv::http::Response> {
      r.body_limit = 32 * 1024 * 1024;
      auto read = co_await r.read_body();
      auto body = zv::protocol::parse_anthropic_body(read.bytes);
      if (body.ok() && r.path == "/engine-body") {
        if (turns_refusal(*body)) co_return zv::http::Response::json(400, "{}");
        if (write_engine_body(*body) == 0) co_return zv::http::Response::json(500, "{}");
      }
      co_return zv::http::Response::json(body.ok() ? 200 : 400, "{}");
    };
    zv::http::ServerOptions options;
    options.connection_executors = runtime->connection_executors();  // as the gateway serves
    boost::asio::co_spawn(runtime->executor(),
                          zv::http::serve(std::move(listener).value(), std::move(handler), std::move(options)),
                          boost::asio::detached);
    runtime->start_background();
  }
};

BodyServer& body_server() {
  static BodyServer server;
  return server;
}

// The body posted to `path` over and over on one connection: the time of each round trip, and the server's CPU per
// request.
void round_trips(benchmark::State& state, const std::string& body, const std::string& path = "/parse") {
  Connection connection(body_server().port);
  const std::string request = post(path, body);
  const auto before = serving_usage();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (connection.exchange(request) != 200) {
      state.SkipWithError("the body was not read");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto after = serving_usage();
  state.counters["server_cpu_us_per_request"] =
      (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadParseAnthropicBody_1MiB(benchmark::State& state) {
  round_trips(state, zv::bench::coding_session_body("bench-model"));
}
BENCHMARK(BM_ReadParseAnthropicBody_1MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
// A fixed count, for `strace -f -c -e trace=recvmsg`: the calls counted over 20 (the client reads with recvfrom).
BENCHMARK(BM_ReadParseAnthropicBody_1MiB)
    ->Name("Strace20_ReadParseAnthropicBody_1MiB")
    ->UseManualTime()
    ->Iterations(20);

// The same body read, parsed, converted to the engine body and written: what the gateway's JSON layer does for a
// dispatched 1 MiB request (200 turns of tool calls and 10 KB tool results).
void BM_ReadParseWriteEngineBody_1MiB(benchmark::State& state) {
  round_trips(state, zv::bench::coding_session_body("bench-model"), "/engine-body");
}
BENCHMARK(BM_ReadParseWriteEngineBody_1MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadParseAnthropicBody_ClaudeCodeFirst48KB(benchmark::State& state) {
  round_trips(state, fixture("claude_code_session.json"));
}
BENCHMARK(BM_ReadParseAnthropicBody_ClaudeCodeFirst48KB)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReadParseAnthropicBody_Tiny(benchmark::State& state) { round_trips(state, kTinyBody); }
BENCHMARK(BM_ReadParseAnthropicBody_Tiny)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ParseAnthropicBody_1MiB(benchmark::State& state) {
  const std::string body = zv::bench::coding_session_body("bench-model");
  for (auto _ : state) benchmark::DoNotOptimize(zv::protocol::parse_anthropic_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseAnthropicBody_1MiB)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------------------------------------ gateway

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct BenchGateway {
  fs::path dir = fs::temp_directory_path() / ("zv-request-cost-bench-" + zv::util::uuid_v4_simple());
  std::unique_ptr<zv::gateway::Runtime> runtime = std::make_unique<zv::gateway::Runtime>();
  zv::composition::StartedGateway started;
  std::uint16_t port = 0;
  std::string key;
  double idle_resident_mib = 0;  // once started and asked one thing

  BenchGateway() {
    zv::context::GatewayConfig config;
    config.listen_address = "127.0.0.1:0";
    config.app_data_dir = dir / "data";
    config.handle_signals = false;
    config.route_registrars.push_back(zv::endpoints::client_endpoint_routes());
    started = std::move(zv::composition::start_gateway(*runtime, std::move(config))).value();
    port = static_cast<std::uint16_t>(std::stoi(started.address.substr(started.address.rfind(':') + 1)));
    key = started.ctx->state->get_gateway_key().value;
    runtime->start_background();
    Connection(port).exchange("GET /v1/models HTTP/1.1\r\nhost: 127.0.0.1\r\nx-api-key: " + key + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_resident_mib = resident_mib();
  }
  ~BenchGateway() {
    runtime.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BenchGateway& gateway() {
  static BenchGateway g;
  return g;
}

// Repeats one GET on one kept-alive connection; the server's CPU and context switches per request (`usage`: the
// serving process's so far).
template <class Usage>
double one_connection_gets(benchmark::State& state, std::uint16_t port, const std::string& request, Usage usage) {
  Connection connection(port);
  connection.exchange(request);
  const auto before = usage();
  for (auto _ : state) {
    if (const int status = connection.exchange(request); status != 200) {
      state.SkipWithError(("the request failed: " + std::to_string(status) + " " + connection.body()).c_str());
      return 0;
    }
  }
  const auto after = usage();
  const auto n = static_cast<double>(state.iterations());
  const double cpu_us = (after.cpu_seconds - before.cpu_seconds) / n * 1e6;
  state.counters["server_cpu_us_per_request"] = cpu_us;
  state.counters["server_context_switches_per_request"] = (after.context_switches - before.context_switches) / n;
  return cpu_us;
}

double one_connection_gets(benchmark::State& state, const std::string& request) {
  return one_connection_gets(state, gateway().port, request, serving_usage);
}

std::string model_list_request() {
  return "GET /v1/models HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + gateway().key + "\r\n\r\n";
}

// The gateway's model list as a static file served by nginx, in a directory of its own beside the gateway's
// private one, where nginx's worker may read.
struct StaticModelList {
  fs::path files = fs::temp_directory_path() / ("zv-request-cost-nginx-" + zv::util::uuid_v4_simple());
  std::size_t body_bytes = 0;
  std::string fetch_error;
  std::unique_ptr<zv::bench::NginxStaticFiles> server;

  StaticModelList() {
    Connection fetch(gateway().port);
    if (fetch.exchange(model_list_request()) != 200) {
      fetch_error = "the gateway's model list failed";
      return;
    }
    body_bytes = fetch.body().size();
    fs::create_directories(files / "static" / "v1");
    fs::permissions(files, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(files / "static" / "v1" / "models", std::ios::binary) << fetch.body();
    server = std::make_unique<zv::bench::NginxStaticFiles>(files / "nginx", files / "static");
  }
  ~StaticModelList() {
    server.reset();
    std::error_code ec;
    fs::remove_all(files, ec);
  }
  const std::string& error() const { return server ? server->error() : fetch_error; }
};

// GET /v1/models on the gateway (arg 0), then the same body as a static file served by nginx (arg 1), the floor
// for a small JSON answer; nginx's run adds the gateway's CPU per request over nginx's.
double gateway_model_list_cpu_us = 0;
void BM_ModelList_OneConnection(benchmark::State& state) {
  if (state.range(0) == 0) {
    gateway_model_list_cpu_us = one_connection_gets(state, model_list_request());
    return;
  }
  static StaticModelList nginx;
  if (!nginx.error().empty()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const double nginx_cpu_us =
      one_connection_gets(state, nginx.server->port(), "GET /v1/models HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n",
                          [&] { return nginx.server->usage(); });
  state.counters["body_bytes"] = static_cast<double>(nginx.body_bytes);
  if (gateway_model_list_cpu_us > 0 && nginx_cpu_us > 0) {
    state.counters["gateway_over_nginx"] = gateway_model_list_cpu_us / nginx_cpu_us;
  }
}
BENCHMARK(BM_ModelList_OneConnection)->ArgNames({"nginx_static"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// A fixed count, for `strace -f -c`: the gateway's calls (all but the client's sendto and recvfrom) over 1001.
BENCHMARK(BM_ModelList_OneConnection)->Name("Strace1000_ModelList_OneConnection")->Arg(0)->Iterations(1000);

// The dashboard page with fresh nonces, asked for as a browser does (gzip accepted): judged against GET
// /v1/models of the same run.
void BM_DashboardPage_OneConnection(benchmark::State& state) {
  one_connection_gets(state, "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\naccept-encoding: gzip, deflate, br\r\n\r\n");
}
BENCHMARK(BM_DashboardPage_OneConnection)->Unit(benchmark::kMicrosecond);

// POST /v1/messages with a model that is not there: each request is read, parsed, refused and observed.
void BM_MessagesAt64Connections_Resident(benchmark::State& state) {
  auto& g = gateway();
  const fs::path script = g.dir / "messages.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.headers[\"x-api-key\"] = \"" << g.key << "\"\n"
                        << "wrk.headers[\"anthropic-version\"] = \"2023-06-01\"\n"
                        << "wrk.headers[\"content-type\"] = \"application/json\"\n"
                        << "wrk.body = [==[" << fixture("claude_code_session.json") << "]==]\n";
  const double idle = resident_mib();
  double requests_per_sec = 0;
  for (auto _ : state) {
    const std::string command = "wrk -t4 -c64 -d10s -s " + script.string() +
                                " http://127.0.0.1:" + std::to_string(g.port) + "/v1/messages 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("wrk did not run (is the Debian package \"wrk\" installed?)");
      return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) std::sscanf(line, "Requests/sec: %lf", &requests_per_sec);
    ::pclose(pipe);
    state.SetIterationTime(10);
  }
  state.counters["resident_mib_during"] = resident_mib();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the observation writer drains what is queued
  state.counters["resident_mib_idle_before"] = idle;
  state.counters["resident_mib_after"] = resident_mib();
  state.counters["requests_per_sec"] = requests_per_sec;
}
BENCHMARK(BM_MessagesAt64Connections_Resident)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Bursts of 10 MiB POST /v1/messages bodies (8 connections at once, each sending 4 in a row), each read, parsed
// and refused (its model is not there): the resident size idle before, right after the bursts and 2 s later
// (idle again), and its peak during them.
void BM_TenMiBBodies_Resident(benchmark::State& state) {
  auto& g = gateway();
  const std::string request = post("/v1/messages", zv::bench::coding_session_body("bench-model", 1000), g.key);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = resident_mib();
  std::atomic<bool> bursting{true};
  double peak = idle;
  std::thread sampler([&] {
    while (bursting) {
      peak = std::max(peak, resident_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        Connection connection(g.port);
        for (int i = 0; i < 4; ++i) {
          const int status = connection.exchange(request);
          if (status == 0 || status == 413) ++failed;
        }
      });
    }
    for (auto& client : clients) client.join();
  }
  bursting = false;
  sampler.join();
  if (failed > 0) state.SkipWithError("a body was not read");
  state.counters["resident_mib_idle_before"] = idle;
  state.counters["resident_mib_peak"] = peak;
  state.counters["resident_mib_right_after"] = resident_mib();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["resident_mib_idle_after"] = resident_mib();
  state.counters["body_mib"] = static_cast<double>(request.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TenMiBBodies_Resident)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// A POST /v1/messages body whose one user turn holds `parts` text parts (about 31 bytes each: 100,000 make 3 MiB);
// with `refused`, the last part's text is a number, so that all of the body is read before it is refused.
std::string many_parts_body(std::size_t parts, bool refused) {
  std::string body = R"({"model":"bench-model","max_tokens":1,"messages":[{"role":"user","content":[)";
  body.reserve(body.size() + parts * 31 + 16);
  for (std::size_t i = 0; i + 1 < parts; ++i) body += R"({"type":"text","text":"word"},)";
  body += refused ? R"({"type":"text","text":5}]}]})" : R"({"type":"text","text":"word"}]}]})";
  return body;
}

constexpr std::size_t kManyParts = 100000;

// Bursts of 100,000-part bodies (16 connections at once, each sending 2 in a row), accepted (arg 0) or refused (arg
// 1) as above: the resident size of the gateway idle at its start, at the bursts' peak and 3 s after them. It should
// come back within twice the idle size (after_over_idle at most 2).
void BM_ManyPartsBody_Resident(benchmark::State& state) {
  const bool refused = state.range(0) == 1;
  auto& g = gateway();
  const std::string request = post("/v1/messages", many_parts_body(kManyParts, refused), g.key);
  std::atomic<bool> bursting{true};
  double peak = 0;
  std::thread sampler([&] {
    while (bursting) {
      peak = std::max(peak, resident_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> unexpected{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&] {
        Connection connection(g.port);
        for (int i = 0; i < 2; ++i) {
          if (connection.exchange(request) != (refused ? 400 : 404)) ++unexpected;
        }
      });
    }
    for (auto& client : clients) client.join();
  }
  bursting = false;
  sampler.join();
  if (unexpected > 0) state.SkipWithError("a body was not answered as expected");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  zv::util::return_free_memory();  // this client thread's own, so that the figure is the gateway's
  const double after = resident_mib();
  state.counters["resident_mib_idle"] = g.idle_resident_mib;
  state.counters["resident_mib_peak"] = peak;
  state.counters["resident_mib_3s_after"] = after;
  state.counters["after_over_idle"] = after / g.idle_resident_mib;
}
BENCHMARK(BM_ManyPartsBody_Resident)
    ->ArgNames({"refused"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The gateway's CPU for a 100,000-part body accepted (read, converted and refused for its model, which is not
// there: the cheapest acceptance) and for the same body refused for its last part, taken in turns on one kept-alive
// connection so that both see the same load. A refusal should cost no more than the acceptance
// (refused_over_accepted at most 1).
void BM_ManyPartsBody_RefusedAgainstAccepted(benchmark::State& state) {
  const std::string accepted = post("/v1/messages", many_parts_body(kManyParts, false), gateway().key);
  const std::string refused = post("/v1/messages", many_parts_body(kManyParts, true), gateway().key);
  Connection connection(gateway().port);
  double accepted_cpu = 0;
  double refused_cpu = 0;
  const auto timed = [&](const std::string& request, int expected, double& cpu) {
    const auto before = serving_usage();
    const int status = connection.exchange(request);
    cpu += serving_usage().cpu_seconds - before.cpu_seconds;
    return status == expected;
  };
  for (auto _ : state) {
    if (!timed(accepted, 404, accepted_cpu) || !timed(refused, 400, refused_cpu)) {
      state.SkipWithError(("unexpected answer: " + connection.body()).c_str());
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["accepted_cpu_ms"] = accepted_cpu / n * 1e3;
  state.counters["refused_cpu_ms"] = refused_cpu / n * 1e3;
  state.counters["refused_over_accepted"] = refused_cpu / accepted_cpu;
  state.counters["body_mib"] = static_cast<double>(refused.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ManyPartsBody_RefusedAgainstAccepted)->Iterations(20)->Unit(benchmark::kMillisecond);

// The server's CPU for a body read, parsed, checked and converted to the engine body and written as a dispatch does,
// against the same body only read and parsed (the anchor), taken in turns on one kept-alive connection so that both
// see the same load: the 100,000-part body (arg 0), and Claude Code's first request (arg 1), an ordinary one.
// dispatch_over_parse is the first over the second; dispatch_extra_cpu_ms their difference, which is what checking
// the user messages and converting the request cost.
void BM_EngineBodyAgainstParse(benchmark::State& state) {
  const std::string body =
      state.range(0) == 0 ? many_parts_body(kManyParts, false) : fixture("claude_code_session.json");
  const std::string parse = post("/parse", body);
  const std::string dispatch = post("/engine-body", body);
  Connection connection(body_server().port);
  double parse_cpu = 0;
  double dispatch_cpu = 0;
  const auto timed = [&](const std::string& request, double& cpu) {
    const auto before = serving_usage();
    const int status = connection.exchange(request);
    cpu += serving_usage().cpu_seconds - before.cpu_seconds;
    return status == 200;
  };
  for (auto _ : state) {
    if (!timed(parse, parse_cpu) || !timed(dispatch, dispatch_cpu)) {
      state.SkipWithError("the body was not read or not converted");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["parse_cpu_ms"] = parse_cpu / n * 1e3;
  state.counters["dispatch_cpu_ms"] = dispatch_cpu / n * 1e3;
  state.counters["dispatch_extra_cpu_ms"] = (dispatch_cpu - parse_cpu) / n * 1e3;
  state.counters["dispatch_over_parse"] = dispatch_cpu / parse_cpu;
}
BENCHMARK(BM_EngineBodyAgainstParse)->ArgNames({"claude_code"})->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBodyAgainstParse)->ArgNames({"claude_code"})->Arg(1)->Iterations(400)->Unit(benchmark::kMillisecond);

// GET /v1/models on fresh connections (so that each connection thread serves some), 10 ms apart, on the gateway idle
// (arg 0, the anchor) and while another connection posts a 100 MB POST /v1/messages body over and over, each read,
// parsed and refused (its model is not there) (arg 1): the latency of each GET, its mean and its worst. A large
// body's reading into its record runs beside the connection threads, so the worst stays that of an idle gateway
// (well under 50 ms).
double idle_model_list_worst_ms = 0;
void BM_ModelListBesideALargeBody(benchmark::State& state) {
  auto& g = gateway();
  const bool beside_large = state.range(0) == 1;
  static const std::string large = post("/v1/messages", zv::bench::coding_session_body("bench-model", 9500), g.key);
  std::atomic<bool> posting{beside_large};
  std::atomic<int> large_bodies{0};
  std::thread poster([&] {
    Connection connection(g.port);
    while (posting) {
      if (connection.exchange(large) == 0) return;
      ++large_bodies;
    }
  });
  if (beside_large) {
    while (large_bodies == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the first is read whole
  }
  double worst_ms = 0;
  double total_ms = 0;
  for (auto _ : state) {
    Connection connection(g.port);
    const auto start = Clock::now();
    const int status = connection.exchange(model_list_request());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1e3);
    if (status != 200) {
      state.SkipWithError("the model list failed");
      break;
    }
    worst_ms = std::max(worst_ms, ms);
    total_ms += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the GETs spread over several large bodies
  }
  posting = false;
  poster.join();
  state.counters["worst_ms"] = worst_ms;
  state.counters["mean_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["large_body_mb"] = static_cast<double>(large.size()) / 1e6;
  if (!beside_large) idle_model_list_worst_ms = worst_ms;
  if (beside_large) {
    state.counters["large_bodies_during"] = large_bodies.load();
    if (idle_model_list_worst_ms > 0) state.counters["worst_over_idle_worst"] = worst_ms / idle_model_list_worst_ms;
  }
}
BENCHMARK(BM_ModelListBesideALargeBody)
    ->ArgNames({"beside_100mb_body"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
