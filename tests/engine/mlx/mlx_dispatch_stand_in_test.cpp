// Client requests dispatched to an MLX model whose engine is a stand-in (placed where the model's environment
// expects its interpreter), for what a real engine does not do on cue: chosen failure answers, a call held
// open while others queue or until it times out, and the DFlash2 drafter's restarts around image turns and its
// suspension after every kind of stop.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "admission/admission_services.hpp"
#include "capability/calibration_validity.hpp"
#include "composition/composition.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/local_engine.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/dflash_files.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "engine/mlx/mlx_setup.hpp"
#include "engine/mlx/mlx_supervisor.hpp"
#include "engine/shared_start.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "residency/memory_admission.hpp"
#include "state/app_state.hpp"
#include "support/catalog_picks.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/gateway_fixture.hpp"
#include "support/held_threads.hpp"
#include "support/json_text.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/reply_checks.hpp"
#include "support/sent_together.hpp"
#include "support/streaming_client.hpp"
#include "support/wait_until.hpp"
#include "util/text.hpp"

namespace zv::engine::mlx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers every GET with 200 (503 while "unready" is there, or while "unready_from" names a launch no later than its
// own; while "die" is there, it exits with an error instead);
// appends each POST body to "bodies" as one line and answers it, after "hold" is gone, with "reply" (a JSON {"status":
// N, "body": ...}), or while "stalled_refusal" is there with a 503 whose body stops after 10 of its 100 bytes, or else
// with a one-word completion, or a streamed request with words that keep coming ("dropped" is written once the gateway
// hung up); "most_open" holds the most POSTs it held unanswered at once. Notes every launch's argv in "launches".
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
CONTROL = "@CONTROL@"
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
with open(os.path.join(CONTROL, "launches"), "a") as out:
    out.write(json.dumps(sys.argv) + "\n")
with open(os.path.join(CONTROL, "launches")) as launches:
    LAUNCH = len(launches.readlines())
def unready():
    if os.path.exists(os.path.join(CONTROL, "unready")):
        return True
    try:
        with open(os.path.join(CONTROL, "unready_from")) as first:
            return LAUNCH >= int(first.read())
    except (OSError, ValueError):
        return False
OPEN = {"now": 0, "most": 0}
OPEN_LOCK = threading.Lock()
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if os.path.exists(os.path.join(CONTROL, "die")):
            sys.stderr.write("RuntimeError: the weights could not be read\n")
            sys.stderr.flush()
            os._exit(3)
        if unready():
            self.answer(503, {"status": "loading"})
            return
        self.answer(200, {"status": "ok", "data": []})
    def do_POST(self):
        with OPEN_LOCK:
            OPEN["now"] += 1
            OPEN["most"] = max(OPEN["most"], OPEN["now"])
            with open(os.path.join(CONTROL, "most_open"), "w") as out:
                out.write(str(OPEN["most"]))
        self.unanswered = True
        try:
            self.post()
        finally:
            self.answering()
    def answering(self):
        # A call stops counting as open once its answer begins: the gateway may admit the next one on its head.
        with OPEN_LOCK:
            if self.unanswered:
                OPEN["now"] -= 1
                self.unanswered = False
    def post(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(CONTROL, "bodies"), "ab") as out:
            out.write(body.replace(b"\n", b" ") + b"\n")
        while os.path.exists(os.path.join(CONTROL, "hold")):
            time.sleep(0.05)
        self.answering()
        if os.path.exists(os.path.join(CONTROL, "stalled_refusal")):
            self.stalled_refusal()
            return
        try:
            with open(os.path.join(CONTROL, "reply")) as reply:
                chosen = json.load(reply)
            self.answer(chosen["status"], chosen["body"])
            return
        except OSError:
            pass
        if json.loads(body).get("stream"):
            self.stream()
            return
        self.answer(200, {"id": "c", "object": "chat.completion", "model": "m",
                          "choices": [{"index": 0, "finish_reason": "stop",
                                       "message": {"role": "assistant", "content": "Red"}}],
                          "usage": {"prompt_tokens": 5, "completion_tokens": 1, "total_tokens": 6}})
    def stalled_refusal(self):
        self.send_response(503)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "100")
        self.end_headers()
        self.wfile.write(b'{"detail":')
        self.wfile.flush()
        try:
            self.rfile.read(1)  # the end of the connection's input: the gateway hung up
        except OSError:
            pass
        open(os.path.join(CONTROL, "dropped"), "w").close()
        self.close_connection = True
    def stream(self):
        # One word every 50 ms for as long as the client reads, or a single word and then silence with "stall".
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for n in range(100000):
                chunk = {"id": "c", "object": "chat.completion.chunk", "model": "m",
                         "choices": [{"index": 0, "delta": {"content": "Red "}, "finish_reason": None}]}
                event = b"data: " + json.dumps(chunk).encode() + b"\n\n"
                self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                self.wfile.flush()
                while n > 0 and os.path.exists(os.path.join(CONTROL, "stall")):
                    time.sleep(0.05)
                time.sleep(0.05)
        except OSError:
            open(os.path.join(CONTROL, "dropped"), "w").close()
    def log_message(self, *a):
        pass
ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

// The system clocks moved on by a chosen offset: the suspension window runs on the manager's clock.
class ShiftedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override {
    return std::chrono::system_clock::now() + offset_.load();
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::now() + offset_.load();
  }
  void advance(std::chrono::seconds step) { offset_.store(offset_.load() + step); }

 private:
  std::atomic<std::chrono::seconds> offset_{0s};
};

const models::MlxModelSpec& row() { return *models::mlx_catalog::find_spec("qwen3.8-27b-4bit"); }

// What a turn is told when the model it was sent to stopped on its own before the engine call.
constexpr std::string_view kStoppedRunningPrefix = "MLX server stopped running between model lookup and dispatch";

// A red pixel.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The model's set-up as found on disk, whose next read throws once `throws_next` is set: a start that ends by an
// exception.
class SetUpThatThrowsOnCue final : public MlxSetup {
 public:
  SetupView status(const fs::path& base, const models::MlxModelSpec& spec) override {
    if (throws_next.exchange(false)) throw std::runtime_error("the model's set-up could not be read");
    return on_disk_.status(base, spec);
  }
  bool detection_finished() override { return true; }

  std::atomic<bool> throws_next{false};

 private:
  DetectedMlxSetup on_disk_;
};

// The stand-in as the model's interpreter, steered through `control`, with mlx-vlm 0.6.17 in its environment and
// weights in place, under the data directory `data`.
void install_stand_in(const fs::path& data, const models::MlxModelSpec& spec, const fs::path& control) {
  fs::create_directories(control);
  std::string script = kStandIn;
  script.replace(script.find("@CONTROL@"), 9, control.string());
  testing::place_stand_in_install(data / "python-env", spec, script);
}

class MlxDispatchStandInTest : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    control_ = dir_.path / "control";
    install_stand_in(dir_.path / "data", row(), control_);

    context::GatewayConfig config;
    machine_ = std::make_shared<testing::AppleSiliconMachine>(machine_total_);
    config.services.machine = machine_;
    MlxEngineOptions options;
    options.port_block_start = block_.first;
    options.supervisor_tick = 0s;
    choose_clocks(config, options);
    if (composed_) {
      compose(config, std::move(options));
    } else {
      manager_ = wire_mlx_engine(config, options);
      extra_routes_.push_back(endpoints::client_endpoint_routes());
    }
    start(std::move(config));
  }

  // The gateway keeps real time (launches and held calls run on it); the engine's own clock, which times the
  // drafter's window, is moved by the tests.
  virtual void choose_clocks(context::GatewayConfig& config, MlxEngineOptions& options) {
    config.clock = system_clock();
    options.clock = clock_;
  }

  // The gateway as the shipped program composes it, both engines included, with the MLX engine on the model's
  // files as they are on disk (a tiny install under a large catalog row, which set-up's detection would call
  // partial) and the llama.cpp engine found in this test's "bin".
  void compose(context::GatewayConfig& config, MlxEngineOptions mlx) {
    write_file(model_dir(dir_.path / "data" / "python-env", row()) / "config.json", "{}");
    mlx.setup = setup_;
    composition::CompositionOptions options;
    options.mlx = std::move(mlx);
    options.llama.port_block_start = llama_block_.first;
    options.llama.binary_search_dirs = {dir_.path / "bin"};
    options.llama.readiness.poll_interval = 0s;
    options.llama.supervisor_tick = 0s;
    composition::compose_gateway(config, std::move(options));
    manager_ = std::dynamic_pointer_cast<MlxEngineRuntime>(config.services.engines->mlx.runtime)->manager();
    if (without_pressure_monitor_) {
      std::erase_if(config.startup_tasks,
                    [](const auto& task) { return task.name == "memory-pressure and thermal monitor"; });
    }
  }

  void TearDown() override {
    fs::remove(control_ / "hold");
    fs::remove(control_ / "unready");
    fs::remove(control_ / "unready_from");
    fs::remove(control_ / "die");
    (void)send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth());
    GatewayFixture::TearDown();
  }

  testing::Headers auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }
  json::Value status() {
    return json::parse(send("GET", "/api/mlx/server/status?model_id=" + row().id, auth()).body).value();
  }

  // Loads the model from the dashboard. A vision model's first load is followed by its automatic vision check, a
  // request of its own to the engine: the test's own requests come after it.
  bool load() {
    const bool checks_vision =
        manager_->vision() && row().vision && !ctx().state->vision_check_status(row().claude_alias);
    EXPECT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
    json::Value now;
    testing::wait_until([&] {
      now = status();
      return now["state"] != "starting" && now["state"] != "stopped";
    });
    EXPECT_EQ(now["state"], "running") << json::dump(now) << live_log();
    if (now["state"] != "running") return false;
    if (checks_vision) {
      EXPECT_TRUE(testing::wait_until([&] {
        return ctx().state->vision_check_status(row().claude_alias) ||
               logged_prefix("vision", "couldn't auto-check " + row().display_name + "'s vision");
      })) << live_log();
    }
    return true;
  }

  testing::Reply ask(const json::Value& content, bool stream = false) {
    json::Value body = {{"model", row().claude_alias},
                        {"max_tokens", 8},
                        {"stream", stream},
                        {"messages", json::Value::array({{{"role", "user"}, {"content", content}}})}};
    return send("POST", "/v1/messages", auth(), json::dump(body));
  }
  testing::Reply ask_text(const std::string& text = "hi") { return ask(text); }
  testing::Reply ask_image() {
    return ask(json::Value::array(
        {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPng}}}},
         {{"type", "text"}, {"text", "What colour is this?"}}}));
  }

  std::string live_log() {
    std::string out;
    for (const auto& e : ctx().log->list()) out += e.category + " " + e.status + " " + e.summary + "\n";
    return out;
  }
  bool logged(const std::string& category, const std::string& summary) {
    for (const auto& e : log_lines_with(category)) {
      if (e.summary == summary) return true;
    }
    return false;
  }
  bool logged_prefix(const std::string& category, const std::string& prefix) {
    for (const auto& e : log_lines_with(category)) {
      if (e.summary.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::uint32_t failures() { return ctx().services.admission->health.failures(row().claude_alias); }
  std::size_t launches() { return lines_of(control_ / "launches").size(); }
  std::string last_launch() { return lines_of(control_ / "launches").back(); }

  void patch_settings(const std::function<void(settings::GuardSettingsPatch&)>& change) {
    settings::GuardSettingsPatch patch;
    change(patch);
    (void)ctx().state->set_guard_settings(patch);
  }

  bool composed_ = false;
  // The monitor's period timer would wait on a gateway clock that the test moves, beside the time-outs it watches.
  bool without_pressure_monitor_ = false;
  std::uint64_t machine_total_ = 128ULL << 30;
  std::shared_ptr<testing::AppleSiliconMachine> machine_;
  testing::PortBlock block_;
  testing::PortBlock llama_block_;
  fs::path control_;
  std::shared_ptr<ShiftedClock> clock_ = std::make_shared<ShiftedClock>();
  std::shared_ptr<SetUpThatThrowsOnCue> setup_ = std::make_shared<SetUpThatThrowsOnCue>();
  std::shared_ptr<MlxServerManager> manager_;
};

TEST_F(MlxDispatchStandInTest, TheEngineBodyCarriesTheModelsRulesAndFailuresEndAs502) {
  ASSERT_TRUE(load());
  ASSERT_EQ(ask(json::Value("hi")).status, 200u);
  auto effort_body = json::Value{{"model", row().claude_alias},
                                 {"max_tokens", 8},
                                 {"stream", false},
                                 {"temperature", 0.25},
                                 {"output_config", {{"effort", "high"}}},
                                 {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
  (void)send("POST", "/v1/messages", auth(), json::dump(effort_body));
  const auto bodies = lines_of(control_ / "bodies");
  ASSERT_GE(bodies.size(), 2u);
  const auto first = json::parse(bodies[bodies.size() - 2]).value();
  const auto& sampling = *row().default_sampling;
  EXPECT_EQ(first["model"], "models/" + row().dir_name);
  EXPECT_EQ(first["temperature"], sampling.temperature);
  EXPECT_EQ(first["top_p"], sampling.top_p);
  EXPECT_EQ(first["top_k"], sampling.top_k);
  EXPECT_EQ(first["min_p"], *sampling.min_p);
  EXPECT_EQ(first["presence_penalty"], *sampling.presence_penalty);
  EXPECT_EQ(first["repetition_penalty"], *sampling.repetition_penalty);
  EXPECT_FALSE(first.contains("stream_options"));
  EXPECT_TRUE(
      first["messages"][0]["content"].get<std::string>().starts_with("[ZORVANE CONTEXT: You are running inside "))
      << bodies.front();
  const auto second = json::parse(bodies.back()).value();
  EXPECT_EQ(second["temperature"], 0.25);  // the client's own temperature stays
  EXPECT_EQ(second["reasoning_effort"], "xhigh") << bodies.back();

  struct Case {
    unsigned status;
    std::string body;
    std::string text;
    bool counted;
  };
  const std::string loaded = "MLX returned 400 Bad Request \u2014 the model failed to LOAD (not a bad request)";
  const std::vector<Case> cases = {
      {400, R"({"detail": "  Failed to load model: x"})", loaded, true},
      {400, R"({"detail": "unsupported content"})", "MLX returned 400 Bad Request", false},
      {400, R"("not an object")", "MLX returned 400 Bad Request", false},
      {404, R"({"detail": "Failed to load model: x"})", "MLX returned 404 Not Found", false},
      {429, R"({})", "MLX returned 429 Too Many Requests", true},
      {503, R"({})", "MLX returned 503 Service Unavailable", true},
  };
  for (const auto& c : cases) {
    write_file(control_ / "reply", fmt::format(R"({{"status": {}, "body": {}}})", c.status, c.body));
    const auto before = failures();
    const auto reply = ask_text();
    EXPECT_EQ(reply.status, 502u) << c.body;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    EXPECT_TRUE(logged("inference", c.text)) << live_log();
    EXPECT_EQ(failures(), before + (c.counted ? 1 : 0)) << c.status << " " << c.body;
  }
}

TEST_F(MlxDispatchStandInTest, AFullModelQueuesTheNextCallAndTimesItOutAsBusy) {
  patch_settings([](auto& patch) {
    patch.mlx_max_concurrent_per_model = 1;
    patch.admission_queue_wait_secs = 1;
  });
  ASSERT_TRUE(load());
  const std::size_t warm_up = lines_of(control_ / "bodies").size();
  write_file(control_ / "hold", "");
  // Lets the held call go however the test ends.
  std::shared_ptr<void> release(nullptr, [&](void*) { fs::remove(control_ / "hold"); });
  auto first = std::async(std::launch::async, [&] { return ask_text("first"); });
  ASSERT_TRUE(testing::wait_until([&] { return lines_of(control_ / "bodies").size() == warm_up + 1; }));
  const auto busy = ask_text("second");
  EXPECT_EQ(busy.status, 503u) << busy.body;
  EXPECT_NE(busy.body.find("is busy with another long-running request"), std::string::npos) << busy.body;
  const std::string queued = fmt::format(
      "models/{}: queued behind another in-flight MLX call for this model \u2014 Zorvane admits up to 1 concurrent "
      "calls per model (configured in Settings via mlx_max_concurrent_per_model) \u2014 every slot was already in "
      "use, so this call waited its turn",
      row().dir_name);
  EXPECT_TRUE(logged("mlx_admission", queued)) << live_log();
  EXPECT_EQ(failures(), 0u);
  fs::remove(control_ / "hold");
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(lines_of(control_ / "bodies").size(), warm_up + 1);  // the busy call never reached the engine
}

TEST_F(MlxDispatchStandInTest, AnImageTurnRestartsTheModelWithoutItsDrafterUntilTheWindowLapses) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  ASSERT_TRUE(load());
  EXPECT_EQ(status()["drafter_reason"], "engaged") << json::dump(status());
  EXPECT_NE(last_launch().find("zorvane_dflash_launcher.py"), std::string::npos) << last_launch();

  const auto image = ask_image();
  EXPECT_EQ(image.status, 200u) << image.body;
  EXPECT_EQ(launches(), 2u);
  EXPECT_EQ(last_launch().find("zorvane_dflash_launcher.py"), std::string::npos) << last_launch();
  EXPECT_EQ(status()["drafter_reason"], "suspended_for_image");
  EXPECT_EQ(status()["drafter_engaged"], false);
  EXPECT_TRUE(logged("vision", "Image for '" + row().display_name +
                                   "': restarting it without its separate drafter process so it can answer on its "
                                   "own vision tower with this conversation's context, instead of rerouting to a "
                                   "model that has none of it. Costs one reload."))
      << live_log();
  // The image reached the model itself.
  EXPECT_NE(lines_of(control_ / "bodies").back().find("image_url"), std::string::npos);

  // A second image 60 s later renews the window; a text turn 80 s after it keeps the model as it is.
  clock_->advance(60s);
  EXPECT_EQ(ask_image().status, 200u);
  clock_->advance(80s);
  EXPECT_EQ(ask_text().status, 200u);
  EXPECT_EQ(launches(), 2u);

  // The first text turn after the window brings the drafter back.
  clock_->advance(11s);
  EXPECT_EQ(ask_text().status, 200u);
  EXPECT_EQ(launches(), 3u);
  EXPECT_NE(last_launch().find("zorvane_dflash_launcher.py"), std::string::npos) << last_launch();
  EXPECT_EQ(status()["drafter_reason"], "engaged");
  EXPECT_TRUE(logged("vision", "'" + row().display_name +
                                   "' is still running without its drafter after an earlier image and the window "
                                   "has lapsed \u2014 restarting it with the drafter to restore full speed."))
      << live_log();
  EXPECT_FALSE(manager_->drafter_suspensions().active());
  EXPECT_EQ(ask_text().status, 200u);
  EXPECT_EQ(launches(), 3u);
}

// A stream in progress when the engine dies, stalls, or the client leaves ends as it does on the other engine.
TEST_F(MlxDispatchStandInTest, StreamsEndWhenTheEngineDiesOrStallsOrTheClientLeaves) {
  patch_settings([](auto& patch) { patch.inference_chat_stall_secs = 1; });
  ASSERT_TRUE(load());
  const std::string body =
      json::dump(json::Value{{"model", row().claude_alias},
                             {"max_tokens", 12000},
                             {"stream", true},
                             {"messages", json::Value::array({{{"role", "user"}, {"content", "Tell me a story."}}})}});
  auto error_of_stream = [&](const std::function<void()>& act) -> std::string {
    testing::StreamingClient client(port_);
    client.post("/v1/messages", key(), body);
    EXPECT_TRUE(client.read_until("\"text_delta\"", 2)) << client.received;
    act();
    EXPECT_TRUE(client.read_to_end()) << client.received;
    EXPECT_EQ(client.received.find("message_stop"), std::string::npos) << client.received;
    const auto events = testing::sse_data_events(client.received);
    if (events.empty() || events.back()["type"] != "error") return "no error event: " + client.received;
    return events.back()["error"]["message"].get<std::string>();
  };

  write_file(control_ / "stall", "");
  EXPECT_TRUE(error_of_stream([] {}).starts_with("Zorvane: stream stalled \u2014 no new data for 1s"));
  fs::remove(control_ / "stall");
  // The stalled stream was let go of too: the engine's next write finds it gone.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(control_ / "dropped"); }));
  fs::remove(control_ / "dropped");

  {
    testing::StreamingClient client(port_);
    client.post("/v1/messages", key(), body);
    ASSERT_TRUE(client.read_until("\"text_delta\"", 2)) << client.received;
    client.hang_up();
  }
  // The gateway lets go of the engine's stream, and the request's line says the client left.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(control_ / "dropped"); })) << "the engine kept streaming";
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& line : log_lines_with("inference")) {
      if (line.summary.find("stream ended early (client disconnected or connection dropped before completion)") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  })) << live_log();

  const pid_t engine = manager_->find_instance(row().id)->child_slot()->pid();
  const auto killed = error_of_stream([&] { ASSERT_EQ(::kill(engine, SIGKILL), 0); });
  EXPECT_TRUE(
      killed.starts_with("Zorvane: stream read failed mid-response: the connection to the local model server "
                         "was interrupted mid-response"))
      << killed;
}

// A held non-streamed call times out after what the model's stored calibration allows for the whole context
// window, and its in-flight estimate says where that came from; a record whose KV size no longer matches the
// model's config.json is not used.
TEST_F(MlxDispatchStandInTest, AStoredCalibrationSetsTheNonStreamedTimeoutAndTheInFlightEstimate) {
  patch_settings([](auto& patch) { patch.inference_chat_overall_secs = 1; });
  ASSERT_TRUE(load());
  const auto weights = capability::mlx_weights_dir(dir_.path / "data" / "python-env", row());
  const std::string kv_131072 = R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":32})";
  const std::string kv_other = R"({"num_key_value_heads":8,"head_dim":256,"num_hidden_layers":8})";
  const double window = static_cast<double>(row().context_length);
  struct Case {
    std::optional<double> a;  // none: no record stored (the first case only: records are not removed)
    std::string config;
    std::string basis;
    std::string timeout;
  };
  // 1.5 × (3 s of prefill over the window + the body's 4,096 tokens at 4,096 tok/s) = 6 s; prefill over the
  // prompt estimate would give 2 s.
  const std::vector<Case> cases = {
      {std::nullopt, kv_131072, "none", "1s"},
      {3.0 / window, kv_131072, "calibrated", "6s"},
      {0.0, kv_131072, "degenerate", "1s"},
      {3.0 / window, kv_other, "none", "1s"},
  };
  for (const auto& c : cases) {
    if (c.a) {
      calibration::MlxCalibrationRecord record;
      record.model_id = row().id;
      record.kv_bytes_per_token = 131072;
      record.prefill_fit = {*c.a, 1.0};
      record.decode_tok_s_mean = 4096;
      record.measured_at_ms = ctx().clock->now_unix_ms() - 5'000;
      ASSERT_TRUE(ctx().state->set_mlx_calibration(row().id, record).ok());
    }
    write_file(weights / "config.json", c.config);
    write_file(control_ / "hold", "");
    std::shared_ptr<void> release(nullptr, [&](void*) { fs::remove(control_ / "hold"); });
    auto held = std::async(std::launch::async, [&] { return ask_text(); });
    std::optional<finalize::ContextUsageEntry> in_flight;
    EXPECT_TRUE(testing::wait_until([&] {
      for (const auto& entry : ctx().services.context_usage->recent()) {
        if (entry.backend == "mlx" && entry.in_flight_since_ms) in_flight = entry;
      }
      return in_flight.has_value();
    })) << c.basis;
    const auto reply = held.get();
    EXPECT_EQ(reply.status, 502u) << reply.body;
    EXPECT_NE(reply.body.find("mlx chat send timed out after " + c.timeout), std::string::npos)
        << c.basis << " " << reply.body;
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(in_flight->eta_basis, c.basis);
    EXPECT_EQ(in_flight->calibration_age_ms.has_value(), c.basis != "none") << c.basis;
    EXPECT_EQ(in_flight->eta_seconds_low.has_value(), c.basis == "calibrated") << c.basis;
  }

  // A stream's in-flight estimate reads the same record once it is usable again.
  write_file(weights / "config.json", kv_131072);
  write_file(control_ / "stall", "");
  testing::StreamingClient client(port_);
  client.post("/v1/messages", key(),
              json::dump(json::Value{{"model", row().claude_alias},
                                     {"max_tokens", 8},
                                     {"stream", true},
                                     {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}}));
  ASSERT_TRUE(client.read_until("\"text_delta\"", 2)) << client.received;
  std::string basis;
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& entry : ctx().services.context_usage->recent()) {
      if (entry.backend == "mlx" && entry.in_flight_since_ms) basis = entry.eta_basis;
    }
    return basis == "calibrated";
  })) << basis;
  client.hang_up();
  fs::remove(control_ / "stall");
}

// The same engine on one clock that only the test moves, the gateway's and the engine's alike, with launches that
// poll for readiness without pausing: time-outs, stuck starts and idle periods pass when the test says so. The
// gateway is composed as shipped, on a machine with room for the model but not for it and the first GGUF model
// together.
class MlxDrafterStopTest : public MlxDispatchStandInTest {
 protected:
  void SetUp() override {
    composed_ = true;
    without_pressure_monitor_ = true;
    if (room_for_two_) {
      MlxDispatchStandInTest::SetUp();
      return;
    }
    const std::uint64_t mlx =
        engine::catalog_entry_for_native_name(context::EngineId::Mlx, testing::mlx_path(row()))->memory_bytes;
    const std::uint64_t larger = std::max(mlx, gguf().required_ram_bytes);
    machine_total_ = larger + 4'000'000'000ULL;
    while (residency::planning_budget(machine_total_) < larger + 1'000'000'000ULL) machine_total_ += 1'000'000'000ULL;
    ASSERT_LT(residency::planning_budget(machine_total_), mlx + gguf().required_ram_bytes);
    MlxDispatchStandInTest::SetUp();
  }

  // The smallest general GGUF model, which an eviction of the MLX model makes room for.
  static const models::LlamaModelSpec& gguf() {
    const models::LlamaModelSpec* smallest = nullptr;
    for (const auto& spec : models::LLAMA_CATALOG) {
      if (spec.role != models::ModelRole::primary || spec.moe_stream) continue;
      if (smallest == nullptr || spec.required_ram_bytes < smallest->required_ram_bytes) smallest = &spec;
    }
    return *smallest;
  }

  void choose_clocks(context::GatewayConfig& config, MlxEngineOptions& options) override {
    config.clock = time_;
    options.clock = time_;
    options.launch.readiness.poll_interval = 0s;
    options.launch.readiness.limit = 24h;
  }

  pid_t engine_pid() {
    const auto instance = manager_->find_instance(row().id);
    return instance ? instance->child_slot()->pid() : 0;
  }

  // The engine dies on its own; the next status read finds the model failed.
  void crash_engine() {
    ASSERT_EQ(::kill(engine_pid(), SIGKILL), 0);
    json::Value all;
    ASSERT_TRUE(testing::wait_until([&] {
      all = json::parse(send("GET", "/api/mlx/server/status/all", auth()).body).value();
      return all.size() == 1 && all[0]["state"] == "failed";
    })) << json::dump(all);
  }

  // Waits until a start has spawned an engine other than `before` and polls it for readiness; its PID.
  pid_t wait_for_new_engine(pid_t before) {
    pid_t now = 0;
    EXPECT_TRUE(testing::wait_until([&] {
      now = engine_pid();
      return now != 0 && now != before && status()["state"] == "starting";
    })) << live_log();
    return now;
  }

  // The engine of a start that ran past autoload_wait_secs ends with its start, at once and long before the
  // readiness limit (which this clock never reaches). One still there after a bounded wait is let through its
  // readiness probe instead, so that a start that holds on to it can end and the test go on.
  ::testing::AssertionResult ended_with_its_start(pid_t engine) {
    if (testing::wait_until([&] { return ::kill(engine, 0) != 0; }, 10s)) return ::testing::AssertionSuccess();
    fs::remove(control_ / "unready");
    return ::testing::AssertionFailure() << "engine " << engine << " outlived the start it was spawned by";
  }

  // A Load whose engine never answers its readiness probe; the engine's PID.
  pid_t start_hanging_load() {
    write_file(control_ / "unready", "");
    EXPECT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
    return wait_for_new_engine(0);
  }

  // Moves the clock past the one time-out armed now and waits until its timer has fired.
  void run_out(std::chrono::seconds limit) {
    ASSERT_TRUE(time_->wait_for_listeners(1, 10s));
    time_->advance(limit);
    ASSERT_TRUE(testing::wait_until([&] { return time_->listener_count() == 0; }));
  }

  std::future<void> tick_in_background(SupervisorMemory& memory) {
    return boost::asio::co_spawn(ctx().executor, supervisor_tick(ctx(), *manager_, memory), boost::asio::use_future);
  }
  void tick(SupervisorMemory& memory) { tick_in_background(memory).get(); }

  void set_alias_disabled(bool disabled) {
    const auto& alias = row().claude_alias;
    ASSERT_TRUE((disabled ? ctx().state->disable_model_with_llama_context_override(alias, state::DisableReason::manual,
                                                                                   std::nullopt)
                          : ctx().state->enable_model(alias))
                    .ok());
  }

  void pick_for_vadud1() {
    state::Vadud1State pick;
    pick.active_claude_alias = row().claude_alias;
    pick.active_engine = state::Vadud1Engine::mlx;
    pick.owned_local_model_id = row().id;
    ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());
  }

  // The Live Log keeps its newest lines only: what was written after the line `after` is told by the lines' ids.
  std::uint64_t newest_log_id() {
    const auto lines = ctx().log->list();
    return lines.empty() ? 0 : std::ranges::max(lines, {}, &log::LogEntry::id).id;
  }
  // The stop lines written after the line `after`: a start dropped at its bound is ended without one.
  std::size_t stop_lines_after(std::uint64_t after) {
    return std::ranges::count_if(log_lines_with("mlx_server"), [&](const auto& e) {
      return e.id > after && e.summary.starts_with("Stop requested for ");
    });
  }
  // The stop lines written after the line `after` of a stop that found nothing running.
  std::size_t nothing_running_lines_after(std::uint64_t after) {
    return std::ranges::count_if(log_lines_with("mlx_server"), [&](const auto& e) {
      return e.id > after && e.summary.starts_with("Stop requested for ") &&
             e.summary.ends_with("' but nothing was running");
    });
  }
  // The reply of a caller told `text` as the reason it was not served.
  static void expect_told(std::future<testing::Reply>& reply, const std::string& text) {
    const auto told = reply.get();
    EXPECT_EQ(told.status, 503u) << told.body;
    EXPECT_NE(told.body.find(text), std::string::npos) << told.body;
  }
  std::size_t paused_lines_after(std::uint64_t after) {
    return std::ranges::count_if(log_lines_with("mlx_server"), [&](const auto& e) {
      return e.id > after && e.summary.starts_with("Drafter paused on ");
    });
  }

  // A machine with room for two models at once (the machine of the base fixture) instead.
  bool room_for_two_ = false;
  std::shared_ptr<ManualClock> time_ = std::make_shared<ManualClock>();
};

// An image turn restarts a DFlash2 model without its drafter; every stop but the restarts for image turns ends
// that suspension, so that the next Load brings the drafter back at once and says nothing of an image.
TEST_F(MlxDrafterStopTest, EveryStopEndsTheDrafterSuspension) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) {
    patch.autoload_wait_secs = 20;
    patch.idle_unload_secs = 0;
  });
  ASSERT_TRUE(load());
  ASSERT_EQ(status()["drafter_reason"], "engaged") << json::dump(status());
  SupervisorMemory memory;
  const std::string& id = row().id;
  struct Case {
    std::string stop;
    std::function<void()> act;  // from the model running without its drafter for an image
  };
  const std::vector<Case> cases = {
      {"the dashboard's Stop",
       [&] { EXPECT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + id, auth()).body, R"({"stopped":true})"); }},
      {"a Load that runs past autoload_wait_secs",
       [&] {
         crash_engine();
         const auto began = newest_log_id();
         const pid_t hanging = start_hanging_load();
         run_out(20s);
         // The start is dropped at its bound, its engine with it; the stop that follows finds nothing left.
         EXPECT_TRUE(ended_with_its_start(hanging));
         EXPECT_TRUE(testing::wait_until([&] {
           return logged("inference", "'" + row().display_name +
                                          "' didn't finish loading within 20s \u2014 stopping the half-started "
                                          "attempt so it doesn't stay wedged");
         })) << live_log();
         EXPECT_EQ(stop_lines_after(began), 0u) << live_log();
       }},
      {"a client's auto-load that runs past autoload_wait_secs",
       [&] {
         crash_engine();
         pick_for_vadud1();
         const auto began = newest_log_id();
         auto reply = std::async(std::launch::async, [&] {
           const json::Value body = {{"model", "claude-vadud1"},
                                     {"max_tokens", 8},
                                     {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
           return send("POST", "/v1/messages", auth(), json::dump(body));
         });
         write_file(control_ / "unready", "");
         const pid_t hanging = wait_for_new_engine(0);
         run_out(20s);
         EXPECT_TRUE(ended_with_its_start(hanging));
         const auto refused = reply.get();
         EXPECT_EQ(refused.status, 503u);
         EXPECT_NE(refused.body.find("didn't finish loading within 20s"), std::string::npos) << refused.body;
         EXPECT_EQ(stop_lines_after(began), 0u) << live_log();
         ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
       }},
      {"a Vadud1 switch to the model that runs past autoload_wait_secs",
       [&] {
         crash_engine();
         write_file(control_ / "unready", "");
         const json::Value to_it = {{"target_claude_alias", row().claude_alias}};
         EXPECT_EQ(send("POST", "/api/vadud1/switch", auth(), json::dump(to_it)).status, 202u);
         const pid_t hanging = wait_for_new_engine(0);
         run_out(20s);
         EXPECT_TRUE(ended_with_its_start(hanging));
         EXPECT_TRUE(testing::wait_until([&] { return ctx().state->get_vadud1_state().last_switch_error.has_value(); }))
             << live_log();
         EXPECT_TRUE(logged("inference", "'" + row().display_name +
                                             "' didn't finish loading within 20s \u2014 stopping the half-started "
                                             "attempt so it doesn't stay wedged"))
             << live_log();
         ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
       }},
      {"the supervisor's stop of a start stuck for over 600 s",
       [&] {
         crash_engine();
         patch_settings([](auto& patch) { patch.autoload_wait_secs = 86400; });
         (void)start_hanging_load();
         time_->advance(601s);
         tick(memory);
         EXPECT_TRUE(logged("mlx_health_supervisor",
                            "MLX server for '" + id +
                                "' has been stuck in Starting for over 600s with no progress \u2014 force-stopping "
                                "the wedged attempt"));
         patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
       }},
      {"the supervisor's stop of a disabled model",
       [&] {
         set_alias_disabled(true);
         tick(memory);
         EXPECT_EQ(status()["state"], "stopped");
         set_alias_disabled(false);
       }},
      {"the supervisor's idle unload",
       [&] {
         patch_settings([](auto& patch) { patch.idle_unload_secs = 300; });
         pick_for_vadud1();  // the way back for an unloaded model
         time_->advance(1201s);
         tick(memory);
         EXPECT_EQ(status()["state"], "stopped");
         patch_settings([](auto& patch) { patch.idle_unload_secs = 0; });
         ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
       }},
      {"the supervisor's stop of an auto-restart that runs past autoload_wait_secs",
       [&] {
         const pid_t sick = engine_pid();
         write_file(control_ / "unready", "");
         tick(memory);
         tick(memory);
         auto restarting = tick_in_background(memory);
         const pid_t hanging = wait_for_new_engine(sick);
         run_out(20s);
         EXPECT_TRUE(ended_with_its_start(hanging));
         restarting.get();
         EXPECT_TRUE(logged("mlx_health_supervisor",
                            "Auto-restart for '" + id +
                                "' didn't finish within 20s \u2014 stopped it to clear the half-started state; the "
                                "next health tick will see it fully Stopped, not silently wedged."));
       }},
      {"the disable route",
       [&] {
         EXPECT_EQ(send("POST", "/api/models/" + row().claude_alias + "/disable", auth()).status, 200u);
         EXPECT_EQ(status()["state"], "stopped");
         EXPECT_EQ(send("POST", "/api/models/" + row().claude_alias + "/enable", auth()).status, 204u);
       }},
      {"a Vadud1 switch away from the model it loaded",
       [&] {
         pick_for_vadud1();
         const json::Value to_gguf = {{"target_claude_alias", gguf().claude_alias}, {"force", true}};
         EXPECT_EQ(send("POST", "/api/vadud1/switch", auth(), json::dump(to_gguf)).status, 202u);
         EXPECT_EQ(status()["state"], "stopped");
         // The new pick's load ends (it has no files here) before the model is loaded again.
         EXPECT_TRUE(testing::wait_until([&] {
           const auto vadud1 = ctx().state->get_vadud1_state();
           return vadud1.last_switch_error.has_value() || vadud1.active_claude_alias == gguf().claude_alias;
         })) << live_log();
         ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
       }},
      {"an eviction for a GGUF model's load",
       [&] {
         // Files that the start takes for the model's (and then refuses), so that the Load is accepted.
         write_file(models::llama_catalog::model_path(dir_.path / "data", gguf()), "not a model");
         if (const auto projector = engine::llama::mmproj_path(dir_.path / "data", gguf())) {
           write_file(*projector, "not a projector");
         }
         EXPECT_EQ(send("POST", "/api/llama/server/start?model_id=" + gguf().id, auth()).status, 202u);
         EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << live_log();
         EXPECT_TRUE(testing::wait_until([&] {
           const auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
           return all.size() == 1 && all[0]["state"] != "starting" && all[0]["state"] != "stopped";
         })) << live_log();
       }},
      {"the supervisor's stop of a disabled Vadud1 pick",
       [&] {
         crash_engine();
         pick_for_vadud1();
         set_alias_disabled(true);
         tick(memory);
         EXPECT_FALSE(ctx().state->get_vadud1_state().owned_local_model_id);
         set_alias_disabled(false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    ASSERT_EQ(ask_image().status, 200u);
    ASSERT_EQ(status()["drafter_reason"], "suspended_for_image") << json::dump(status());
    // A start within the window that ran past its bound never came up, so it says nothing of an image either.
    const auto before_act = newest_log_id();
    c.act();
    fs::remove(control_ / "unready");
    // After a stuck start or an idle period the window has lapsed anyway: there the flag alone tells.
    EXPECT_FALSE(manager_->drafter_suspensions().active());
    ASSERT_TRUE(load());
    EXPECT_EQ(status()["drafter_reason"], "engaged") << json::dump(status());
    EXPECT_NE(last_launch().find("zorvane_dflash_launcher.py"), std::string::npos) << last_launch();
    EXPECT_EQ(paused_lines_after(before_act), 0u) << live_log();
  }
}

// An image turn's restart without the drafter that runs past autoload_wait_secs goes on past the turn's bound, which
// answers the turn without the model's own vision (the Live Log calls it unavailable for this turn) with the answer
// every request gets at its bound; the restart is dropped as far again past that bound, its engine with it, and
// the suspension ended. No line claims the drafter paused for an image.
TEST_F(MlxDrafterStopTest, AnImageRestartPastItsTurnsWaitGoesOnWithinABoundOfItsOwn) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  ASSERT_TRUE(load());
  ASSERT_EQ(status()["drafter_reason"], "engaged") << json::dump(status());
  const auto before = newest_log_id();
  const pid_t drafting = engine_pid();
  write_file(control_ / "unready", "");
  auto image_turn = std::async(std::launch::async, [&] { return ask_image(); });
  const pid_t hanging = wait_for_new_engine(drafting);
  // The turn's bound and the restart's own are armed.
  EXPECT_TRUE(time_->wait_for_listeners(2, 10s));
  time_->advance(20s);
  const auto answered = image_turn.get();
  EXPECT_EQ(answered.status, 503u) << answered.body;
  EXPECT_NE(answered.body.find(not_loaded_within_text(row().claude_alias, 20)), std::string::npos) << answered.body;
  EXPECT_TRUE(logged("vision", "Image sent to " + testing::mlx_path(row()) +
                                   " (vision unavailable this turn) \u2014 no vision-capable model reachable, image "
                                   "dropped"))
      << live_log();
  EXPECT_EQ(::kill(hanging, 0), 0) << "the restart ended with its turn";
  EXPECT_EQ(status()["state"], "starting") << json::dump(status());

  run_out(20s);
  EXPECT_TRUE(ended_with_its_start(hanging));
  EXPECT_TRUE(testing::wait_until([&] {
    return logged("vision", "'" + row().display_name +
                                "' did not finish reloading within 20s past the 20s wait of the request that "
                                "restarted it \u2014 stopped it to clear the half-started state.");
  })) << live_log();
  EXPECT_EQ(paused_lines_after(before), 0u) << live_log();
  EXPECT_FALSE(manager_->drafter_suspensions().active());
  EXPECT_NE(status()["state"], "running") << json::dump(status());
}

// An image turn's restart whose start ends by an exception still settles the drafter's suspension against what runs:
// the model is not running without its drafter, so the suspension ends and the next Load brings the drafter back.
TEST_F(MlxDrafterStopTest, AnImageRestartThatThrowsStillEndsTheSuspension) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  ASSERT_TRUE(load());
  ASSERT_EQ(status()["drafter_reason"], "engaged") << json::dump(status());
  const std::size_t launched = launches();
  setup_->throws_next = true;
  const auto answered = ask_image();
  EXPECT_NE(answered.status, 200u) << answered.body;
  EXPECT_FALSE(setup_->throws_next) << "the restart's start never read the model's set-up";
  EXPECT_EQ(launches(), launched);
  EXPECT_NE(status()["state"], "running") << json::dump(status());
  EXPECT_FALSE(manager_->drafter_suspensions().active());
  ASSERT_TRUE(load());
  EXPECT_EQ(status()["drafter_reason"], "engaged") << json::dump(status());
}

// An image turn's restart that went on past the turn's bound is the model's start for every caller meanwhile: a text
// turn waits for it and is served by the model it brings up; a Stop or a Disable sent then waits for it, its note
// standing for the text turn, and leaves the model stopped, never brought back by the restart.
TEST_F(MlxDrafterStopTest, ARestartThatOutlivedItsTurnIsJoinedAndStoppedAsAnyStartOfTheModel) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  struct Case {
    std::string what;
    std::string target;  // empty: no action
    std::string told;
  };
  const std::string alias_routes = "/api/models/" + row().claude_alias;
  const std::vector<Case> cases = {
      {"nothing else", "", ""},
      {"a Stop", "/api/mlx/server/stop?model_id=" + row().id, stopped_while_loading_note(row().display_name)},
      {"a Disable", alias_routes + "/disable", disabled_while_loading_note(row().display_name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(load());
    write_file(control_ / "unready", "");
    const std::size_t launched = launches();
    const pid_t before = engine_pid();
    auto image_turn = std::async(std::launch::async, [&] { return ask_image(); });
    (void)wait_for_new_engine(before);
    EXPECT_TRUE(time_->wait_for_listeners(1, 10s));
    time_->advance(20s);
    EXPECT_EQ(image_turn.get().status, 503u);
    auto text_turn = std::async(std::launch::async, [&] { return ask_text(); });
    const bool joined = testing::wait_until([&] { return manager_->starts().waiters(row().id) == 2; }, 10s);
    std::optional<std::future<testing::Reply>> acting;
    bool note_stands = true;
    if (!c.target.empty()) {
      acting = std::async(std::launch::async, [&] { return send("POST", c.target, auth()); });
      note_stands = testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); });
    }
    fs::remove(control_ / "unready");
    EXPECT_TRUE(joined) << "the text turn did not wait for the restart" << live_log();
    EXPECT_TRUE(note_stands);
    const auto text = text_turn.get();
    if (c.target.empty()) {
      EXPECT_EQ(text.status, 200u) << text.body << live_log();
      EXPECT_EQ(status()["state"], "running") << json::dump(status());
      EXPECT_EQ(status()["drafter_reason"], "suspended_for_image");
    } else {
      EXPECT_EQ(text.status, 503u) << text.body;
      EXPECT_NE(text.body.find(c.told), std::string::npos) << text.body;
      EXPECT_LT(acting->get().status, 300u);
      EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << json::dump(status());
    }
    EXPECT_EQ(launches(), launched + 1);
    (void)send("POST", alias_routes + "/enable", auth());
    ASSERT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).status, 200u);
  }
}

// Turns sent together to a model that one of them restarts: the others wait for that restart and are served by the
// model it brings up, one reload each time (an image pair restarts it without its drafter; a text pair, once the
// image window has lapsed, with it). The engine's load lock is held until one turn holds the model and the other
// waits for it, so that both found the model running before its restart began.
TEST_F(MlxDrafterStopTest, TurnsSentTogetherShareTheRestartOneOfThemRuns) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  ASSERT_TRUE(load());
  const auto together = [&](const std::function<testing::Reply()>& turn, std::size_t launches_after) {
    const pid_t before = engine_pid();
    write_file(control_ / "unready", "");
    auto held = manager_->auto_load_lock().try_lock();
    ASSERT_TRUE(held.has_value());
    auto first = std::async(std::launch::async, turn);
    auto second = std::async(std::launch::async, turn);
    const bool one_waits_for_the_other =
        testing::wait_until([&] { return manager_->starts().entering(row().id) == 1; });
    held.reset();
    (void)wait_for_new_engine(before);
    const bool both_wait_for_the_restart =
        testing::wait_until([&] { return manager_->starts().waiters(row().id) == 2; }, 10s);
    fs::remove(control_ / "unready");
    EXPECT_TRUE(one_waits_for_the_other);
    EXPECT_TRUE(both_wait_for_the_restart) << live_log();
    for (auto* reply : {&first, &second}) {
      const auto answered = reply->get();
      EXPECT_EQ(answered.status, 200u) << answered.body << live_log();
    }
    EXPECT_EQ(launches(), launches_after);
  };
  together([&] { return ask_image(); }, 2);
  EXPECT_EQ(status()["drafter_reason"], "suspended_for_image");
  EXPECT_FALSE(logged_prefix("vision", "Image sent to " + testing::mlx_path(row()) + " (vision unavailable this turn)"))
      << live_log();
  time_->advance(91s);
  together([&] { return ask_text(); }, 3);
  EXPECT_EQ(status()["drafter_reason"], "engaged");
}

// An image turn and text turns sent in the same moment, as a client's parallel calls are: whichever way their
// decisions fall, no turn is sent to the engine that the image turn's restart stops. A text turn that decided to
// use the running engine counts as in flight from then on (the image then goes to the reroute), or it waits for the
// restart and decides again. Every turn is served, each try.
TEST_F(MlxDrafterStopTest, TurnsSentWithAnImageTurnThatRestartsTheModelAreAllServed) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) {
    patch.autoload_wait_secs = 20;
    patch.mlx_dispatch_rate_limit = 100;  // the tries come faster than a client's
  });
  struct Mix {
    std::size_t images;
    std::size_t texts;
    int tries;
  };
  for (const Mix mix : {Mix{1, 1, 10}, Mix{2, 2, 5}}) {
    for (int attempt = 0; attempt < mix.tries; ++attempt) {
      SCOPED_TRACE(fmt::format("{} image and {} text turns, try {}", mix.images, mix.texts, attempt + 1));
      ASSERT_TRUE(load());
      ASSERT_EQ(status()["drafter_reason"], "engaged") << json::dump(status());
      std::promise<void> go;
      const std::shared_future<void> together = go.get_future().share();
      std::vector<std::future<testing::Reply>> turns;
      for (std::size_t i = 0; i < mix.images + mix.texts; ++i) {
        const bool image = i < mix.images;
        turns.push_back(std::async(std::launch::async, [&, image] {
          together.wait();
          return image ? ask_image() : ask_text();
        }));
      }
      go.set_value();
      for (auto& turn : turns) {
        const auto answered = turn.get();
        EXPECT_EQ(answered.status, 200u) << answered.body << live_log();
      }
      // The next try starts from the model with its drafter again.
      ASSERT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).status, 200u);
    }
  }
}

// Image turns wait for one turn's restart of the model when the dashboard stops it, a Vadud1 switch moves away from
// it or its alias is disabled: each turn is told so in the words of that action, none reaches the engine after it,
// and the model is left stopped.
TEST_F(MlxDrafterStopTest, TurnsWaitingOnARestartAreToldOfTheStopSwitchOrDisableThatEndedIt) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  struct Case {
    std::string what;
    std::function<testing::Reply()> act;
    std::string told;
  };
  const std::string alias_routes = "/api/models/" + row().claude_alias;
  const std::vector<Case> cases = {
      {"the dashboard's Stop", [&] { return send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()); },
       stopped_while_loading_note(row().display_name)},
      {"a Vadud1 switch away from it",
       [&] {
         pick_for_vadud1();
         const json::Value to_gguf = {{"target_claude_alias", gguf().claude_alias}, {"force", true}};
         return send("POST", "/api/vadud1/switch", auth(), json::dump(to_gguf));
       },
       switched_away_while_loading_note(row().display_name, gguf().display_name)},
      {"a Disable of its alias", [&] { return send("POST", alias_routes + "/disable", auth()); },
       disabled_while_loading_note(row().display_name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(load());
    const pid_t before = engine_pid();
    write_file(control_ / "unready", "");
    std::vector<std::future<testing::Reply>> turns;
    for (int i = 0; i < 3; ++i) turns.push_back(std::async(std::launch::async, [&] { return ask_image(); }));
    (void)wait_for_new_engine(before);
    EXPECT_TRUE(testing::wait_until([&] { return manager_->starts().waiters(row().id) == 3; }, 10s)) << live_log();
    const auto turns_sent = [&] {
      return std::ranges::count_if(lines_of(control_ / "bodies"), [](const std::string& body) {
        return body.find("What colour is this?") != std::string::npos;
      });
    };
    const auto sent_before = turns_sent();
    auto acting = std::async(std::launch::async, c.act);
    // The action waits for the restart, its note standing for every turn meanwhile.
    const bool stop_waits =
        testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); }, 10s) &&
        acting.wait_for(200ms) == std::future_status::timeout;
    fs::remove(control_ / "unready");
    EXPECT_TRUE(stop_waits) << "the action did not wait for the restart to store its engine";
    for (auto& turn : turns) {
      const auto told = turn.get();
      EXPECT_EQ(told.status, 503u) << told.body;
      EXPECT_NE(told.body.find(c.told), std::string::npos) << told.body;
    }
    EXPECT_LT(acting.get().status, 300u);
    EXPECT_EQ(turns_sent(), sent_before) << "a turn reached the engine after it was stopped";
    EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << json::dump(status());
    (void)send("POST", alias_routes + "/enable", auth());
    ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
  }
}

// Turns that wait for one turn's restart of the model (one image turn runs it, a text turn and an image turn sent
// once it began) are all told the same true thing when it ends badly: the engine's own words when its engine exits
// with an error, and the one text of every request at its bound when it never gets ready. While the restart waited
// for the engine's lock (another model's load), a text turn was served by the model as it ran.
TEST_F(MlxDrafterStopTest, TurnsWaitingOnARestartThatEndsBadlyAreAllToldWhatIsTrue) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  for (const bool engine_dies : {true, false}) {
    SCOPED_TRACE(engine_dies ? "its engine exits with an error" : "it never gets ready");
    ASSERT_TRUE(load());
    const pid_t before = engine_pid();
    write_file(control_ / "unready", "");
    auto held = manager_->auto_load_lock().try_lock();
    ASSERT_TRUE(held.has_value());
    std::vector<std::future<testing::Reply>> turns;
    turns.push_back(std::async(std::launch::async, [&] { return ask_image(); }));
    ASSERT_TRUE(testing::wait_until([&] { return manager_->auto_load_lock().waiting() == 1; }));
    auto text = std::async(std::launch::async, [&] { return ask_text(); });
    const bool served_at_once = text.wait_for(10s) == std::future_status::ready;
    held.reset();
    ASSERT_TRUE(served_at_once) << "a text turn waited for the restart's lock";
    const auto served = text.get();
    EXPECT_EQ(served.status, 200u) << served.body << live_log();
    const pid_t restarting = wait_for_new_engine(before);
    turns.push_back(std::async(std::launch::async, [&] { return ask_text(); }));
    turns.push_back(std::async(std::launch::async, [&] { return ask_image(); }));
    EXPECT_TRUE(testing::wait_until([&] { return manager_->starts().waiters(row().id) == 3; }, 10s)) << live_log();
    std::string told;
    if (engine_dies) {
      write_file(control_ / "die", "");
      for (auto& turn : turns) {
        const auto answered = turn.get();
        EXPECT_EQ(answered.status, 503u) << answered.body;
        if (told.empty()) told = json::parse(answered.body).value()["error"]["message"].get<std::string>();
        EXPECT_EQ(json::parse(answered.body).value()["error"]["message"], told) << answered.body;
      }
      const json::Value instance = json::parse(send("GET", "/api/mlx/server/status/all", auth()).body).value()[0];
      EXPECT_EQ(instance["state"], "failed") << json::dump(instance);
      EXPECT_NE(told.find(instance["error"].get<std::string>()), std::string::npos) << told;
      EXPECT_NE(told.find("RuntimeError: the weights could not be read"), std::string::npos) << told;
      fs::remove(control_ / "die");
    } else {
      // Each turn waits on the clock; the clock moves on in any case, so that no turn is left waiting.
      EXPECT_TRUE(time_->wait_for_listeners(3, 10s));
      time_->advance(20s);
      told = "Zorvane: " + not_loaded_within_text(row().claude_alias, 20);
      for (auto& turn : turns) {
        const auto answered = turn.get();
        EXPECT_EQ(answered.status, 503u) << answered.body;
        EXPECT_EQ(json::parse(answered.body).value()["error"]["message"], told) << answered.body;
      }
      // The restart goes on past the turns' bound, so that the model runs again once it is up.
      EXPECT_EQ(::kill(restarting, 0), 0) << "the restart ended with the turns";
      EXPECT_EQ(status()["state"], "starting") << json::dump(status());
    }
    fs::remove(control_ / "unready");
    EXPECT_FALSE(logged_prefix("inference", std::string(kStoppedRunningPrefix))) << live_log();
  }
}

// An image turn whose client hangs up while its restart of the model waits (for the engine's lock, or for the new
// engine to get ready) leaves nothing held: the model's claim and the engine's lock are let go, at once when the
// restart had not begun, or once the restart it began has brought the model back up without its drafter, which
// goes on without the turn. The next image turn is served by the model itself.
TEST_F(MlxDrafterStopTest, AnImageTurnThatHangsUpDuringItsRestartLeavesNothingHeld) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  for (const bool during_the_load : {false, true}) {
    SCOPED_TRACE(during_the_load ? "while the new engine gets ready" : "while it waits for the engine's lock");
    ASSERT_TRUE(load());
    const pid_t before = engine_pid();
    std::optional<async::AsyncMutex::Guard> held;
    if (during_the_load) {
      write_file(control_ / "unready", "");
    } else {
      held = manager_->auto_load_lock().try_lock();
      ASSERT_TRUE(held.has_value());
    }
    testing::StreamingClient client(port_);
    const json::Value body = {
        {"model", row().claude_alias},
        {"max_tokens", 8},
        {"messages",
         json::Value::array(
             {{{"role", "user"},
               {"content",
                json::Value::array(
                    {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPng}}}},
                     {{"type", "text"}, {"text", "What colour is this?"}}})}}})}};
    client.post("/v1/messages", key(), json::dump(body));
    pid_t spawned = 0;
    if (during_the_load) {
      spawned = wait_for_new_engine(before);
    } else {
      ASSERT_TRUE(testing::wait_until([&] { return manager_->auto_load_lock().waiting() == 1; }));
    }
    client.hang_up();
    if (during_the_load) {
      EXPECT_TRUE(testing::wait_until([&] { return ctx().requests_in_flight->load() == 0; }, 10s))
          << "the turn outlived its client";
      EXPECT_EQ(::kill(spawned, 0), 0) << "the restart ended with its turn";
      fs::remove(control_ / "unready");
      EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "running"; })) << live_log();
    }
    EXPECT_TRUE(testing::wait_until([&] { return !manager_->starts().busy(row().id); }, 10s)) << live_log();
    held.reset();
    EXPECT_FALSE(manager_->auto_load_lock().is_locked());
    const std::size_t launched = launches();
    const auto served = ask_image();
    EXPECT_EQ(served.status, 200u) << served.body << live_log();
    EXPECT_EQ(status()["drafter_reason"], "suspended_for_image") << json::dump(status());
    EXPECT_EQ(launches(), launched + (during_the_load ? 0 : 1));
    ASSERT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).status, 200u);
  }
}

// A request by the model's own alias, for which auto-load is off, joins the engine's own restart of the model for
// an image turn, and is served once the model is back.
TEST_F(MlxDrafterStopTest, WithAutoLoadOffARequestJoinsTheImageRestart) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  ASSERT_TRUE(load());
  const pid_t before = engine_pid();
  write_file(control_ / "unready", "");
  auto image_turn = std::async(std::launch::async, [&] { return ask_image(); });
  (void)wait_for_new_engine(before);
  auto text_turn = std::async(std::launch::async, [&] { return ask_text(); });
  const bool joined = testing::wait_until([&] { return manager_->starts().waiters(row().id) == 2; }, 10s);
  fs::remove(control_ / "unready");
  EXPECT_TRUE(joined);
  EXPECT_EQ(image_turn.get().status, 200u);
  const auto served = text_turn.get();
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(launches(), 2u);
}

// A client's auto-load of an MLX model waits while the engine restarts its model for an image turn: the model
// restarting is not resident until it runs again, and only then does the single-model rule see it.
class MlxAutoLoadBesideARestartTest : public MlxDrafterStopTest {
 protected:
  void SetUp() override {
    room_for_two_ = true;
    install_stand_in(dir_.path / "data", other(), other_control_);
    MlxDrafterStopTest::SetUp();
  }
  void TearDown() override {
    (void)send("POST", "/api/mlx/server/stop?model_id=" + other().id, auth());
    MlxDrafterStopTest::TearDown();
  }

  // A second general MLX model, served by a stand-in of its own.
  static const models::MlxModelSpec& other() {
    return testing::mlx_where([](const models::MlxModelSpec& s) {
      return s.role == models::ModelRole::primary && s.id != row().id && !s.drafter;
    });
  }
  fs::path other_control_ = dir_.path / "other-control";
};

TEST_F(MlxAutoLoadBesideARestartTest, AVadud1AutoLoadWaitsForTheImageRestartAndFindsTheModelResident) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  ASSERT_TRUE(load());
  const pid_t before = engine_pid();
  write_file(control_ / "unready", "");
  auto image_turn = std::async(std::launch::async, [&] { return ask_image(); });
  (void)wait_for_new_engine(before);

  state::Vadud1State pick;
  pick.active_claude_alias = other().claude_alias;
  pick.active_engine = state::Vadud1Engine::mlx;
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());
  auto through_vadud1 = std::async(std::launch::async, [&] {
    const json::Value body = {{"model", "claude-vadud1"},
                              {"max_tokens", 8},
                              {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
    return send("POST", "/v1/messages", auth(), json::dump(body));
  });
  // While the restart holds the engine, the other model is not started beside it.
  EXPECT_FALSE(testing::wait_until([&] { return fs::exists(other_control_ / "launches"); }, 2s));

  fs::remove(control_ / "unready");
  EXPECT_EQ(image_turn.get().status, 200u);
  const auto refused = through_vadud1.get();
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_NE(refused.body.find("while '" + row().display_name + "' is already resident there"), std::string::npos)
      << refused.body;
  EXPECT_FALSE(fs::exists(other_control_ / "launches"));
}

// Requests for an MLX model that is loading share its one start, on a machine with room for the model once but not
// twice: the second request joins the first one's start instead of waiting for the engine's lock behind it (and
// starting again from nothing once the first gave up), and the first one's giving up (its bound, or its client
// hanging up) leaves the start to the second. The model is Vadud1's pick, which "claude-vadud1" auto-loads. The
// engine holds back its readiness until the test lets it through.
class MlxStartUnderWayTest : public MlxDrafterStopTest {
 protected:
  void SetUp() override {
    const std::uint64_t need =
        engine::catalog_entry_for_native_name(context::EngineId::Mlx, testing::mlx_path(row()))->memory_bytes;
    machine_total_ = need;
    while (residency::planning_budget(machine_total_) < need) machine_total_ += 1'000'000'000ULL;
    ASSERT_LT(residency::planning_budget(machine_total_), 2 * need);
    room_for_two_ = true;  // the machine is sized here
    MlxDrafterStopTest::SetUp();
    pick_for_vadud1();
    set_wait_secs(20);
  }

  void set_wait_secs(std::uint64_t secs) {
    patch_settings([secs](auto& patch) { patch.autoload_wait_secs = secs; });
  }
  static std::string request_body() {
    return R"({"model":"claude-vadud1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  }
  testing::Reply ask_vadud1() { return send("POST", "/v1/messages", auth(), request_body()); }
  // Loads the model, kept from getting ready, and sends a Stop of it on `stop_client`: the Stop waits for the start,
  // and the model is being stopped on purpose once this returns.
  void load_then_stop_as_it_starts(testing::StreamingClient& stop_client) {
    ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
    (void)wait_for_new_engine(0);
    ASSERT_TRUE(waiting_for_the_start(1));
    stop_client.request("POST", "/api/mlx/server/stop?model_id=" + row().id, key());
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_notes(row().id) == 1; }));
  }
  // Whether `count` callers wait on the model's start.
  bool waiting_for_the_start(std::size_t count) {
    return testing::wait_until([&] { return manager_->starts().waiters(row().id) == count; }, 10s);
  }
};

class MlxSharedStartTest : public MlxStartUnderWayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MlxSharedStartTest, ASecondClientJoinsTheLoadAndOutlastsTheFirst) {
  const bool first_hangs_up = GetParam();
  write_file(control_ / "unready", "");
  std::optional<std::future<testing::Reply>> first_reply;
  testing::StreamingClient first_client(port_);
  if (first_hangs_up) {
    first_client.post("/v1/messages", key(), request_body());
  } else {
    first_reply = std::async(std::launch::async, [&] { return ask_vadud1(); });
  }
  (void)wait_for_new_engine(0);
  ASSERT_TRUE(waiting_for_the_start(1));
  set_wait_secs(1000);
  auto second = std::async(std::launch::async, [&] { return ask_vadud1(); });
  if (!waiting_for_the_start(2)) {
    // Everything still waiting is let through before the test ends.
    fs::remove(control_ / "unready");
    time_->advance(2000s);
    FAIL() << "the second request did not wait for the load: " << second.get().body;
  }
  if (first_hangs_up) {
    first_client.hang_up();
    ASSERT_TRUE(waiting_for_the_start(1));
  } else {
    time_->advance(20s);
    const auto gave_up = first_reply->get();
    EXPECT_EQ(gave_up.status, 503u);
    EXPECT_NE(gave_up.body.find("didn't finish loading within 20s"), std::string::npos) << gave_up.body;
  }
  EXPECT_FALSE(logged("inference", "'" + row().claude_alias +
                                       "' didn't finish loading within 20s \u2014 stopping the half-started attempt "
                                       "so it doesn't stay wedged"))
      << live_log();
  fs::remove(control_ / "unready");
  const auto served = second.get();
  EXPECT_EQ(served.status, 200u) << served.body << live_log();
  EXPECT_EQ(launches(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FirstCaller, MlxSharedStartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HangsUp" : "ReachesItsBound"; });

// A dashboard Load of the model a client's auto-load is loading joins that start at once (it counts among the
// start's callers when the reply leaves), and its reply says so; one engine comes up and serves the client.
TEST_F(MlxStartUnderWayTest, ALoadOfAModelThatIsLoadingJoinsItsStartAndSaysSo) {
  write_file(control_ / "unready", "");
  auto client = std::async(std::launch::async, [&] { return ask_vadud1(); });
  (void)wait_for_new_engine(0);
  ASSERT_TRUE(waiting_for_the_start(1));
  const auto load = send("POST", "/api/mlx/server/start?model_id=" + row().id, auth());
  EXPECT_EQ(load.status, 202u);
  EXPECT_EQ(json::parse(load.body).value(),
            (json::Value{{"joined", true},
                         {"note", "'" + row().display_name + "' was already loading, so this Load joined that start."},
                         {"started", true}}));
  EXPECT_EQ(manager_->starts().waiters(row().id), 2u);
  fs::remove(control_ / "unready");
  const auto served = client.get();
  EXPECT_EQ(served.status, 200u) << served.body << live_log();
  EXPECT_EQ(launches(), 1u);
}

// A Stop or a Disable sent while the model loads for a client: the action waits for the start, then stops the model,
// which does not run on for no one. Every caller is told why: the client that waited, and those that came after the
// action was sent (a turn by the model's alias, which joins the start, and a request through Vadud1), also when the
// action's own client hung up as it waited. A Disable writes no stop line of a model that was not running, nor does
// the supervisor's next round, which clears the disabled Vadud1 pick.
TEST_F(MlxStartUnderWayTest, EveryCallerOfAStartThatAStopOrDisableEndsIsToldSoAlsoWhenItCameLate) {
  struct Case {
    std::string what;
    std::string target;
    std::string told;
    bool late_callers;  // a Disable refuses later requests for the alias at once, as disabled
  };
  const std::vector<Case> cases = {
      {"a Stop", "/api/mlx/server/stop?model_id=" + row().id, stopped_while_loading_note(row().display_name), true},
      {"a Disable", "/api/models/" + row().claude_alias + "/disable", disabled_while_loading_note(row().display_name),
       false},
  };
  for (const bool hangs_up : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (hangs_up ? ", its client hanging up" : ""));
      pick_for_vadud1();
      write_file(control_ / "unready", "");
      const auto began = newest_log_id();
      auto first = std::async(std::launch::async, [&] { return ask_vadud1(); });
      (void)wait_for_new_engine(0);
      ASSERT_TRUE(waiting_for_the_start(1));
      testing::StreamingClient acting(port_);
      acting.request("POST", c.target, key());
      const bool action_waits =
          testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); });
      std::vector<std::future<testing::Reply>> late;
      if (c.late_callers) {
        late.push_back(std::async(std::launch::async, [&] { return ask_text(); }));
        late.push_back(std::async(std::launch::async, [&] { return ask_vadud1(); }));
      }
      const bool late_wait = waiting_for_the_start(1 + late.size());
      if (hangs_up) acting.hang_up();
      fs::remove(control_ / "unready");
      EXPECT_TRUE(action_waits && late_wait) << live_log();
      late.insert(late.begin(), std::move(first));
      for (auto& reply : late) {
        const auto told = reply.get();
        EXPECT_EQ(told.status, 503u) << told.body;
        EXPECT_NE(told.body.find(c.told), std::string::npos) << told.body;
      }
      EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << "the model runs on";
      EXPECT_TRUE(testing::wait_until([&] { return !manager_->starts().standing_note(row().id); }));
      SupervisorMemory memory;
      tick(memory);
      EXPECT_EQ(nothing_running_lines_after(began), 0u) << live_log();
      (void)send("POST", "/api/models/" + row().claude_alias + "/enable", auth());
    }
  }
}

// A Stop and a Disable sent at the same instant while the model loads both wait for the start, and both go on to stop
// the model it brought up: it is stopped once, and the stop that came second says nothing of its own (no line that a
// stop found nothing running). Many tries, as a click and a script's call in the same millisecond.
TEST_F(MlxStartUnderWayTest, AStopAndADisableSentTogetherDuringAStartStopTheModelOnce) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    write_file(control_ / "unready", "");
    const auto began = newest_log_id();
    ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
    (void)wait_for_new_engine(0);
    std::promise<void> go;
    const std::shared_future<void> together = go.get_future().share();
    std::vector<std::future<testing::Reply>> actions;
    const std::vector<std::string> targets = {"/api/mlx/server/stop?model_id=" + row().id,
                                              "/api/models/" + row().claude_alias + "/disable"};
    for (const auto& target : targets) {
      actions.push_back(std::async(std::launch::async, [&, target] {
        together.wait();
        return send("POST", target, auth());
      }));
    }
    go.set_value();
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_notes(row().id) == 2; }));
    fs::remove(control_ / "unready");
    for (auto& action : actions) EXPECT_EQ(action.get().status, 200u);
    EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << "the model runs on";
    EXPECT_EQ(nothing_running_lines_after(began), 0u) << live_log();
    EXPECT_EQ(std::ranges::count_if(log_lines_with("mlx_server"),
                                    [&](const auto& e) {
                                      return e.id > began &&
                                             e.summary == "Local model server for '" + row().id + "' stopped";
                                    }),
              1)
        << live_log();
    ASSERT_EQ(send("POST", "/api/models/" + row().claude_alias + "/enable", auth()).status, 204u);
  }
}

// A Disable and then an Enable of the model's alias while requests wait for the model to come up (one through Vadud1
// loading it, one by the alias joining that start): the last of the two decides. An Enable during the start revokes the
// Disable there: the requests are served and the model runs on, enabled, with nothing stopped. An Enable once the start
// has ended comes after the Disable was told to its requests: the Disable stops the model. One as the start ends does
// either, never requests refused as disabled with the model left running. Each schedule is tried several times.
TEST_F(MlxStartUnderWayTest, AnEnableAfterADisableDuringAStartDecidesWhetherItsRequestsAreServed) {
  const std::string alias = row().claude_alias;
  enum class Enable { during_the_start, as_the_start_ends, once_the_start_ended };
  const std::vector<std::pair<std::string, Enable>> schedules = {
      {"the Enable during the start", Enable::during_the_start},
      {"the Enable as the start ends", Enable::as_the_start_ends},
      {"the Enable once the start ended", Enable::once_the_start_ended},
  };
  for (const auto& [what, enable] : schedules) {
    for (int attempt = 0; attempt < (enable == Enable::as_the_start_ends ? 6 : 3); ++attempt) {
      SCOPED_TRACE(what + ", attempt " + std::to_string(attempt));
      write_file(control_ / "unready", "");
      const auto began = newest_log_id();
      auto loading = std::async(std::launch::async, [&] { return ask_vadud1(); });
      (void)wait_for_new_engine(0);
      ASSERT_TRUE(waiting_for_the_start(1));
      auto joining = std::async(std::launch::async, [&] { return ask_text(); });
      ASSERT_TRUE(waiting_for_the_start(2));
      testing::StreamingClient disabling(port_);
      disabling.request("POST", "/api/models/" + alias + "/disable", key());
      ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); }));
      const auto enabled = [&] { EXPECT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u); };
      switch (enable) {
        case Enable::during_the_start:
          enabled();
          fs::remove(control_ / "unready");
          break;
        case Enable::as_the_start_ends:
          // The start ends some tens of milliseconds after the engine is let through its readiness: the attempts
          // spread the Enable over that time.
          fs::remove(control_ / "unready");
          std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
          enabled();
          break;
        case Enable::once_the_start_ended:
          fs::remove(control_ / "unready");
          ASSERT_TRUE(testing::wait_until([&] { return !manager_->starts().busy(row().id); }));
          enabled();
          break;
      }
      std::vector<testing::Reply> replies = {loading.get(), joining.get()};
      EXPECT_TRUE(disabling.read_to_end(30s));
      EXPECT_NE(disabling.received.find("HTTP/1.1 200"), std::string::npos) << disabling.received;
      EXPECT_TRUE(testing::wait_until(
          [&] { return !manager_->starts().busy(row().id) && manager_->starts().standing_notes(row().id) == 0; }));
      const bool served = testing::all_served_or_all_refused(replies, disabled_while_loading_note(row().display_name));
      if (enable != Enable::as_the_start_ends) {
        EXPECT_EQ(served, enable == Enable::during_the_start);
      }
      EXPECT_FALSE(ctx().state->is_disabled(alias));
      const bool freed = std::ranges::any_of(log_lines_with("state"), [&](const auto& e) {
        return e.id > began && e.summary.starts_with("Freeing the MLX server process for '" + row().id + "'");
      });
      EXPECT_EQ(freed, !served) << live_log();
      EXPECT_EQ(status()["state"], served ? "running" : "stopped")
          << (served ? "the requests were served and the model stopped"
                     : "the requests were refused as disabled "
                       "and the model left running");
      if (status()["state"] != "stopped") {
        ASSERT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).status, 200u);
      }
    }
  }
}

// A Vadud1 switch whose start ends without its pick serving says what ended it: a Stop or a Disable that cut the
// start off as it loaded is a warning that names the action (its stop of the model is the user's doing), and the
// switch's own bound running out, the start going on for a client that waits longer, is an error with that bound as
// its reason, not that the model failed to start.
TEST_F(MlxStartUnderWayTest, ASwitchWhoseStartEndsWithoutItsPickServingSaysWhatEndedIt) {
  const std::string alias = row().claude_alias;
  const json::Value to_pick = {{"target_claude_alias", alias}};
  struct Case {
    std::string what, target, status, error;
  };
  const std::vector<Case> cases = {
      {"a Stop", "/api/mlx/server/stop?model_id=" + row().id, "warn",
       switch_cut_off_text(row().display_name, kStoppedNoteTag)},
      {"a Disable", "/api/models/" + alias + "/disable", "warn",
       switch_cut_off_text(row().display_name, kDisabledNoteTag)},
      {"its bound, the start going on for a client", "", "error",
       switch_not_loaded_within_text(row().display_name, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(control_ / "unready", "");
    const auto began = newest_log_id();
    std::optional<std::future<testing::Reply>> client;
    if (c.target.empty()) {
      // The client's auto-load brings the pick up, waiting longer than the switch that joins it.
      pick_for_vadud1();
      set_wait_secs(1000);
      client = std::async(std::launch::async, [&] { return ask_vadud1(); });
      (void)wait_for_new_engine(0);
      ASSERT_TRUE(waiting_for_the_start(1));
      set_wait_secs(20);
    } else {
      ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
    }
    const std::size_t listening = time_->listener_count();
    ASSERT_EQ(send("POST", "/api/vadud1/switch", auth(), json::dump(to_pick)).status, 202u);
    testing::StreamingClient acting(port_);
    if (c.target.empty()) {
      ASSERT_TRUE(waiting_for_the_start(2));
      ASSERT_TRUE(time_->wait_for_listeners(listening + 1, 10s));
      time_->advance(20s);
    } else {
      (void)wait_for_new_engine(0);
      ASSERT_TRUE(waiting_for_the_start(1));
      acting.request("POST", c.target, key());
      ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); }));
      fs::remove(control_ / "unready");
      EXPECT_TRUE(acting.read_to_end(30s));
      EXPECT_NE(acting.received.find(" 200 "), std::string::npos) << acting.received;
    }
    ASSERT_TRUE(testing::wait_until([&] { return ctx().state->get_vadud1_state().last_switch_error.has_value(); }))
        << live_log();
    const auto pick = ctx().state->get_vadud1_state();
    EXPECT_EQ(pick.last_switch_error, c.error);
    EXPECT_FALSE(pick.active_claude_alias.has_value());
    const auto lines = log_lines_with("vadud1");
    const auto line = std::ranges::find_if(lines, [&](const auto& e) { return e.id > began; });
    ASSERT_NE(line, lines.end()) << live_log();
    EXPECT_EQ(line->status, c.status);
    EXPECT_EQ(line->summary, c.status == "warn" ? c.error : "Vadud1 switch to '" + alias + "' failed: " + c.error);
    if (client) {
      fs::remove(control_ / "unready");
      EXPECT_EQ(client->get().status, 200u) << live_log();
      ASSERT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).status, 200u);
    }
    if (c.what == "a Disable") {
      ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
    }
    EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << live_log();
  }
}

// Requests waiting for Vadud1's pick to come up as a Disable of it takes effect, before it has left its note: the
// supervisor's sweep of the disabled pick, running in that moment, leaves the start to end rather than cutting it off
// (its callers would be told only that it failed to load). The Disable waits for the start and tells every caller of
// it; the next sweep clears the pick.
TEST_F(MlxStartUnderWayTest, TheVadud1SweepLeavesAStartUnderWayToTheDisableThatWaitsForIt) {
  const std::string alias = row().claude_alias;
  write_file(control_ / "unready", "");
  const auto began = newest_log_id();
  std::vector<std::future<testing::Reply>> waiting;
  waiting.push_back(std::async(std::launch::async, [&] { return ask_vadud1(); }));
  (void)wait_for_new_engine(0);
  ASSERT_TRUE(waiting_for_the_start(1));
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [&] { return ask_text(); }));
  ASSERT_TRUE(waiting_for_the_start(4));
  set_alias_disabled(true);
  SupervisorMemory memory;
  auto round = tick_in_background(memory);
  const bool left_alone = round.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(left_alone) << "the sweep waits on the start to stop its model";
  EXPECT_EQ(ctx().state->get_vadud1_state().active_claude_alias, alias) << "the pick was cleared as it loaded";
  testing::StreamingClient disabling(port_);
  disabling.request("POST", "/api/models/" + alias + "/disable", key());
  ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); }));
  fs::remove(control_ / "unready");
  for (auto& reply : waiting) expect_told(reply, disabled_while_loading_note(row().display_name));
  EXPECT_TRUE(disabling.read_to_end(30s));
  round.get();
  EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << live_log();
  tick(memory);
  const auto pick = ctx().state->get_vadud1_state();
  EXPECT_FALSE(pick.active_claude_alias.has_value());
  EXPECT_EQ(pick.last_switch_error, "the active model was disabled");
  EXPECT_EQ(nothing_running_lines_after(began), 0u) << live_log();
  ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
}

// A request whose auto-load has brought the model up, and that is about to be sent to it, when a Disable of its alias
// stops it (the Disable's own, or the supervisor's sweep of the disabled Vadud1 pick): the request is told of the
// Disable, not that the model failed to load. The request is held as it notes the machine it loaded on.
TEST_F(MlxStartUnderWayTest, ARequestWhoseModelADisableStopsAsItComesUpIsToldOfTheDisable) {
  const std::string alias = row().claude_alias;
  struct Case {
    std::string what;
    std::function<void()> disable;
  };
  SupervisorMemory memory;
  const std::vector<Case> cases = {
      {"the Disable", [&] { EXPECT_EQ(send("POST", "/api/models/" + alias + "/disable", auth()).status, 200u); }},
      {"the sweep of the disabled pick",
       [&] {
         set_alias_disabled(true);
         tick(memory);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pick_for_vadud1();
    write_file(control_ / "unready", "");
    machine_->chip_reads.hold();
    auto request = std::async(std::launch::async, [&] { return ask_vadud1(); });
    (void)wait_for_new_engine(0);
    ASSERT_TRUE(waiting_for_the_start(1));
    fs::remove(control_ / "unready");
    const bool held = testing::wait_until([&] { return machine_->chip_reads.waiting() == 1; });
    if (held) c.disable();
    machine_->chip_reads.release();
    ASSERT_TRUE(held) << "the request never noted the machine" << live_log();
    expect_told(request, disabled_while_loading_note(row().display_name));
    EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << live_log();
    ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
  }
}

// A Disable and then an Enable of the model's alias while requests wait for the model to come up (one through Vadud1
// loading it, one streamed by the alias joining that start): the Enable takes the Disable back, the requests are
// served, and the Disable, which answers once the start has ended, counts none of their replies as left in flight
// after it (no Abort/Wait choice is to come for an enabled model) and writes no line that says so. The streamed reply
// goes on until the test hangs up; the tries let the Disable count before and after it reaches the engine.
TEST_F(MlxStartUnderWayTest, ADisableThatAnEnableTookBackLeavesNoResponseInFlight) {
  const std::string alias = row().claude_alias;
  const std::string streamed =
      json::dump(json::Value{{"model", alias},
                             {"max_tokens", 8},
                             {"stream", true},
                             {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}});
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    write_file(control_ / "unready", "");
    const auto began = newest_log_id();
    auto loading = std::async(std::launch::async, [&] { return ask_vadud1(); });
    (void)wait_for_new_engine(0);
    ASSERT_TRUE(waiting_for_the_start(1));
    testing::StreamingClient joining(port_);
    joining.post("/v1/messages", key(), streamed);
    ASSERT_TRUE(waiting_for_the_start(2));
    testing::StreamingClient disabling(port_);
    disabling.request("POST", "/api/models/" + alias + "/disable", key());
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); }));
    ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
    fs::remove(control_ / "unready");
    EXPECT_TRUE(disabling.read_to_end(30s));
    EXPECT_NE(disabling.received.find(R"({"activeStreams":0})"), std::string::npos) << disabling.received;
    EXPECT_TRUE(joining.read_until("text_delta", 2, 30s)) << joining.received;
    EXPECT_FALSE(std::ranges::any_of(log_lines_with("state"), [&](const auto& e) {
      return e.id > began && e.summary.find("still in flight") != std::string::npos;
    })) << live_log();
    joining.hang_up();
    EXPECT_EQ(loading.get().status, 200u) << live_log();
    ASSERT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).status, 200u);
  }
}

// Turns refused their use of the model while another caller holds its claim and then lets it go without starting
// anything (as a refused Delete or a restart that gives up does) wait without claiming the model themselves: however
// many there are, they cost nothing while they wait and are all served as soon as the claim is let go.
TEST_F(MlxDrafterStopTest, TurnsWaitingOnAClaimLetGoWithoutAStartCostNothingAndAreServedAtOnce) {
  patch_settings([](auto& patch) {
    patch.autoload_wait_secs = 20;
    patch.mlx_dispatch_rate_limit = 100;
  });
  ASSERT_TRUE(load());
  const auto cpu_seconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  for (const std::size_t count : {3u, 6u}) {
    SCOPED_TRACE(fmt::format("{} turns", count));
    auto claim = manager_->starts().try_claim(row().id);
    ASSERT_TRUE(claim.has_value());
    std::promise<void> go;
    const std::shared_future<void> together = go.get_future().share();
    std::vector<std::future<testing::Reply>> turns;
    for (std::size_t i = 0; i < count; ++i) {
      turns.push_back(std::async(std::launch::async, [&] {
        together.wait();
        return ask_text();
      }));
    }
    go.set_value();
    // Each turn waits with its bound armed on the gateway's clock.
    ASSERT_TRUE(time_->wait_for_listeners(count, 10s)) << live_log();
    const double waiting_from = cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double while_waiting = cpu_seconds() - waiting_from;
    const double let_go_at = cpu_seconds();
    claim.reset();
    const bool all_served = std::ranges::all_of(
        turns, [](auto& turn) { return turn.wait_for(10s) == std::future_status::ready && turn.get().status == 200u; });
    const double until_served = cpu_seconds() - let_go_at;
    std::printf("%zu turns: %.3f s of CPU over 1 s of waiting, %.3f s until all were served\n", count, while_waiting,
                until_served);
    EXPECT_LT(while_waiting, 0.25) << "the turns spun while they waited";
    EXPECT_TRUE(all_served) << live_log();
    if (!all_served) {
      time_->advance(21s);  // lets every turn end at its bound
      for (auto& turn : turns) {
        if (turn.valid()) (void)turn.get();
      }
    }
  }
}

// An image turn whose restart of the model waits for the engine's lock (another model's load holds it) when the
// dashboard's Stop or a Disable comes: the running model is stopped at once, and the turn is told so in the words of
// that action (its restart had not begun: the model was stopped before it could answer), not that the model stopped
// running between lookup and dispatch.
TEST_F(MlxDrafterStopTest, AnImageTurnWaitingForTheEnginesLockIsToldOfTheStopOrDisableMeanwhile) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  patch_settings([](auto& patch) { patch.autoload_wait_secs = 20; });
  const std::string alias_routes = "/api/models/" + row().claude_alias;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/mlx/server/stop?model_id=" + row().id, stopped_before_answering_note(row().display_name)},
      {alias_routes + "/disable", disabled_before_answering_note(row().display_name)},
  };
  for (const auto& [target, note] : cases) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(load());
    auto held = manager_->auto_load_lock().try_lock();
    ASSERT_TRUE(held.has_value());
    auto image_turn = std::async(std::launch::async, [&] { return ask_image(); });
    ASSERT_TRUE(testing::wait_until([&] { return manager_->auto_load_lock().waiting() == 1; })) << live_log();
    EXPECT_LT(send("POST", target, auth()).status, 300u);
    EXPECT_EQ(status()["state"], "stopped");
    held.reset();
    const auto told = image_turn.get();
    EXPECT_EQ(told.status, 503u) << told.body;
    EXPECT_NE(told.body.find(note), std::string::npos) << told.body << live_log();
    (void)send("POST", alias_routes + "/enable", auth());
  }
}

// The actions that stop a running MLX model on purpose, each with what its callers are told when it reached them
// before they were answered. The switch moves Vadud1 from the model (its own pick) to the GGUF model.
struct StopAction {
  std::string what, target, body, told;
};
std::vector<StopAction> stop_actions(const models::LlamaModelSpec& gguf) {
  const std::string label = "'" + row().display_name + "'";
  return {
      {"the dashboard's Stop", "/api/mlx/server/stop?model_id=" + row().id, "",
       label + " was stopped from the Local Models panel before it could answer this request \u2014 load it again, "
               "then retry."},
      {"a Vadud1 switch away from it", "/api/vadud1/switch",
       json::dump(json::Value{{"target_claude_alias", gguf.claude_alias}, {"force", true}}),
       label + " was stopped before it could answer this request: Vadud1 switched from it to '" + gguf.display_name +
           "'."},
      {"a Disable of its alias", "/api/models/" + row().claude_alias + "/disable", "",
       label + " was disabled from the Local Models panel before it could answer this request \u2014 enable it there, "
               "then retry."},
  };
}

// The calls queued behind the model's one permit, and the one its engine holds, when the model is stopped on purpose:
// each is told the action's note, not that the local server could not be reached, and none counts against the model.
TEST_F(MlxDrafterStopTest, TheCallsItServesOrQueuesAreToldOfTheStopSwitchOrDisable) {
  patch_settings([](auto& patch) {
    patch.mlx_max_concurrent_per_model = 1;
    patch.mlx_dispatch_rate_limit = 100;
  });
  const std::string key = testing::mlx_path(row());
  const auto& admission = ctx().services.admission->admission;
  for (const auto& action : stop_actions(gguf())) {
    SCOPED_TRACE(action.what);
    pick_for_vadud1();
    ASSERT_TRUE(load());
    const auto counted = failures();
    const std::size_t sent = lines_of(control_ / "bodies").size();
    write_file(control_ / "hold", "");
    std::vector<std::future<testing::Reply>> calls;
    calls.push_back(std::async(std::launch::async, [&] { return ask_text("first"); }));
    ASSERT_TRUE(testing::wait_until([&] { return lines_of(control_ / "bodies").size() == sent + 1; })) << live_log();
    calls.push_back(std::async(std::launch::async, [&] { return ask_text(); }));
    calls.push_back(std::async(std::launch::async, [&] { return ask(json::Value("hi"), true); }));
    calls.push_back(std::async(std::launch::async, [&] { return ask_text(); }));
    ASSERT_TRUE(testing::wait_until([&] { return admission.waiting_count(key) == 3; })) << live_log();
    const auto acted = send("POST", action.target, auth(), action.body);
    EXPECT_LT(acted.status, 300u) << acted.body;
    for (auto& call : calls) expect_told(call, action.told);
    EXPECT_EQ(failures(), counted) << "a deliberate stop was counted against the model";
    EXPECT_EQ(lines_of(control_ / "bodies").size(), sent + 1) << "a queued call reached the engine";
    EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << json::dump(status());
    fs::remove(control_ / "hold");
    (void)send("POST", "/api/models/" + row().claude_alias + "/enable", auth());
  }
}

// A streamed reply the model is writing when it is stopped on purpose ends with the action's note, worded for a reply
// cut off midway, and its Live Log line says what was done (a warning, not counted against the model); one whose
// engine really died keeps the crash wording.
TEST_F(MlxDrafterStopTest, AStreamCutByAStopSwitchOrDisableIsToldOfItAndOneCutByACrashOfTheCrash) {
  patch_settings([](auto& patch) { patch.mlx_dispatch_rate_limit = 100; });
  const std::string label = "'" + row().display_name + "'";
  const std::string crash = "stream read failed mid-response: the connection to the local model server was interrupted";
  std::vector<StopAction> cuts = {
      {"the dashboard's Stop", "/api/mlx/server/stop?model_id=" + row().id, "",
       label + " was stopped from the Local Models panel while it was answering this request, so its reply was cut "
               "off \u2014 load it again, then retry."},
      {"a Vadud1 switch away from it", "/api/vadud1/switch",
       json::dump(json::Value{{"target_claude_alias", gguf().claude_alias}, {"force", true}}),
       label +
           " was stopped while it was answering this request, so its reply was cut off: Vadud1 switched from it to '" +
           gguf().display_name + "'."},
      {"a Disable of its alias", "/api/models/" + row().claude_alias + "/disable", "",
       label + " was disabled from the Local Models panel while it was answering this request, so its reply was cut "
               "off \u2014 enable it there, then retry."},
      {"a crash", "", "", crash},
  };
  const json::Value body = {{"model", row().claude_alias},
                            {"max_tokens", 8},
                            {"stream", true},
                            {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.what);
    (void)send("POST", "/api/models/" + row().claude_alias + "/enable", auth());
    pick_for_vadud1();
    ASSERT_TRUE(load());
    const auto counted = failures();
    const auto began = newest_log_id();
    testing::StreamingClient streaming(port_);
    streaming.post("/v1/messages", key(), json::dump(body));
    ASSERT_TRUE(streaming.read_until("text_delta", 3, 30s)) << streaming.received;
    if (cut.target.empty()) {
      ASSERT_EQ(::kill(engine_pid(), SIGKILL), 0);
    } else {
      const auto acted = send("POST", cut.target, auth(), cut.body);
      EXPECT_LT(acted.status, 300u) << acted.body;
    }
    ASSERT_TRUE(streaming.read_to_end(30s));
    EXPECT_NE(streaming.received.find(cut.told), std::string::npos) << streaming.received;
    if (!cut.target.empty()) {
      EXPECT_EQ(streaming.received.find(crash), std::string::npos) << streaming.received;
    }
    const auto lines = log_lines_with("inference");
    const auto line = std::ranges::find_if(
        lines, [&](const auto& e) { return e.id > began && e.summary.find(cut.told) != std::string::npos; });
    ASSERT_NE(line, lines.end()) << "no Live Log line tells what cut the stream" << live_log();
    EXPECT_EQ(line->status, cut.target.empty() ? "error" : "warn") << line->summary;
    if (!cut.target.empty()) {
      EXPECT_EQ(failures(), counted) << "a deliberate stop was counted against the model";
    }
    EXPECT_TRUE(testing::wait_until([&] { return status()["state"] != "running"; })) << json::dump(status());
  }
}

// Turns that reach the running model while a Stop or a switch away from it is under way (it waits here for the
// engine's process lock, as it does while a load of the model holds it), sent in the same moment as a client's
// parallel calls are: each is told what happened, not that the model was stopped while it was loading for it. (A
// Disable's later turns are refused as turned off.)
TEST_F(MlxDrafterStopTest, TurnsThatReachItWhileItIsBeingStoppedAreToldWhatHappened) {
  patch_settings([](auto& patch) {
    patch.autoload_wait_secs = 20;
    patch.mlx_dispatch_rate_limit = 100;
  });
  for (const auto& action : stop_actions(gguf())) {
    if (action.what == "a Disable of its alias") continue;
    SCOPED_TRACE(action.what);
    pick_for_vadud1();
    ASSERT_TRUE(load());
    const std::size_t sent = lines_of(control_ / "bodies").size();
    auto held = manager_->find_instance(row().id)->process_lock().try_lock();
    ASSERT_TRUE(held.has_value());
    testing::StreamingClient acting(port_);
    acting.request("POST", action.target, key(), action.body);
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); }));
    auto turns = testing::sent_together(10, [this](std::size_t i) { return ask(json::Value("hi"), i % 2 == 1); });
    for (auto& turn : turns) expect_told(turn, action.told);
    EXPECT_EQ(lines_of(control_ / "bodies").size(), sent) << "a turn reached the engine being stopped";
    EXPECT_EQ(status()["state"], "running");
    held.reset();
    EXPECT_TRUE(acting.read_to_end(30s));
    EXPECT_NE(acting.received.find(" 20"), std::string::npos) << acting.received;
    EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "stopped"; })) << json::dump(status());
  }
}

// A dashboard Load sent while a Stop of the model waits for its start (its note standing) is taken, and once the
// stop has ended what that start brought up, the Load starts the model anew and it comes up. It neither joins the
// start the stop is about to end nor comes to nothing under the stop's note.
TEST_F(MlxStartUnderWayTest, ALoadSentWhileAStopIsUnderWayStartsTheModelOnceTheStopHasEnded) {
  write_file(control_ / "unready", "");
  ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
  (void)wait_for_new_engine(0);
  ASSERT_TRUE(waiting_for_the_start(1));
  testing::StreamingClient stopping(port_);
  stopping.request("POST", "/api/mlx/server/stop?model_id=" + row().id, key());
  ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(row().id).has_value(); }));
  const auto load = send("POST", "/api/mlx/server/start?model_id=" + row().id, auth());
  EXPECT_EQ(load.status, 202u);
  EXPECT_EQ(load.body, R"({"started":true})");
  EXPECT_EQ(manager_->starts().waiters(row().id), 1u) << "the Load joined the start that the stop ends";
  fs::remove(control_ / "unready");
  EXPECT_TRUE(stopping.read_to_end(30s));
  EXPECT_NE(stopping.received.find(R"({"stopped":true})"), std::string::npos) << stopping.received;
  EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "running"; })) << "the Load never brought it up";
  EXPECT_EQ(launches(), 2u) << live_log();
}

// The last of a model's Loads, Stops, Disables and Vadud1 switches to it decides its state. A Load or a switch is sent
// while the model loads for a first Load and a Stop of it waits for that start; then another action, or none. A Stop
// or Disable that comes after it, before a start of its own has begun, calls it off, and no engine is launched once it
// has answered; a Load or switch that comes after the last Stop brings the model up. Each schedule is tried several
// times.
TEST_F(MlxStartUnderWayTest, TheLastOfItsLoadsSwitchesStopsAndDisablesDecidesTheModelsState) {
  const std::string stop = "/api/mlx/server/stop?model_id=" + row().id;
  const std::string start = "/api/mlx/server/start?model_id=" + row().id;
  const std::string disable = "/api/models/" + row().claude_alias + "/disable";
  const json::Value to_pick = {{"target_claude_alias", row().claude_alias}};
  enum class Last { none, stop, disable, stop_once_the_first_ended };
  struct Schedule {
    std::string what;
    bool by_switch;
    Last last;
  };
  const std::vector<Schedule> schedules = {
      {"a Load, nothing after", false, Last::none},
      {"a Load, a Stop while the first Stop waits", false, Last::stop},
      {"a Load, a Disable while the first Stop waits", false, Last::disable},
      {"a Load, a Stop once the first Stop has ended", false, Last::stop_once_the_first_ended},
      {"a switch, nothing after", true, Last::none},
      {"a switch, a Stop while the first Stop waits", true, Last::stop},
  };
  for (const auto& schedule : schedules) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(schedule.what + ", attempt " + std::to_string(attempt));
      ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
      write_file(control_ / "unready", "");
      const auto began = newest_log_id();
      const std::size_t launched = launches();
      testing::StreamingClient first_stop(port_);
      ASSERT_NO_FATAL_FAILURE(load_then_stop_as_it_starts(first_stop));
      const auto second = schedule.by_switch ? send("POST", "/api/vadud1/switch", auth(), json::dump(to_pick))
                                             : send("POST", start, auth());
      EXPECT_EQ(second.status, 202u);
      EXPECT_EQ(second.body, schedule.by_switch ? R"({"status":"switching"})" : R"({"started":true})");
      testing::StreamingClient last(port_);
      if (schedule.last == Last::stop || schedule.last == Last::disable) {
        last.request("POST", schedule.last == Last::disable ? disable : stop, key());
        ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_notes(row().id) == 2; }));
      }
      fs::remove(control_ / "unready");
      EXPECT_TRUE(first_stop.read_to_end(30s));
      EXPECT_NE(first_stop.received.find(R"({"stopped":true})"), std::string::npos) << first_stop.received;
      if (schedule.last == Last::stop_once_the_first_ended) last.request("POST", stop, key());
      std::size_t launched_by_then = 0;
      if (schedule.last != Last::none) {
        EXPECT_TRUE(last.read_to_end(30s));
        EXPECT_NE(last.received.find(" 200 "), std::string::npos) << last.received;
        launched_by_then = launches();
      }
      EXPECT_TRUE(testing::wait_until([&] {
        return manager_->starts().arrivals(row().id) == 0 && !manager_->starts().busy(row().id);
      })) << live_log();
      const bool called_off = std::ranges::any_of(log_lines_with("mlx_server"), [&](const auto& e) {
        return e.id > began && e.summary.starts_with("Start requested for '" + row().id + "' was called off");
      });
      const auto pick = ctx().state->get_vadud1_state();
      if (schedule.last == Last::none) {
        EXPECT_EQ(status()["state"], "running") << "the action after the last Stop was lost" << live_log();
        EXPECT_EQ(launches(), launched + 2);
        if (schedule.by_switch) {
          EXPECT_EQ(pick.active_claude_alias, row().claude_alias);
        }
      } else {
        EXPECT_NE(status()["state"], "running") << "the model runs after the last Stop or Disable" << live_log();
        EXPECT_EQ(launches(), launched_by_then) << "an engine was launched after the last Stop or Disable answered";
        if (schedule.last != Last::stop_once_the_first_ended) {
          EXPECT_TRUE(schedule.by_switch ? pick.last_switch_error == switch_called_off_text(row().display_name)
                                         : called_off)
              << live_log();
        }
      }
      if (schedule.last == Last::disable) {
        EXPECT_TRUE(ctx().state->is_disabled(row().claude_alias));
        ASSERT_EQ(send("POST", "/api/models/" + row().claude_alias + "/enable", auth()).status, 204u);
      }
      if (status()["state"] == "running") {
        ASSERT_EQ(send("POST", stop, auth()).status, 200u);
      }
    }
  }
}

// A Load or a Vadud1 switch sent while a Stop waits for the model's start waits for that Stop, however long the start
// takes, and the wait is not charged to its own start: with the auto-load wait at 20 s and the first start held 25 s
// past the second action, the second action still launches the model, and its own start is bounded by 20 s from the
// moment it begins. One that runs past that bound is given up with a line that tells how long it ran, and a switch
// records that bound as its error.
TEST_F(MlxStartUnderWayTest, ALoadOrSwitchQueuedBehindASlowStopGetsItsOwnFullBound) {
  const std::string stop = "/api/mlx/server/stop?model_id=" + row().id;
  const std::string start = "/api/mlx/server/start?model_id=" + row().id;
  const json::Value to_pick = {{"target_claude_alias", row().claude_alias}};
  struct Schedule {
    std::string what;
    bool by_switch;
    bool runs_past_its_bound;
  };
  const std::vector<Schedule> schedules = {
      {"a Load whose own start comes up", false, false},
      {"a Load whose own start runs past its bound", false, true},
      {"a switch whose own start comes up", true, false},
      {"a switch whose own start runs past its bound", true, true},
  };
  for (const auto& schedule : schedules) {
    SCOPED_TRACE(schedule.what);
    ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
    const auto began = newest_log_id();
    const std::size_t launched = launches();
    // The first start waits for no bound of its own that the test moves the clock past; the second launch is kept
    // from getting ready until the test lets it.
    set_wait_secs(1000);
    write_file(control_ / "unready", "");
    write_file(control_ / "unready_from", std::to_string(launched + 2));
    testing::StreamingClient first_stop(port_);
    ASSERT_NO_FATAL_FAILURE(load_then_stop_as_it_starts(first_stop));
    set_wait_secs(20);
    const auto second = schedule.by_switch ? send("POST", "/api/vadud1/switch", auth(), json::dump(to_pick))
                                           : send("POST", start, auth());
    EXPECT_EQ(second.status, 202u) << second.body;
    // The second action's task begins its wait before the clock moves past its own bound.
    std::this_thread::sleep_for(200ms);
    time_->advance(25s);
    fs::remove(control_ / "unready");
    EXPECT_TRUE(first_stop.read_to_end(30s));
    ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 2; })) << live_log();
    ASSERT_TRUE(waiting_for_the_start(1)) << live_log();
    time_->advance(15s);
    if (schedule.runs_past_its_bound) {
      time_->advance(5s);
    } else {
      fs::remove(control_ / "unready_from");
    }
    EXPECT_TRUE(testing::wait_until([&] {
      return manager_->starts().arrivals(row().id) == 0 && !manager_->starts().busy(row().id);
    })) << live_log();
    fs::remove(control_ / "unready_from");
    const bool gave_up_at_its_bound = std::ranges::any_of(log_lines_with("inference"), [&](const auto& e) {
      return e.id > began && e.summary == "'" + row().display_name +
                                              "' didn't finish loading within 20s \u2014 stopping the half-started "
                                              "attempt so it doesn't stay wedged";
    });
    EXPECT_EQ(gave_up_at_its_bound, schedule.runs_past_its_bound) << live_log();
    EXPECT_FALSE(logged_prefix("mlx_server", "Start requested for '" + row().id + "' gave up")) << live_log();
    const auto pick = ctx().state->get_vadud1_state();
    if (schedule.runs_past_its_bound) {
      EXPECT_NE(status()["state"], "running") << live_log();
      if (schedule.by_switch) {
        EXPECT_EQ(pick.last_switch_error, switch_not_loaded_within_text(row().display_name, 20)) << live_log();
      }
    } else {
      EXPECT_EQ(status()["state"], "running") << live_log();
      if (schedule.by_switch) {
        EXPECT_EQ(pick.active_claude_alias, row().claude_alias) << pick.last_switch_error.value_or("");
      }
      ASSERT_EQ(send("POST", stop, auth()).status, 200u);
    }
  }
}

// A Vadud1 switch to a pick whose files are being deleted is refused as a Load of it is, before anything is stopped:
// the previous pick keeps its model running and goes on serving claude-vadud1.
TEST_F(MlxStartUnderWayTest, ASwitchToAPickBeingDeletedIsRefusedBeforeThePreviousPickIsStopped) {
  ASSERT_TRUE(load());
  pick_for_vadud1();
  // What a Delete of the GGUF pick's files holds while it removes them.
  auto deleting = ctx().services.engines->llama.runtime->starts().try_claim(gguf().id, std::string(kDeleteHolder));
  ASSERT_TRUE(deleting.has_value());
  const json::Value to_gguf = {{"target_claude_alias", gguf().claude_alias}, {"force", true}};
  const auto refused = send("POST", "/api/vadud1/switch", auth(), json::dump(to_gguf));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(json::parse(refused.body).value()["error"]["message"], being_deleted_load_text()) << refused.body;
  EXPECT_EQ(status()["state"], "running") << live_log();
  const auto pick = ctx().state->get_vadud1_state();
  EXPECT_EQ(pick.active_claude_alias, row().claude_alias);
  EXPECT_FALSE(pick.last_switch_error.has_value()) << *pick.last_switch_error;
  EXPECT_EQ(ask_vadud1().status, 200u) << live_log();
}

// A Load and a Stop of the running model sent in the same moment, many times: the Load is never lost. Whichever came
// first, the Load leaves a line of its own (ignored as the model already ran, or called off by the Stop that came
// after it), or it brings the model up once the Stop has ended.
TEST_F(MlxStartUnderWayTest, ALoadSentWithAStopOfTheRunningModelIsNeverLost) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    if (status()["state"] != "running") {
      ASSERT_TRUE(load());
    }
    const auto began = newest_log_id();
    const std::vector<std::string> targets = {"/api/mlx/server/stop?model_id=" + row().id,
                                              "/api/mlx/server/start?model_id=" + row().id};
    auto sent = testing::sent_together(2, [&](std::size_t i) { return send("POST", targets[i], auth()); });
    EXPECT_EQ(sent[0].get().status, 200u);
    EXPECT_EQ(sent[1].get().status, 202u);
    const auto line_after = [&](const std::string& prefix) {
      return std::ranges::any_of(log_lines_with("mlx_server"),
                                 [&](const auto& e) { return e.id > began && e.summary.starts_with(prefix); });
    };
    const auto accounted_for = [&] {
      if (line_after("Start requested for '" + row().id + "' while it is already running")) return true;
      if (line_after("Start requested for '" + row().id + "' was called off")) return true;
      return status()["state"] == "running" && !manager_->starts().busy(row().id);
    };
    EXPECT_TRUE(testing::wait_until(accounted_for)) << "the Load came to nothing and said nothing" << live_log();
  }
}

// A Vadud1 switch whose client closes its connection as soon as it has sent it (a page closed right after the click)
// still switches: its checks, which ask the engines, run past the hang-up too. Many tries.
TEST_F(MlxStartUnderWayTest, AVadud1SwitchWhoseClientClosesAtOnceStillSwitches) {
  const json::Value to_pick = {{"target_claude_alias", row().claude_alias}};
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
    {
      testing::StreamingClient switching(port_);
      switching.request("POST", "/api/vadud1/switch", key(), json::dump(to_pick));
      switching.close();
    }
    EXPECT_TRUE(testing::wait_until([&] {
      return ctx().state->get_vadud1_state().active_claude_alias == row().claude_alias &&
             status()["state"] == "running";
    })) << "the switch was dropped"
        << live_log();
    ASSERT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).status, 200u);
  }
}

// A request that joined a dashboard Load of a DFlash2 model by the auto-load road, as an image turn joined it too, is
// served by the model the image turn's restart brings up the moment the Load has brought it up: it waits for that
// restart as the turns do, instead of reading the model's row once and telling the client that it failed to load.
// The request's connection thread is held while the Load ends, so that it reads the row only once the restart has
// stopped the model (as a busy thread does).
TEST_F(MlxStartUnderWayTest, ARequestThatJoinedALoadWaitsForTheImageRestartThatFollowsIt) {
  testing::place_dflash_drafter(dir_.path / "data" / "python-env", row());
  const auto threads = runtime_->connection_executors();
  ASSERT_EQ(threads.size(), 2u);
  write_file(control_ / "unready", "");
  ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
  (void)wait_for_new_engine(0);
  ASSERT_TRUE(waiting_for_the_start(1));
  // Connections are served by the two threads in turn: the request's thread is the one that, held, keeps it from
  // joining the Load.
  std::size_t request_thread = 1;
  auto request = [&] {
    testing::HeldThreads held(threads[0], 1);
    auto sent = std::async(std::launch::async, [&] { return ask_vadud1(); });
    if (!testing::wait_until([&] { return manager_->starts().waiters(row().id) == 2; }, 2s)) request_thread = 0;
    return sent;
  }();
  ASSERT_TRUE(waiting_for_the_start(2));
  // The next connection goes to the other thread.
  auto image_turn = std::async(std::launch::async, [&] { return ask_image(); });
  ASSERT_TRUE(waiting_for_the_start(3)) << live_log();

  testing::HeldThreads held(threads[request_thread], 1);
  // The image turn restarts the model once the Load has brought it up; the restart's engine is kept from getting
  // ready.
  write_file(control_ / "unready_from", "2");
  fs::remove(control_ / "unready");
  ASSERT_TRUE(testing::wait_until([&] { return launches() == 2; })) << live_log();
  held.release();
  // The request reads the row while the restart runs: it waits for the restart, which then comes up.
  const bool request_waits = testing::wait_until([&] { return manager_->starts().waiters(row().id) == 2; }, 10s);
  fs::remove(control_ / "unready_from");
  EXPECT_TRUE(request_waits) << live_log();
  const auto served = request.get();
  EXPECT_EQ(served.status, 200u) << served.body << live_log();
  EXPECT_EQ(image_turn.get().status, 200u);
}

// Two DFlash2 models that run side by side, each behind a stand-in engine of its own; the second one's is steered
// through `second_control_`.
class MlxTwoDrafterModelsTest : public MlxDrafterStopTest {
 protected:
  void SetUp() override {
    room_for_two_ = true;
    install_stand_in(dir_.path / "data", second(), second_control_);
    write_file(model_dir(dir_.path / "data" / "python-env", second()) / "config.json", "{}");
    const auto python_env = dir_.path / "data" / "python-env";
    testing::place_dflash_drafter(python_env, row());
    testing::place_dflash_drafter(python_env, second());
    MlxDrafterStopTest::SetUp();
    patch_settings([](auto& patch) {
      patch.autoload_wait_secs = 20;
      patch.mlx_dispatch_rate_limit = 100;
    });
  }
  void TearDown() override {
    for (const char* file : {"hold", "unready"}) fs::remove(second_control_ / file);
    (void)send("POST", "/api/mlx/server/stop?model_id=" + second().id, auth());
    MlxDrafterStopTest::TearDown();
  }

  static const models::MlxModelSpec& second() { return *models::mlx_catalog::find_spec("qwen3.6-27b-4bit"); }

  json::Value status_of(const models::MlxModelSpec& spec) {
    const json::Value all = json::parse(send("GET", "/api/mlx/server/status/all", auth()).body).value();
    for (const auto& instance : all) {
      if (instance["model_id"] == spec.id) return instance;
    }
    return json::Value{{"state", "stopped"}};
  }
  // Loads the first model from the dashboard, its load taking `took` on the gateway's clock (the record that a
  // restart of it is weighed by), and waits for its automatic vision check, which its running drafter refuses.
  void load_first_taking(std::chrono::milliseconds took) {
    write_file(control_ / "unready", "");
    ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
    (void)wait_for_new_engine(0);
    time_->advance(took);
    fs::remove(control_ / "unready");
    ASSERT_TRUE(testing::wait_until([&] {
      return logged_prefix("vision", "couldn't auto-check " + row().display_name);
    })) << live_log();
  }
  // Loads the model from the dashboard and waits for its automatic vision check, which its running drafter refuses.
  void load_model(const models::MlxModelSpec& spec) {
    ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + spec.id, auth()).status, 202u);
    ASSERT_TRUE(testing::wait_until([&] { return status_of(spec)["state"] == "running"; })) << live_log();
    ASSERT_TRUE(testing::wait_until([&] {
      return logged_prefix("vision", "couldn't auto-check " + spec.display_name);
    })) << live_log();
  }
  testing::Reply ask_of(const models::MlxModelSpec& spec, const json::Value& content) {
    const json::Value body = {{"model", spec.claude_alias},
                              {"max_tokens", 8},
                              {"messages", json::Value::array({{{"role", "user"}, {"content", content}}})}};
    return send("POST", "/v1/messages", auth(), json::dump(body));
  }
  static json::Value image() {
    return json::Value::array(
        {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPng}}}},
         {{"type", "text"}, {"text", "What colour is this?"}}});
  }
  std::size_t image_bodies(const fs::path& control) {
    return std::ranges::count_if(lines_of(control / "bodies"), [](const std::string& body) {
      return body.find("What colour is this?") != std::string::npos;
    });
  }
  // The last body with the image turns' question that the engine behind `control` received.
  std::string last_image_body(const fs::path& control) {
    std::string last;
    for (const auto& body : lines_of(control / "bodies")) {
      if (body.find("What colour is this?") != std::string::npos) last = body;
    }
    return last;
  }
  // The reply, once it came within `limit` of real time.
  static std::optional<testing::Reply> within(std::future<testing::Reply>& reply, std::chrono::seconds limit) {
    if (reply.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return reply.get();
  }

  fs::path second_control_ = dir_.path / "second-control";
};

// While the second model's restart for an image turn holds the engine's lock, the first model's image turn waits for
// that lock to restart its own model: meanwhile the first model goes on serving its text turns. When the lock comes
// too late for the restart to finish within the image turn's bound (the model's last load took 5 s, 3 s are left),
// the model is not restarted: it keeps running and serves the image turn as it can.
TEST_F(MlxTwoDrafterModelsTest, ARestartWaitingForTheEnginesLockLeavesItsModelServingAndNeverStopsItTooLate) {
  load_first_taking(5s);
  load_model(second());

  write_file(second_control_ / "unready", "");
  auto second_image = std::async(std::launch::async, [&] { return ask_of(second(), image()); });
  ASSERT_TRUE(testing::wait_until([&] { return lines_of(second_control_ / "launches").size() == 2; }));
  auto first_image = std::async(std::launch::async, [&] { return ask_image(); });
  ASSERT_TRUE(testing::wait_until([&] { return manager_->auto_load_lock().waiting() == 1; })) << live_log();
  // Text turns sent together, as a client's parallel calls are.
  std::promise<void> go;
  const std::shared_future<void> together = go.get_future().share();
  std::vector<std::future<testing::Reply>> texts;
  for (int i = 0; i < 2; ++i) {
    texts.push_back(std::async(std::launch::async, [&] {
      together.wait();
      return ask_text();
    }));
  }
  go.set_value();
  for (auto& text : texts) {
    const auto served = within(text, 10s);
    EXPECT_TRUE(served && served->status == 200u) << "a text turn waited for the other model's restart";
    if (!served) break;
  }

  // Any restart of the first model would not get ready now.
  write_file(control_ / "unready", "");
  time_->advance(17s);
  fs::remove(second_control_ / "unready");
  const auto served = within(first_image, 10s);
  if (!served) time_->advance(3s);  // the old way: the late restart runs into the turn's bound
  ASSERT_TRUE(served) << live_log();
  EXPECT_EQ(served->status, 200u) << served->body;
  EXPECT_EQ(status()["state"], "running") << json::dump(status());
  EXPECT_EQ(launches(), 1u) << "the first model was restarted";
  EXPECT_TRUE(logged("vision", "'" + row().display_name +
                                   "' is not restarted for this request \u2014 a reload would not finish within what "
                                   "is left of its 20s wait, so the model keeps running as it is."))
      << live_log();
  EXPECT_EQ(second_image.get().status, 200u);
  fs::remove(control_ / "unready");
}

// The second model's image turn restarts it, and that restart takes 25 s, past the turn's 20 s bound; the first
// model's image turn comes at 1 s and waits for the engine's lock, which that restart holds. The second model's turn
// is answered at its bound while its restart goes on, holding the lock until it ends: the first model's turn reaches
// its own bound waiting for the lock, so the first model is not restarted, serves the turn as it runs, and goes on
// running with its drafter. Neither model is left stopped.
TEST_F(MlxTwoDrafterModelsTest, ARestartPastItsTurnsBoundGoesOnAndLeavesNoModelStopped) {
  load_first_taking(500ms);
  load_model(second());
  write_file(second_control_ / "unready", "");
  auto second_image = std::async(std::launch::async, [&] { return ask_of(second(), image()); });
  ASSERT_TRUE(testing::wait_until([&] { return lines_of(second_control_ / "launches").size() == 2; }));
  time_->advance(1s);
  auto first_image = std::async(std::launch::async, [&] { return ask_image(); });
  EXPECT_TRUE(testing::wait_until([&] { return manager_->auto_load_lock().waiting() == 1; })) << live_log();
  // A restart of the first model would not get ready (the old way: begun at 20 s with 1 s left, and cut at 21 s).
  write_file(control_ / "unready", "");

  time_->advance(19s);
  const auto cut = within(second_image, 10s);
  EXPECT_TRUE(cut && cut->status == 503u) << (cut ? cut->body : "no answer at the turn's bound") << live_log();
  if (cut) {
    EXPECT_NE(cut->body.find(not_loaded_within_text(second().claude_alias, 20)), std::string::npos) << cut->body;
  }
  EXPECT_EQ(status_of(second())["state"], "starting") << "the restart was cut with its turn";
  EXPECT_EQ(manager_->auto_load_lock().waiting(), 1u) << "the engine's lock was let go with the restart unfinished";

  time_->advance(1s);
  const auto served = within(first_image, 10s);
  EXPECT_TRUE(served && served->status == 200u)
      << (served ? served->body : "no answer at the turn's bound") << live_log();
  EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "running"; })) << json::dump(status());
  EXPECT_EQ(status()["drafter_reason"], "engaged");
  EXPECT_EQ(launches(), 1u) << "the first model was restarted";

  time_->advance(4s);
  fs::remove(second_control_ / "unready");
  EXPECT_TRUE(testing::wait_until([&] { return status_of(second())["state"] == "running"; })) << live_log();
  EXPECT_EQ(status_of(second())["drafter_reason"], "suspended_for_image");
  EXPECT_EQ(ask_of(second(), "hi").status, 200u);
  EXPECT_EQ(ask_text().status, 200u);
  fs::remove(control_ / "unready");
}

// How long the other model's restart holds the engine's lock from the moment both image turns came, and how long the
// first model's restart then takes.
struct LateRestart {
  const char* name;
  std::chrono::milliseconds lock_held;
  std::chrono::milliseconds restart;
};

void PrintTo(const LateRestart& restart, std::ostream* out) { *out << restart.name; }

class MlxLateRestartTest : public MlxTwoDrafterModelsTest, public ::testing::WithParamInterface<LateRestart> {};

// Both models' image turns come together; the second model's restart holds the engine's lock, and the first model's
// restart gets it once the second model is up, with what is left of its turn's 20 s bound. The first model's last
// load took half a second, so its restart is begun. When it turns out slower than what was left, the turn is told at
// its bound that the model did not finish loading, and the restart goes on until the first model runs again, without
// its drafter, and serves its next turns; one that comes up within the bound serves the image turn itself.
TEST_P(MlxLateRestartTest, ARestartBegunLateBringsItsModelBackAlsoWhenItsTurnCouldNotWait) {
  const LateRestart& c = GetParam();
  load_first_taking(500ms);
  load_model(second());
  write_file(second_control_ / "unready", "");
  auto second_image = std::async(std::launch::async, [&] { return ask_of(second(), image()); });
  ASSERT_TRUE(testing::wait_until([&] { return lines_of(second_control_ / "launches").size() == 2; }));
  auto first_image = std::async(std::launch::async, [&] { return ask_image(); });
  EXPECT_TRUE(testing::wait_until([&] { return manager_->auto_load_lock().waiting() == 1; })) << live_log();
  // The first model's restart is held until the clock has moved on by what it takes.
  write_file(control_ / "unready", "");
  time_->advance(c.lock_held);
  fs::remove(second_control_ / "unready");
  EXPECT_EQ(second_image.get().status, 200u);
  EXPECT_TRUE(testing::wait_until([&] { return launches() == 2; })) << "the restart was not begun" << live_log();

  time_->advance(c.restart);
  const bool cut = c.lock_held + c.restart > 20s;
  if (cut) {
    const auto answered = within(first_image, 10s);
    EXPECT_TRUE(answered && answered->status == 503u) << (answered ? answered->body : "no answer at the turn's bound");
    if (answered) {
      EXPECT_NE(answered->body.find(not_loaded_within_text(row().claude_alias, 20)), std::string::npos)
          << answered->body;
    }
    EXPECT_TRUE(logged("vision", "'" + row().display_name +
                                     "' did not finish reloading within 20s \u2014 falling back to rerouting this "
                                     "request, exactly as before this path existed; the reload goes on for up to 20s "
                                     "more, so that the model runs again."))
        << live_log();
  }
  fs::remove(control_ / "unready");
  EXPECT_TRUE(testing::wait_until([&] { return status()["state"] == "running"; }))
      << "the restart left the model stopped: " << json::dump(status()) << live_log();
  EXPECT_EQ(status()["drafter_reason"], "suspended_for_image");
  if (!cut) {
    EXPECT_EQ(first_image.get().status, 200u);
    EXPECT_EQ(image_bodies(control_), 1u) << "the model did not serve the image itself";
  }
  EXPECT_EQ(ask_text().status, 200u);
  EXPECT_EQ(launches(), 2u);
}

INSTANTIATE_TEST_SUITE_P(LockAndRestart, MlxLateRestartTest,
                         ::testing::Values(LateRestart{"LockAt19sRestartOf4s", 19s, 4s},
                                           LateRestart{"LockAt19sRestartOf1500ms", 19s, 1500ms},
                                           LateRestart{"LockAt12sRestartOf4s", 12s, 4s}),
                         [](const auto& info) { return std::string(info.param.name); });

// An image turn for a model that cannot take it now (its separate drafter process runs and a call of its own is in
// flight) is rerouted only to a model that takes images as it runs: not to another that runs with its separate drafter
// process (the image is dropped then), but to one that runs without it, whose use the turn counts until its engine call
// is over, so that a restart of that model for its own turns never stops the engine under it.
TEST_F(MlxTwoDrafterModelsTest, AnImageIsReroutedOnlyToAModelThatTakesItAsItRunsAndCountsItsUse) {
  patch_settings([](auto& patch) { patch.mlx_max_concurrent_per_model = 4; });
  ASSERT_TRUE(load());
  load_model(second());
  write_file(control_ / "hold", "");
  auto busy = std::async(std::launch::async, [&] { return ask_text("busy"); });
  ASSERT_TRUE(testing::wait_until(
      [&] { return ctx().services.admission->admission.in_flight_count(testing::mlx_path(row())) == 1; }));

  // The turn waits behind that call, its image dropped: no model that takes images as it runs is reachable.
  auto dropped = std::async(std::launch::async, [&] { return ask_image(); });
  EXPECT_TRUE(testing::wait_until([&] {
    return logged("vision", "Image sent to " + testing::mlx_path(row()) +
                                " (vision unavailable this turn) \u2014 no vision-capable model reachable, image "
                                "dropped");
  })) << live_log();
  EXPECT_EQ(image_bodies(second_control_), 0u) << "an image went to a model running with its separate drafter";
  fs::remove(control_ / "hold");
  EXPECT_EQ(busy.get().status, 200u);
  EXPECT_EQ(dropped.get().status, 200u);
  // The model is told why the image is not there, and that it can see one later, not that it has no vision.
  const std::string name = testing::mlx_path(row());
  const std::string busy_note = "the configured model for this alias (" + name +
                                ") couldn't take it this turn: another request was running on it while its separate "
                                "drafter process (which can't carry images) was running";
  const std::string later = "A later image turn can be answered by " + name + " itself once it is idle.";
  EXPECT_NE(last_image_body(control_).find(busy_note +
                                           " and no vision-capable model was reachable, so the image was "
                                           "removed from this request for this turn. " +
                                           later),
            std::string::npos)
      << last_image_body(control_);
  write_file(control_ / "hold", "");
  busy = std::async(std::launch::async, [&] { return ask_text("busy"); });
  ASSERT_TRUE(testing::wait_until(
      [&] { return ctx().services.admission->admission.in_flight_count(testing::mlx_path(row())) == 1; }));

  // The second model runs without its drafter after an image of its own.
  ASSERT_EQ(ask_of(second(), image()).status, 200u);
  ASSERT_EQ(status_of(second())["drafter_reason"], "suspended_for_image");
  const std::size_t second_launches = lines_of(second_control_ / "launches").size();
  write_file(second_control_ / "hold", "");
  const std::size_t images_before = image_bodies(second_control_);
  auto rerouted = std::async(std::launch::async, [&] { return ask_image(); });
  ASSERT_TRUE(testing::wait_until([&] { return image_bodies(second_control_) == images_before + 1; })) << live_log();
  EXPECT_EQ(manager_->starts().uses(second().id), 1u) << "the rerouted turn counts no use of the model it was sent to";
  // The second model's first text turn once its image window has lapsed wants it back with its drafter.
  time_->advance(91s);
  auto text = std::async(std::launch::async, [&] { return ask_of(second(), "hi"); });
  ASSERT_TRUE(testing::wait_until([&] { return lines_of(second_control_ / "bodies").size() >= images_before + 2; }))
      << live_log();
  EXPECT_EQ(lines_of(second_control_ / "launches").size(), second_launches) << "restarted under the rerouted call";
  fs::remove(second_control_ / "hold");
  fs::remove(control_ / "hold");
  EXPECT_EQ(rerouted.get().status, 200u);
  EXPECT_NE(last_image_body(second_control_)
                .find(busy_note + ", so it was rerouted to a different underlying model (" +
                      testing::mlx_path(second()) + ") for this turn. " + later),
            std::string::npos)
      << last_image_body(second_control_);
  EXPECT_EQ(last_image_body(second_control_).find("doesn't support vision"), std::string::npos);
  EXPECT_EQ(text.get().status, 200u);
  const auto after = busy.get();
  EXPECT_NE(after.status, 502u) << after.body;
}

// The gateway as shipped (its start-up machine probe, the vision routes) on a machine that declares less than
// 32 GB, so that one MLX model serves 2 calls at once unless the settings say otherwise.
class SmallMachineMlxStandInTest : public testing::ComposedGatewayFixture {
 protected:
  void SetUp() override {
    install_stand_in(dir_.path / "data", spec(), control_);
    composition::CompositionOptions options;
    options.mlx.setup = std::make_shared<DetectedMlxSetup>();
    options.mlx.supervisor_tick = 0s;
    context::GatewayConfig config;
    config.services.machine = machine_;
    start_composed(std::move(options), std::move(config));
  }

  void TearDown() override {
    fs::remove(control_ / "hold");
    (void)send("POST", "/api/mlx/server/stop?model_id=" + spec().id, auth());
    ComposedGatewayFixture::TearDown();
  }

  // A vision model without a drafter.
  static const models::MlxModelSpec& spec() { return *models::mlx_catalog::find_spec("gemma-4-26b-a4b-qat-4bit"); }
  testing::Headers auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }

  std::shared_ptr<testing::AppleSiliconMachine> machine_ =
      std::make_shared<testing::AppleSiliconMachine>(31'000'000'000ULL);
  fs::path control_ = dir_.path / "control";
};

// The vision probe takes its permit from the same count as client requests: a probe from the verify button among
// client requests never makes the model serve more calls at once than the machine's recommendation.
TEST_F(SmallMachineMlxStandInTest, AVisionProbeAndClientRequestsShareTheRecommendedPermits) {
  ASSERT_TRUE(testing::wait_until([&] { return machine_->recommended_mlx_concurrency() == 2; }));
  ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + spec().id, auth()).status, 202u);
  // The load's own vision check answers first.
  ASSERT_TRUE(testing::wait_until([&] { return ctx().state->vision_check_status(spec().claude_alias).has_value(); }));

  const std::string key = "models/" + spec().dir_name;
  auto& admission = ctx().services.admission->admission;
  auto admitted_or_waiting = [&] { return admission.in_flight_count(key) + admission.waiting_count(key); };
  const std::size_t sent_before = lines_of(control_ / "bodies").size();
  write_file(control_ / "hold", "");
  std::shared_ptr<void> release(nullptr, [&](void*) { fs::remove(control_ / "hold"); });
  const std::string body =
      json::dump(json::Value{{"model", spec().claude_alias},
                             {"max_tokens", 8},
                             {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}});
  std::vector<std::future<testing::Reply>> requests;
  auto ask = [&] {
    requests.push_back(std::async(std::launch::async, [&] { return send("POST", "/v1/messages", auth(), body); }));
  };
  ask();
  ask();
  ASSERT_TRUE(testing::wait_until([&] { return admitted_or_waiting() == 2; }));
  auto probe = std::async(std::launch::async,
                          [&] { return send("POST", "/api/vision/" + spec().claude_alias + "/verify", auth()); });
  ASSERT_TRUE(testing::wait_until([&] { return admitted_or_waiting() == 3; }));
  ask();
  ASSERT_TRUE(testing::wait_until([&] { return admitted_or_waiting() == 4; }));
  // Every admitted call has reached the engine before any is answered.
  ASSERT_TRUE(testing::wait_until(
      [&] { return lines_of(control_ / "bodies").size() == sent_before + admission.in_flight_count(key); }));
  EXPECT_EQ(admission.in_flight_count(key), 2u);

  fs::remove(control_ / "hold");
  for (auto& request : requests) EXPECT_EQ(request.get().status, 200u);
  const auto verified = probe.get();
  EXPECT_EQ(verified.status, 200u) << verified.body;
  EXPECT_EQ(lines_of(control_ / "most_open"), std::vector<std::string>{"2"});
}

class ComposedMlxStandInTest : public MlxDispatchStandInTest {
 protected:
  void SetUp() override {
    composed_ = true;
    MlxDispatchStandInTest::SetUp();
  }
};

// A conversation whose fresh SEG-0 note no longer matches its anchored one keeps the anchored bytes, and the MLX
// dispatch's warning says what changed.
TEST_F(ComposedMlxStandInTest, AStaleAnchorIsKeptAndTheMlxWarningSaysWhatChanged) {
  ASSERT_TRUE(load());
  ASSERT_EQ(ask_text("same words").status, 200u);
  // The same conversation from another client: its fresh note names that client.
  const json::Value body = {{"model", row().claude_alias},
                            {"max_tokens", 8},
                            {"messages", json::Value::array({{{"role", "user"}, {"content", "same words"}}})}};
  testing::Headers cli = auth();
  cli.emplace_back("x-app", "cli");
  ASSERT_EQ(send("POST", "/v1/messages", cli, json::dump(body)).status, 200u);
  const auto bodies = lines_of(control_ / "bodies");
  ASSERT_GE(bodies.size(), 2u);
  const auto system_of = [](const std::string& line) {
    return json::parse(line).value()["messages"][0]["content"].get<std::string>();
  };
  EXPECT_EQ(system_of(bodies.back()), system_of(bodies[bodies.size() - 2]));
  EXPECT_TRUE(logged("grounding", row().claude_alias + " \u2192 " + testing::mlx_path(row()) +
                                      ": this conversation's SEG-0 system note no longer matches what Zorvane would "
                                      "generate fresh today (its wording or format_version changed, likely from a "
                                      "same-session update) \u2014 kept the ORIGINAL anchored bytes for this "
                                      "conversation's remaining life to preserve real prefix-cache validity, rather "
                                      "than silently invalidating it"))
      << live_log();
}

// A refusal keeps the gateway's text for the client, streamed or not; the Live Log line of the failure keeps what the
// engine said: the message of a JSON error body in the engine's shape or llama-server's, else the body as it stands,
// at most 1 KiB of it.
TEST_F(ComposedMlxStandInTest, AnEnginesRefusalKeepsItsReasonInTheLiveLog) {
  ASSERT_TRUE(load());
  const std::string long_reason = "Failed to process the image: " + std::string(4000, 'x') + " (last words)";
  struct Case {
    unsigned status;
    json::Value body;
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {400,
       {{"detail", "Failed to load image or audio file"}},
       "MLX returned 400 Bad Request",
       "Failed to load image or audio file"},
      {400,
       {{"error",
         {{"code", 400}, {"message", "Failed to load image or audio file"}, {"type", "invalid_request_error"}}}},
       "MLX returned 400 Bad Request",
       "Failed to load image or audio file"},
      {400,
       {{"detail", "  Failed to load model: no weights"}},
       "MLX returned 400 Bad Request \u2014 the model failed to LOAD (not a bad request)",
       "Failed to load model: no weights"},
      {500, {{"message", "out of memory"}}, "MLX returned 500 Internal Server Error", "out of memory"},
      {503, {{"detail", json::Value::array({1, 2})}}, "MLX returned 503 Service Unavailable", R"({"detail": [1, 2]})"},
      {400,
       {{"detail", long_reason}},
       "MLX returned 400 Bad Request",
       util::ends_within_bytes(long_reason, log::kMaxDetailBytes)},
  };
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", stream ? "streamed" : "not streamed", json::dump(c.body).substr(0, 80)));
      write_file(control_ / "reply", json::dump(json::Value{{"status", c.status}, {"body", c.body}}));
      const auto reply = ask(json::Value("hi"), stream);
      EXPECT_EQ(reply.status, 502u);
      EXPECT_EQ(json::parse(reply.body).value()["error"]["message"], "Zorvane: " + c.text) << reply.body;
      const auto lines = log_lines_with("inference");
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().summary, c.text);
      EXPECT_EQ(lines.front().detail, c.detail);
      EXPECT_LE(lines.front().detail.value_or("").size(), 1024u);
    }
  }
}

// The DFlash2 cache cannot be reclaimed while an MLX model is starting or running; one whose engine stopped on its
// own (still in the MLX model list) no longer holds it.
TEST_F(ComposedMlxStandInTest, TheDflashCacheIsHeldOnlyWhileAnMlxModelStartsOrRuns) {
  write_file(dir_.path / "data" / "dflash-prefix-l2" / "f.safetensors", "cached");
  ASSERT_TRUE(load());
  const std::string reclaim = "/api/disk-usage/reclaim/dflash_prefix_l2";
  const auto held = send("POST", reclaim, auth());
  EXPECT_EQ(held.status, 400u);
  EXPECT_EQ(held.body, "{\"error\":\"DFlash2 is starting or running \u2014 stop that model, then reclaim it\"}");

  ASSERT_EQ(::kill(manager_->find_instance(row().id)->child_slot()->pid(), SIGKILL), 0);
  json::Value all;
  ASSERT_TRUE(testing::wait_until([&] {
    all = json::parse(send("GET", "/api/mlx/server/status/all", auth()).body).value();
    return all[0]["state"] == "failed";
  })) << json::dump(all);
  EXPECT_EQ(json::parse(send("GET", "/api/mlx/models", auth()).body).value()["models"].size(), 1u);
  const auto freed = send("POST", reclaim, auth());
  EXPECT_EQ(freed.status, 200u) << freed.body;
  EXPECT_FALSE(fs::exists(dir_.path / "data" / "dflash-prefix-l2" / "f.safetensors"));
}

// A model whose engine stopped on its own is no running model: a request naming it takes the road of a model that
// is not loaded (the auto-load refusal; through Vadud1, whose own auto-load is on, a new load), never a dispatch to
// the dead engine.
// A Delete of a model whose start has begun is refused from the start's first step, the model's claim (held here
// as a request's auto-load holds it while it decides), before the row says "starting": the files stay.
TEST_F(ComposedMlxStandInTest, ADeleteIsRefusedFromTheFirstStepOfAStart) {
  const auto weights = model_dir(dir_.path / "data" / "python-env", row());
  {
    const auto claiming = [this]() -> boost::asio::awaitable<std::optional<async::SharedFlights::Entry>> {
      auto entering = manager_->starts().enter(row().id);
      co_return co_await std::move(entering);
    };
    const auto claim = boost::asio::co_spawn(ctx().executor, claiming, boost::asio::use_future).get();
    ASSERT_FALSE(claim->joined());
    const auto refused = send("DELETE", "/api/mlx/provision?model_id=" + row().id, auth());
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_EQ(json::parse(refused.body).value()["error"],
              "Stop the model first \u2014 deleting its files while it's running or loading isn't safe.");
    EXPECT_TRUE(fs::exists(weights));
  }
  EXPECT_EQ(send("DELETE", "/api/mlx/provision?model_id=" + row().id, auth()).body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(weights));
}

// A Delete whose files take their time to go (the volume stalls: the gateway's blocking pool is held busy here) holds
// the model until they are gone: a request, a Load, a Set up, an environment rebuild and a second Delete are each
// told at once that a Delete is under way. A Delete whose client hangs up as it waits still removes the files and
// then lets the model and its set-up go.
TEST_F(ComposedMlxStandInTest, ASlowDeleteIsSaidToBeUnderWayAndEndsWhenItsClientHangsUp) {
  const std::string query = "?model_id=" + row().id;
  for (const bool hangs_up : {false, true}) {
    SCOPED_TRACE(hangs_up ? "its client hangs up" : "its client waits");
    install_stand_in(dir_.path / "data", row(), control_);
    const auto weights = model_dir(dir_.path / "data" / "python-env", row());
    write_file(weights / "config.json", "{}");
    ASSERT_TRUE(fs::exists(weights));
    // The gateway checks the installations it found at start-up on the blocking pool, holding each model's set-up
    // meanwhile (a Delete then is refused as a set-up in progress): the volume stalls once it has said what it found.
    ASSERT_TRUE(testing::wait_until([&] {
      return logged_prefix("mlx_provision", "Found a partial install at " + weights.string());
    })) << live_log();
    testing::HeldThreads stalled(ctx().blocking_executor);
    testing::StreamingClient deleting(port_);
    deleting.request("DELETE", "/api/mlx/provision" + query, key());
    // The Delete holds the model while its removal waits for the volume.
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().busy(row().id); }));
    if (hangs_up) {
      deleting.hang_up();
      // The gateway notices the hang-up at once and cancels the handler while the removal waits for the volume.
      std::this_thread::sleep_for(300ms);
    } else {
      // Told at once, not once the Delete is over (the test lets the volume go only after these).
      auto asking = std::async(std::launch::async, [&] { return ask_text(); });
      if (asking.wait_for(30s) == std::future_status::ready) {
        const auto request = asking.get();
        EXPECT_EQ(request.status, 503u);
        EXPECT_NE(request.body.find(being_deleted_request_text(row().claude_alias, row().display_name)),
                  std::string::npos)
            << request.body;
      } else {
        ADD_FAILURE() << "the request waited for the Delete";
      }
      const auto error_of = [](const testing::Reply& reply) { return json::parse(reply.body).value()["error"]; };
      struct Refused {
        std::string method;
        std::string path;
        std::string error;
      };
      for (const Refused& r : std::vector<Refused>{{"POST", "/api/mlx/provision", being_deleted_setup_text()},
                                                   {"POST", "/api/mlx/provision/repair", being_deleted_setup_text()},
                                                   {"DELETE", "/api/mlx/provision", being_deleted_delete_text()},
                                                   {"POST", "/api/mlx/server/start", being_deleted_load_text()}}) {
        const auto refused = send(r.method, r.path + query, auth());
        EXPECT_EQ(refused.status, 409u) << r.method << " " << r.path << ": " << refused.body;
        EXPECT_EQ(error_of(refused), r.error) << r.method << " " << r.path;
      }
    }
    stalled.release();
    if (!hangs_up) {
      EXPECT_TRUE(deleting.read_to_end(30s));
      EXPECT_NE(deleting.received.find(R"({"deleted":true})"), std::string::npos) << deleting.received;
    }
    EXPECT_TRUE(testing::wait_until([&] { return !manager_->starts().busy(row().id); }, 30s));
    // Nothing is left held: the next Delete is not told that a set-up (or a Delete) is in progress.
    EXPECT_EQ(send("DELETE", "/api/mlx/provision" + query, auth()).body, R"({"deleted":true})");
    EXPECT_FALSE(fs::exists(weights));
    EXPECT_FALSE(fs::exists(control_ / "launches")) << "nothing was started during the Delete";
  }
}

TEST_F(ComposedMlxStandInTest, ACrashedModelIsLoadedAgainForARequestNotDispatchedTo) {
  state::Vadud1State pick;
  pick.active_claude_alias = row().claude_alias;
  pick.active_engine = state::Vadud1Engine::mlx;
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick));
  ASSERT_TRUE(load());
  const std::size_t launched = launches();
  ASSERT_EQ(::kill(manager_->find_instance(row().id)->child_slot()->pid(), SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until([&] {
    return json::parse(send("GET", "/api/mlx/server/status/all", auth()).body).value()[0]["state"] == "failed";
  }));

  const auto refused = ask_text();
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_NE(refused.body.find("Auto-load is off"), std::string::npos) << refused.body;

  const json::Value through_vadud1 = {{"model", "claude-vadud1"},
                                      {"max_tokens", 8},
                                      {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
  const auto served = send("POST", "/v1/messages", auth(), json::dump(through_vadud1));
  EXPECT_EQ(served.status, 200u) << served.body << live_log();
  EXPECT_EQ(launches(), launched + 1);
  EXPECT_EQ(status()["state"], "running");
}

// Both engines loaded, as on a Mac running one model of each: the throughput view's cold-start flag follows the
// llama.cpp model's first requests once the MLX model has served three.
class ComposedBothEnginesTest : public ComposedMlxStandInTest {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
    testing::place_tiny_llama(dir_.path, {&testing::gguf()}, testing::kClientContext, true);
    ComposedMlxStandInTest::SetUp();
  }
  void TearDown() override {
    if (runtime_) (void)send("POST", "/api/llama/server/stop?model_id=" + testing::gguf().id, auth());
    ComposedMlxStandInTest::TearDown();
  }

  bool load_llama() {
    const auto target = "/api/llama/server/start?model_id=" + testing::gguf().id +
                        "&context_override=" + std::to_string(testing::kClientContext);
    EXPECT_EQ(send("POST", target, auth()).status, 202u);
    json::Value now;
    testing::wait_until(
        [&] {
          now =
              json::parse(send("GET", "/api/llama/server/status?model_id=" + testing::gguf().id, auth()).body).value();
          return now["state"] != "starting" && now["state"] != "stopped";
        },
        120s);
    EXPECT_EQ(now["state"], "running") << json::dump(now) << live_log();
    return now["state"] == "running";
  }

  // The throughput view's cold-start flag while a streamed MLX reply is under way.
  bool cold_while_streaming() {
    testing::StreamingClient client(port_);
    client.post("/v1/messages", key(),
                json::dump(json::Value{{"model", row().claude_alias},
                                       {"max_tokens", 64},
                                       {"stream", true},
                                       {"messages", json::Value::array({{{"role", "user"}, {"content", "go on"}}})}}));
    EXPECT_TRUE(client.read_until("\"text_delta\"", 2)) << client.received;
    const auto snapshot = json::parse(send("GET", "/api/throughput", auth()).body).value();
    EXPECT_GE(snapshot["active_streams"].get<std::uint64_t>(), 1u) << json::dump(snapshot);
    client.hang_up();
    return snapshot["any_active_stream_is_cold_start"].get<bool>();
  }
};

TEST_F(ComposedBothEnginesTest, TheColdStartFlagTurnsToTheLlamaModelOnceTheMlxModelIsWarm) {
  ASSERT_TRUE(load());
  for (int turn = 0; turn < 3; ++turn) ASSERT_EQ(ask_text(fmt::format("turn {}", turn)).status, 200u);
  ASSERT_GE(status()["dispatches_since_load"].get<std::uint64_t>(), 3u) << json::dump(status());
  EXPECT_FALSE(cold_while_streaming()) << "the warm MLX model, and no llama.cpp model";
  ASSERT_TRUE(load_llama());
  EXPECT_TRUE(cold_while_streaming()) << "the llama.cpp model has served nothing yet";
}

// An engine refusal whose body stops part-way holds nobody: the shipped gateway gives the whole body the chat
// stall time to arrive and answers from its status, and its client, the dashboard's Stop and that time limit
// each end the read at once, closing the connection and freeing the model's only slot.
class MlxStalledRefusalTest : public MlxDispatchStandInTest {
 protected:
  void SetUp() override {
    composed_ = true;
    MlxDispatchStandInTest::SetUp();
  }

  std::string request(bool stream) {
    return json::dump(json::Value{{"model", row().claude_alias},
                                  {"max_tokens", 8},
                                  {"stream", stream},
                                  {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}});
  }

  // Sends a request the engine answers with a stalled refusal, waits until the engine holds it, lets `act` end it
  // and checks that the gateway let go of the engine's connection and answered the client.
  std::string refused_after(bool stream, const std::function<void(testing::StreamingClient&)>& act) {
    fs::remove(control_ / "dropped");
    const std::size_t before = lines_of(control_ / "bodies").size();
    testing::StreamingClient client(port_);
    client.post("/v1/messages", key(), request(stream));
    EXPECT_TRUE(testing::wait_until([&] { return lines_of(control_ / "bodies").size() == before + 1; }));
    act(client);
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(control_ / "dropped"); }, 20s))
        << "the gateway kept the engine's refusal open";
    return client.received;
  }
};

TEST_F(MlxStalledRefusalTest, TheBoundTheClientAndStopEachEndTheRead) {
  patch_settings([](auto& patch) {
    patch.inference_chat_stall_secs = 1;
    patch.mlx_max_concurrent_per_model = 1;
    patch.admission_queue_wait_secs = 1;
  });
  ASSERT_TRUE(load());
  write_file(control_ / "stalled_refusal", "");

  // At the bound the client gets the engine's status, and the Live Log what came of its body.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "non-streamed");
    const std::string received = refused_after(
        stream, [](testing::StreamingClient& client) { EXPECT_TRUE(client.read_to_end(20s)) << client.received; });
    EXPECT_NE(received.find(" 502 "), std::string::npos) << received;
    EXPECT_NE(received.find("MLX returned 503 Service Unavailable"), std::string::npos) << received;
    const auto lines = log_lines_with("inference");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().summary, "MLX returned 503 Service Unavailable") << live_log();
    EXPECT_EQ(lines.back().detail, "{\"detail\": \u2026 (the rest of its body didn't arrive within 1s)");
  }

  // Within the bound, Stop ends the read and says so once; the client leaving ends it too.
  patch_settings([](auto& patch) { patch.inference_chat_stall_secs = 600; });
  refused_after(true, [&](testing::StreamingClient& client) {
    const auto aborted = send("POST", "/api/models/" + row().claude_alias + "/abort-streams", auth());
    EXPECT_EQ(aborted.body, R"({"abortedStreams":1})");
    EXPECT_TRUE(client.read_to_end(20s)) << client.received;
  });
  refused_after(true, [](testing::StreamingClient& client) { client.hang_up(); });

  // Nothing holds the model's only slot any more.
  fs::remove(control_ / "stalled_refusal");
  testing::StreamingClient next(port_);
  next.post("/v1/messages", key(), request(true));
  EXPECT_TRUE(next.read_until("\"text_delta\"", 1)) << next.received;
}

}  // namespace
}  // namespace zv::engine::mlx
