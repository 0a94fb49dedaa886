// The whole gateway in a process of its own beside the real llama-server: killed outright while the engine runs one
// of its models, the engine must not keep the gateway's port and the next run recognises the engine as its own;
// SIGTERM closes the streams in flight; a huge request stays within its memory bound; an orphan alert clears once
// the gateway's own engine holds the port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "composition/composition.hpp"
#include "gateway/gateway.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "platform/process_table.hpp"
#include "support/catalog_picks.hpp"
#include "support/child_subreaper.hpp"
#include "support/http_client.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/streaming_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_gguf.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kContext = 2048;
constexpr std::uint32_t kLongContext = 16384;  // room for replies that run for thousands of tokens

// One gateway process, its standard output read for the start-up line. On one core: the process and every thread
// and child of it run on the first core this test may use.
struct GatewayProcess {
  pid_t pid = -1;
  int out = -1;
  unsigned short port = 0;

  GatewayProcess(const std::string& address, const fs::path& root, std::uint16_t block, bool one_core = false) {
    // A child starts with the spawning thread's processors.
    cpu_set_t before;
    CPU_ZERO(&before);
    EXPECT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    if (one_core) {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &before)) continue;
        CPU_SET(cpu, &one);
        break;
      }
      EXPECT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    }
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    std::vector<std::string> args{ZV_LLAMA_GATEWAY_PROCESS, address, (root / "data").string(), std::to_string(block),
                                  (root / "bin").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (one_core) {
      EXPECT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
    }
    ::close(pipe[1]);
    out = pipe[0];
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string prefix = "Zorvane gateway listening on http://127.0.0.1:";
    if (line.starts_with(prefix)) port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
  }
  // A gateway still running at the end is stopped as a user would stop it, so that it stops its engines too: one
  // killed outright would leave them running, orphaned, after the test.
  ~GatewayProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      if (!wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 30s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    ::close(out);
  }

  void kill_outright() {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    pid = -1;
  }
};

// The gateway key lives in the state file of the data directory.
Headers key_of(const fs::path& root) {
  std::ifstream in(root / "data" / "zorvane-state.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto state = json::parse(text).value();
  return {{"x-api-key", state["gateway_key"].get<std::string>()}, {"content-type", "application/json"}};
}

// Starts the model and waits until it runs; its engine's port, 0 when it never ran.
std::uint16_t start_model(const GatewayProcess& gateway, const Headers& auth, std::uint32_t context = kContext) {
  const auto target = "/api/llama/server/start?model_id=" + gguf().id + "&context_override=" + std::to_string(context);
  EXPECT_EQ(send_request(gateway.port, "POST", target, auth).status, 202u);
  json::Value status;
  const bool settled = wait_until(
      [&] {
        const auto all = json::parse(send_request(gateway.port, "GET", "/api/llama/server/status/all", auth).body);
        if (!all || all->empty()) return false;
        status = (*all)[0];
        return status["state"] == "running" || status["state"] == "failed";
      },
      120s);
  EXPECT_TRUE(settled && status["state"] == "running") << json::dump(status);
  return status["port"].is_number() ? status["port"].get<std::uint16_t>() : 0;
}

// Gone and reaped: this process is the subreaper of the engines its gateways leave behind.
bool process_ended(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The response's body arrived whole: the last chunk of a chunked body, or the declared length.
bool whole_response(const std::string& received) {
  const auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = received.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (head.find("transfer-encoding: chunked") != std::string::npos) return received.ends_with("\r\n0\r\n\r\n");
  const auto at = head.find("content-length: ");
  if (at == std::string::npos) return false;
  return received.size() - head_end - 4 == std::stoul(head.substr(at + 16));
}

// Waits for the line: the gateway writes it once what it reports is done (an orphan's end is seen first).
bool log_has(const GatewayProcess& gateway, const Headers& auth, const std::string& summary) {
  json::Value logs;
  const bool found = wait_until([&] {
    logs = json::parse(send_request(gateway.port, "GET", "/api/logs", auth).body).value();
    for (const auto& entry : logs["entries"]) {
      if (entry["summary"] == summary) return true;
    }
    return false;
  });
  if (!found) ADD_FAILURE() << "no Live Log line \"" << summary << "\" in " << json::dump(logs);
  return found;
}

TEST(LlamaGatewayProcess, AKilledGatewaysEngineKeepsNoGatewayPortAndIsStoppedByTheNextRun) {
  if (!fs::exists(llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
  ChildSubreaper adopting;
  ASSERT_TRUE(adopting.adopting());
  TempDir dir;
  PortBlock block;
  place_tiny_llama(dir.path, {&gguf()}, kContext, true);

  std::uint16_t engine_port = 0;
  pid_t engine = 0;
  unsigned short gateway_port = 0;
  {
    GatewayProcess first("127.0.0.1:0", dir.path, block.first);
    ASSERT_NE(first.port, 0);
    gateway_port = first.port;
    engine_port = start_model(first, key_of(dir.path));
    ASSERT_NE(engine_port, 0);
    engine = platform::find_pid_listening_on(engine_port).value_or(0);
    ASSERT_NE(engine, 0);
    first.kill_outright();
  }
  // The engine outlived its gateway, but holds nothing of it: the next run binds the same address.
  ASSERT_FALSE(process_ended(engine));
  GatewayProcess second("127.0.0.1:" + std::to_string(gateway_port), dir.path, block.first);
  ASSERT_EQ(second.port, gateway_port);
  const auto auth = key_of(dir.path);
  EXPECT_TRUE(wait_until([&] { return process_ended(engine); }, 30s));
  EXPECT_TRUE(log_has(second, auth,
                      "Found and terminated an orphaned RIZE Viraro (was serving '" + gguf().id + "') on port " +
                          std::to_string(engine_port) +
                          " left running from a previous gateway restart or crash \u2014 starting clean, as if it "
                          "were never there."));
  EXPECT_NE(start_model(second, auth), 0);
  ASSERT_EQ(::kill(second.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
  second.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A process the gateway did not start listens on the engine's first port at start-up: an orphan alert. Once it is
// gone and the model loads on that port, the alert list clears it, though something listens there: the port now
// belongs to the gateway's own engine.
TEST(LlamaGatewayProcess, AnOrphanAlertClearsOnceTheGatewaysOwnEngineHoldsThePort) {
  if (!fs::exists(llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
  ChildSubreaper adopting;
  ASSERT_TRUE(adopting.adopting());
  TempDir dir;
  PortBlock block;
  place_tiny_llama(dir.path, {&gguf()}, kContext, true);
  std::optional<Listener> foreign(listen_on(block.first));
  GatewayProcess gateway("127.0.0.1:0", dir.path, block.first);
  ASSERT_NE(gateway.port, 0);
  const auto auth = key_of(dir.path);
  const auto alerts = [&] {
    return json::parse(send_request(gateway.port, "GET", "/api/orphan-alerts", auth).body).value()["alerts"];
  };
  ASSERT_TRUE(wait_until([&] { return alerts().size() == 1; }, 60s)) << "no orphan alert";
  EXPECT_EQ(alerts()[0]["port"], block.first);

  foreign.reset();
  ASSERT_EQ(start_model(gateway, auth), block.first);
  EXPECT_EQ(alerts(), json::Value::array());
  EXPECT_TRUE(log_has(gateway, auth,
                      "Port " + std::to_string(block.first) +
                          " is free again, so the earlier \"llama.cpp\" alert has cleared itself \u2014 whatever was "
                          "holding it has gone."));
}

// SIGTERM while a client's stream runs and two more wait for the model: each ends with its protocol's closing
// events and the end of the chunked body, then the process exits with status 0 and takes its engine with it.
TEST(LlamaGatewayProcess, SigtermClosesTheStreamsInFlightBeforeTheProcessEnds) {
  if (!fs::exists(llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
  ChildSubreaper adopting;
  ASSERT_TRUE(adopting.adopting());
  TempDir dir;
  PortBlock block;
  place_tiny_llama(dir.path, {&gguf()}, kLongContext, /*ends_replies_at_once=*/false);
  GatewayProcess gateway("127.0.0.1:0", dir.path, block.first);
  ASSERT_NE(gateway.port, 0);
  const auto auth = key_of(dir.path);
  const auto engine_port = start_model(gateway, auth, kLongContext);
  ASSERT_NE(engine_port, 0);
  const pid_t engine = platform::find_pid_listening_on(engine_port).value_or(0);

  const auto messages = json::Value::array({{{"role", "user"}, {"content", "Tell me a story."}}});
  struct Stream {
    std::string path;
    std::string body;
    std::string closing;  // the protocol's last event
  };
  const std::vector<Stream> streams = {
      {"/v1/messages",
       json::dump(json::Value{
           {"model", gguf().claude_alias}, {"max_tokens", 12000}, {"stream", true}, {"messages", messages}}),
       "event: message_stop"},
      {"/v1/chat/completions",
       json::dump(json::Value{{"model", gguf().id}, {"max_tokens", 12000}, {"stream", true}, {"messages", messages}}),
       "data: [DONE]"},
      {"/v1/responses",
       json::dump(json::Value{{"model", gguf().id}, {"max_output_tokens", 12000}, {"stream", true}, {"input", "Hi"}}),
       "\"type\":\"response.incomplete\""},
  };
  // The model has one slot: the first stream runs, the other two wait for it.
  std::vector<std::unique_ptr<StreamingClient>> clients;
  for (const auto& stream : streams) {
    clients.push_back(std::make_unique<StreamingClient>(gateway.port));
    clients.back()->post(stream.path, auth[0].second, stream.body);
    if (clients.size() == 1) {
      ASSERT_TRUE(clients[0]->read_until("data: ", 3)) << clients[0]->received;
    }
  }

  ASSERT_EQ(::kill(gateway.pid, SIGTERM), 0);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(streams[i].path);
    ASSERT_TRUE(clients[i]->read_to_end(30s));
    const auto& got = clients[i]->received;
    EXPECT_NE(got.find(streams[i].closing), std::string::npos) << got.substr(got.size() > 600 ? got.size() - 600 : 0);
    EXPECT_TRUE(whole_response(got)) << "the body was cut";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(gateway.pid, &status, 0), gateway.pid);
  gateway.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(wait_until([&] { return process_ended(engine); }, 30s));
}

// A figure of a process's /proc/PID/status ("VmRSS", "VmHWM"), in KiB; 0 when missing.
std::size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// A 60 MiB chat request, refused for this context window once it is read and sized, raises the gateway's peak
// resident size by no more than three times the body; a short request to the same model sent meanwhile on a
// connection of its own is answered.
TEST(LlamaGatewayProcess, ASixtyMiBRequestPeaksWithinThreeTimesItsSize) {
  if (!fs::exists(llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
  ChildSubreaper adopting;
  ASSERT_TRUE(adopting.adopting());
  TempDir dir;
  PortBlock block;
  place_tiny_llama(dir.path, {&gguf()}, kLongContext, true);
  GatewayProcess gateway("127.0.0.1:0", dir.path, block.first);
  ASSERT_NE(gateway.port, 0);
  const auto auth = key_of(dir.path);
  ASSERT_NE(start_model(gateway, auth, kLongContext), 0);
  const std::string small =
      json::dump(json::Value{{"model", gguf().id},
                             {"max_tokens", 1},
                             {"messages", json::Value::array({{{"role", "user"}, {"content", "Hi"}}})}});
  ASSERT_EQ(send_request(gateway.port, "POST", "/v1/chat/completions", auth, small).status, 200u);

  constexpr std::size_t kBody = 60u << 20;
  std::string big = R"({"model":")" + gguf().id + R"(","max_tokens":1,"messages":[{"role":"user","content":")";
  big.append(kBody - big.size() - 4, 'x');
  big += R"("}]})";
  // The peak counts again from the resident size it has now.
  std::ofstream("/proc/" + std::to_string(gateway.pid) + "/clear_refs") << "5";
  const std::size_t before = status_kib(gateway.pid, "VmRSS");
  ASSERT_GT(before, 0u);
  unsigned big_status = 0;
  std::thread sender(
      [&] { big_status = send_request(gateway.port, "POST", "/v1/chat/completions", auth, big).status; });
  const unsigned small_status = send_request(gateway.port, "POST", "/v1/chat/completions", auth, small).status;
  sender.join();
  EXPECT_EQ(small_status, 200u);
  EXPECT_EQ(big_status, 413u);
#if defined(ZV_SANITIZED_BUILD)
  // The sanitizer holds freed memory back for a while: the process's peak tells nothing of the gateway's own.
  constexpr bool kPeakIsTheGateways = false;
#else
  constexpr bool kPeakIsTheGateways = true;
#endif
  const std::size_t peak = status_kib(gateway.pid, "VmHWM");
  if (kPeakIsTheGateways) {
    EXPECT_LE((peak - before) * 1024, 3 * kBody) << "peak " << peak << " KiB over " << before << " KiB";
  }
}

// Heads that declare large bodies and send none of them hold next to nothing: a stranger's (keyless) heads on the
// dashboard routes that read a JSON body are refused at once, and a keyed head on a client route whose body the
// gateway has begun to read (it asked for the body with "100 Continue") holds only what arrived.
TEST(LlamaGatewayProcess, HeadsThatDeclareLargeBodiesHoldLittle) {
  TempDir dir;
  PortBlock block;
  fs::create_directories(dir.path / "data");
  fs::create_directories(dir.path / "bin");
  GatewayProcess gateway("127.0.0.1:0", dir.path, block.first);
  ASSERT_NE(gateway.port, 0);
  const auto auth = key_of(dir.path);
  ASSERT_EQ(send_request(gateway.port, "GET", "/v1/models", auth).status, 200u);
  std::ofstream("/proc/" + std::to_string(gateway.pid) + "/clear_refs") << "5";
  const std::size_t before = status_kib(gateway.pid, "VmRSS");
  ASSERT_GT(before, 0u);

  const auto head = [](const std::string& path, std::size_t declared, const std::string& more) {
    return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" + more +
           "content-length: " + std::to_string(declared) + "\r\n\r\n";
  };
  constexpr int kStrangers = 400;
  constexpr std::size_t kStrangerDeclares = 2'000'000;
  constexpr int kKeyed = 20;
  constexpr std::size_t kKeyedDeclares = 100'000'000;
  const std::vector<std::string> dashboard_routes = {"/api/disk-usage/reclaim-orphan", "/api/orphan-alerts/dismiss",
                                                     "/api/patch-alerts/dismiss", "/api/export/save-file"};
  std::vector<std::unique_ptr<StreamingClient>> clients;
  for (int i = 0; i < kStrangers; ++i) {
    auto& client = *clients.emplace_back(std::make_unique<StreamingClient>(gateway.port));
    client.send(head(dashboard_routes[static_cast<std::size_t>(i) % dashboard_routes.size()], kStrangerDeclares, ""));
  }
  const std::string key_header = "x-api-key: " + auth[0].second + "\r\nexpect: 100-continue\r\n";
  for (int i = 0; i < kKeyed; ++i) {
    clients.emplace_back(std::make_unique<StreamingClient>(gateway.port))
        ->send(head("/v1/messages", kKeyedDeclares, key_header));
  }
  for (int i = 0; i < kStrangers; ++i) {
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->read_until("\r\n\r\n")) << "stranger " << i;
    EXPECT_TRUE(clients[static_cast<std::size_t>(i)]->received.starts_with("HTTP/1.1 401 ")) << clients[i]->received;
  }
  for (int i = kStrangers; i < kStrangers + kKeyed; ++i) {
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->read_until("HTTP/1.1 100 Continue\r\n\r\n")) << i;
  }
  // A request after them all on every connection thread: by its answer each head before it has been taken up.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send_request(gateway.port, "GET", "/v1/models", auth).status, 200u);

  const std::size_t peak = status_kib(gateway.pid, "VmHWM");
  const std::size_t declared = kStrangers * kStrangerDeclares + kKeyed * kKeyedDeclares;
#if defined(ZV_SANITIZED_BUILD)
  // The sanitizers' shadow memory and quarantine add to every connection's frames; a buffer per head would
  // still hold the whole declared size.
  constexpr std::size_t kPeakShareOfDeclared = 20;
#else
  constexpr std::size_t kPeakShareOfDeclared = 100;
#endif
  EXPECT_LE((peak - before) * 1024, declared / kPeakShareOfDeclared)
      << "peak " << peak << " KiB over " << before << " KiB for heads declaring " << declared << " bytes";
}

// How a dashboard or a client sends each route of the gateway; any route missing here fails the test below.
struct RouteRequest {
  std::string route;   // "METHOD pattern", as the router lists it
  std::string target;  // with its parameters and query
  std::string body;
};

std::vector<RouteRequest> every_route_request() {
  const auto& model = gguf();
  const std::string id = "?model_id=" + model.id;
  const std::string mlx = "?model_id=" + std::string(models::MLX_CATALOG[0].id);
  const std::string alias = model.claude_alias;
  const std::string messages = json::dump(json::Value::array({{{"role", "user"}, {"content", "hi"}}}));
  const std::string chat = R"({"model":")" + model.id + R"(","max_tokens":8,"messages":)" + messages + "}";
  return {
      {"GET /", "/", ""},
      {"GET /assets/model-logos/:name", "/assets/model-logos/llama.svg", ""},
      {"GET /favicon.ico", "/favicon.ico", ""},
      {"GET /third-party-licenses.txt", "/third-party-licenses.txt", ""},
      {"GET /api/gateway/key", "/api/gateway/key", ""},
      {"POST /api/gateway/key/reveal", "/api/gateway/key/reveal", R"({"nonce":"n"})"},
      {"POST /api/gateway/key/rotate", "/api/gateway/key/rotate", ""},
      {"GET /api/gateway/status", "/api/gateway/status", ""},
      {"POST /api/gateway/pause", "/api/gateway/pause", ""},
      {"POST /api/gateway/resume", "/api/gateway/resume", ""},
      {"GET /v1/models", "/v1/models", ""},
      {"POST /v1/messages", "/v1/messages",
       R"({"model":")" + alias + R"(","max_tokens":8,"messages":)" + messages + "}"},
      {"POST /v1/chat/completions", "/v1/chat/completions", chat},
      {"POST /v1/responses", "/v1/responses", R"({"model":")" + model.id + R"(","max_output_tokens":8,"input":"hi"})"},
      {"GET /api/llama/models", "/api/llama/models", ""},
      {"GET /api/llama/server/status", "/api/llama/server/status", ""},
      {"GET /api/llama/server/status/all", "/api/llama/server/status/all", ""},
      {"POST /api/llama/server/start", "/api/llama/server/start" + id, ""},
      {"POST /api/llama/server/stop", "/api/llama/server/stop" + id, ""},
      {"GET /api/llama/catalog", "/api/llama/catalog", ""},
      {"GET /api/llama/capability", "/api/llama/capability" + id, ""},
      {"GET /api/llama/calibration", "/api/llama/calibration" + id, ""},
      {"POST /api/llama/calibrate", "/api/llama/calibrate" + id, ""},
      {"POST /api/llama/calibrate/cancel", "/api/llama/calibrate/cancel" + id, ""},
      {"GET /api/llama/provision/status", "/api/llama/provision/status" + id, ""},
      {"POST /api/llama/provision", "/api/llama/provision" + id, ""},
      {"POST /api/llama/provision/cancel", "/api/llama/provision/cancel" + id, ""},
      {"GET /api/llama/tuning", "/api/llama/tuning", ""},
      {"POST /api/llama/tuning", "/api/llama/tuning", R"({"llama_cache_ram_mib":0})"},
      {"POST /api/llama/tuning/reset", "/api/llama/tuning/reset", ""},
      {"GET /api/llama/tuning/model", "/api/llama/tuning/model" + id, ""},
      {"POST /api/llama/tuning/model", "/api/llama/tuning/model" + id, R"({"llama_cache_ram_mib":0})"},
      {"DELETE /api/llama/tuning/model", "/api/llama/tuning/model" + id, ""},
      {"GET /api/mlx/models", "/api/mlx/models", ""},
      {"GET /api/mlx/server/status", "/api/mlx/server/status", ""},
      {"GET /api/mlx/server/status/all", "/api/mlx/server/status/all", ""},
      {"POST /api/mlx/server/start", "/api/mlx/server/start" + mlx, ""},
      {"POST /api/mlx/server/stop", "/api/mlx/server/stop" + mlx, ""},
      {"GET /api/mlx/cache-stats", "/api/mlx/cache-stats" + mlx, ""},
      {"POST /api/mlx/thinking-pin", "/api/mlx/thinking-pin" + mlx, R"({"preserve_thinking_in_history":true})"},
      {"GET /api/mlx/catalog", "/api/mlx/catalog", ""},
      {"GET /api/mlx/capability", "/api/mlx/capability" + mlx, ""},
      {"GET /api/mlx/calibration", "/api/mlx/calibration" + mlx, ""},
      {"POST /api/mlx/calibrate", "/api/mlx/calibrate" + mlx, ""},
      {"POST /api/mlx/calibrate/cancel", "/api/mlx/calibrate/cancel" + mlx, ""},
      {"GET /api/mlx/provision/status", "/api/mlx/provision/status" + mlx, ""},
      {"POST /api/mlx/provision", "/api/mlx/provision" + mlx, ""},
      {"POST /api/mlx/provision/cancel", "/api/mlx/provision/cancel" + mlx, ""},
      {"POST /api/mlx/provision/repair", "/api/mlx/provision/repair" + mlx, ""},
      {"DELETE /api/mlx/provision", "/api/mlx/provision" + mlx, ""},
      {"GET /api/mlx/tuning", "/api/mlx/tuning", ""},
      {"POST /api/mlx/tuning", "/api/mlx/tuning", "{}"},
      {"POST /api/mlx/tuning/reset", "/api/mlx/tuning/reset", ""},
      {"GET /api/mlx/tuning/model", "/api/mlx/tuning/model" + mlx, ""},
      {"POST /api/mlx/tuning/model", "/api/mlx/tuning/model" + mlx, "{}"},
      {"DELETE /api/mlx/tuning/model", "/api/mlx/tuning/model" + mlx, ""},
      {"GET /api/system/resources", "/api/system/resources", ""},
      {"GET /api/vadud1/status", "/api/vadud1/status", ""},
      {"POST /api/vadud1/switch", "/api/vadud1/switch", R"({"target_claude_alias":")" + alias + R"("})"},
      {"GET /api/models/live-status", "/api/models/live-status", ""},
      {"POST /api/models/:alias/pin", "/api/models/" + alias + "/pin", ""},
      {"POST /api/models/:alias/unpin", "/api/models/" + alias + "/unpin", ""},
      {"POST /api/models/:alias/disable", "/api/models/" + alias + "/disable", ""},
      {"POST /api/models/:alias/enable", "/api/models/" + alias + "/enable", ""},
      {"POST /api/models/:alias/reasoning-effort", "/api/models/" + alias + "/reasoning-effort", R"({"level":null})"},
      {"POST /api/models/:alias/abort-streams", "/api/models/" + alias + "/abort-streams", ""},
      {"POST /api/vision/:alias/verify", "/api/vision/" + alias + "/verify", ""},
      {"GET /api/vision-events", "/api/vision-events", ""},
      {"GET /api/disk-usage", "/api/disk-usage", ""},
      {"POST /api/disk-usage/reclaim/:category", "/api/disk-usage/reclaim/apc-cache", ""},
      {"POST /api/disk-usage/reclaim-orphan", "/api/disk-usage/reclaim-orphan", R"({"path":"nothing"})"},
      {"GET /api/settings", "/api/settings", ""},
      {"GET /api/settings/defaults", "/api/settings/defaults", ""},
      {"POST /api/settings", "/api/settings", R"({"autoload_wait_secs":180})"},
      {"POST /api/settings/reset", "/api/settings/reset", ""},
      {"GET /api/logs", "/api/logs", ""},
      {"GET /api/context-usage", "/api/context-usage", ""},
      {"GET /api/throughput", "/api/throughput", ""},
      {"GET /api/orphan-alerts", "/api/orphan-alerts", ""},
      {"POST /api/orphan-alerts/dismiss", "/api/orphan-alerts/dismiss", R"({"port":1})"},
      {"GET /api/patch-alerts", "/api/patch-alerts", ""},
      {"POST /api/patch-alerts/dismiss", "/api/patch-alerts/dismiss", "{}"},
      {"GET /api/compaction-cache/stats", "/api/compaction-cache/stats", ""},
      {"GET /api/compaction-cache/source/:content_hash", "/api/compaction-cache/source/" + std::string(64, 'a'), ""},
      {"GET /api/adapter-manifest/status", "/api/adapter-manifest/status", ""},
      {"POST /api/adapter-manifest/check", "/api/adapter-manifest/check", ""},
      {"GET /api/update/status", "/api/update/status", ""},
      {"POST /api/update/check", "/api/update/check", ""},
      {"POST /api/update/install", "/api/update/install", ""},
      {"GET /api/update/install/status", "/api/update/install/status", ""},
      {"POST /api/update/restart", "/api/update/restart", ""},
      {"POST /api/feedback", "/api/feedback", R"({"category":"bug","message":"hello"})"},
      {"POST /api/export/save-file", "/api/export/save-file", R"({"file_name":"a.txt","contents":"a"})"},
      // Last: the model's files are placed again before the next round.
      {"DELETE /api/llama/provision", "/api/llama/provision" + id, ""},
  };
}

// Every route of the gateway, sent as the dashboard or a client sends it, each on a connection of its own right
// after a dashboard read (the open page polls the status and the Live Log) and closed at once (0 ms), as a page
// reloaded or closed right after a click does, many rounds, with the whole gateway on one core. The model is one
// that was loaded and stopped before. The gateway serves on through all of it (and the sanitizer build finds no
// memory error in it).
TEST(LlamaGatewayProcess, AClientThatHangsUpAtOnceOnAnyRouteLeavesTheGatewayServing) {
  if (!fs::exists(llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
  const auto requests = every_route_request();
  {
    context::GatewayConfig config;
    composition::compose_gateway(config);
    const auto routes = gateway::build_router(nullptr, config.route_registrars)->routes();
    std::vector<std::string> missing;
    for (const auto& route : routes) {
      if (std::ranges::none_of(requests, [&](const RouteRequest& r) { return r.route == route; })) {
        missing.push_back(route);
      }
    }
    ASSERT_TRUE(missing.empty()) << "routes without a request here: " << ::testing::PrintToString(missing);
    for (const auto& request : requests) EXPECT_EQ(std::ranges::count(routes, request.route), 1) << request.route;
  }
  ChildSubreaper adopting;
  ASSERT_TRUE(adopting.adopting());
  TempDir dir;
  PortBlock block;
  place_tiny_llama(dir.path, {&gguf()}, kContext, true);
  GatewayProcess gateway("127.0.0.1:0", dir.path, block.first, /*one_core=*/true);
  ASSERT_NE(gateway.port, 0);
  ASSERT_NE(start_model(gateway, key_of(dir.path)), 0);
  ASSERT_EQ(send_request(gateway.port, "POST", "/api/llama/server/stop?model_id=" + gguf().id, key_of(dir.path)).status,
            200u);

  // A dashboard read; a key rotation that a hung-up request began may be saved only after the key was read.
  bool ended = false;
  const auto dashboard_read = [&] {
    return wait_until(
               [&] {
                 try {
                   return send_request(gateway.port, "GET", "/api/logs", key_of(dir.path)).status == 200;
                 } catch (const std::exception&) {
                   ended = ::waitpid(gateway.pid, nullptr, WNOHANG) == gateway.pid;
                   return ended;  // no use waiting for a gateway that is gone
                 }
               },
               30s) &&
           !ended;
  };
  const auto switch_to_the_model = std::ranges::find(requests, "POST /api/vadud1/switch", &RouteRequest::route);
  constexpr int kRounds = 40;
  constexpr int kSwitchesARound = 10;  // the route whose hang-up the gateway once did not survive, sent more often
  for (int round = 0; round < kRounds; ++round) {
    std::vector<const RouteRequest*> sent;
    for (const auto& request : requests) sent.push_back(&request);
    sent.insert(sent.end(), kSwitchesARound, &*switch_to_the_model);
    for (const RouteRequest* request : sent) {
      if (!dashboard_read()) {
        if (ended) gateway.pid = -1;
        FAIL() << "the gateway stopped serving after " << request->route << ", round " << round + 1
               << (ended ? ": it has ended" : "");
      }
      StreamingClient client(gateway.port);
      client.request(request->route.substr(0, request->route.find(' ')), request->target, key_of(dir.path)[0].second,
                     request->body);
      client.close();
    }
    // What a round changed that the next one needs: the gateway serving and the model's files in place.
    (void)send_request(gateway.port, "POST", "/api/gateway/resume", key_of(dir.path));
    place_tiny_llama(dir.path, {&gguf()}, kContext, true);
  }
  EXPECT_EQ(send_request(gateway.port, "GET", "/api/gateway/status", key_of(dir.path)).status, 200u);
  EXPECT_EQ(::waitpid(gateway.pid, nullptr, WNOHANG), 0) << "the gateway ended";
}

}  // namespace
}  // namespace zv::testing
