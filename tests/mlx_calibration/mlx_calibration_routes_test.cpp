// The MLX calibration routes over real HTTP on an in-process gateway whose MLX engine runs a stand-in engine (placed
// where the model's Python environment expects its interpreter) that prints the engine's prefill and decode timing
// lines for every chat request: refusals in their order, a run on a stopped model, a complete run with its record
// and report, the report's stale reasons, a cancel, and a narrower run that does not replace the stored record.
#include "mlx_calibration/mlx_calibration_routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "async/async_mutex.hpp"
#include "calibration/calibrator.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "mlx_calibration/mlx_tuning_routes.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/wait_until.hpp"

namespace zv::mlx_calibration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves /health and the chat route. Every calibration probe is appended to "requests.jsonl" with its key; from
// the probe numbered in "fail-from" on it answers 500. Otherwise it reports a prefill of a quarter of the prompt's
// bytes as tokens at 2000 tokens a second and a decode of 40 tokens, and answers with 12 cached tokens in the
// reply's usage for the first request.
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
CONTROL = "@CONTROL@"
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
def number_in(name):
    try:
        with open(os.path.join(CONTROL, name)) as f:
            return int(f.read().strip())
    except OSError:
        return None
class Handler(BaseHTTPRequestHandler):
    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer(200, {"status": "ok"})
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        content = body["messages"][0]["content"]
        count = 0
        if isinstance(content, str) and content.startswith("Zorvane MLX calibration probe"):
            path = os.path.join(CONTROL, "requests.jsonl")
            with open(path, "a") as out:
                out.write(json.dumps({"auth": self.headers.get("Authorization"), "body": body}) + "\n")
            with open(path) as log:
                count = len(log.readlines())
        fail_from = number_in("fail-from")
        if fail_from is not None and count >= fail_from:
            self.answer(500, {"error": "boom"})
            return
        text = content if isinstance(content, str) else json.dumps(content)
        tokens = len(text.encode()) // 4
        elapsed = tokens / 2000.0
        sys.stderr.write("2026 - INFO - Prefill completed: request=r%d prompt_tokens=%d cached_tokens=0 "
                         "elapsed=%.3fs rate=2000.0 tok/s\n" % (count, tokens, elapsed))
        sys.stderr.write("2026 - INFO - Decode completed: request=r%d generated_tokens=40 elapsed=0.500s "
                         "rate=80.0 tok/s finish_reason=length\n" % count)
        sys.stderr.flush()
        usage = {"prompt_tokens": tokens, "completion_tokens": 40, "total_tokens": tokens + 40}
        if count == 1:
            usage["prompt_tokens_details"] = {"cached_tokens": 12}
        self.answer(200, {"id": "c", "object": "chat.completion", "model": body["model"],
                          "choices": [{"index": 0, "finish_reason": "length",
                                       "message": {"role": "assistant", "content": "1 2 3"}}],
                          "usage": usage})
    def log_message(self, *a):
        pass
HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

// A primary row without a drafter; its context of 262144 tokens gives the whole ladder of five points.
const models::MlxModelSpec& row() { return *models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit"); }

// 2 KV heads × 16 dimensions × 2 layers × 4 bytes = 256 bytes per token.
constexpr const char* kConfig =
    R"({"hidden_size":64,"num_attention_heads":4,"num_key_value_heads":2,"num_hidden_layers":2})";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

const std::string kAuthRefusal =
    R"({"error":{"message":"Zorvane: Missing or invalid Gateway API key — check Settings → Connection → Gateway against the key shown in Zorvane's Gateway panel. If this used to work, the key may have changed (a reinstall or a rotation) — copy the current one from there again.","type":"authentication_error"},"type":"error"})";

class MlxCalibrationRoutes : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    control_ = dir_.path / "control";
    fs::create_directories(control_);
    std::string script = kStandIn;
    script.replace(script.find("@CONTROL@"), 9, control_.string());
    const auto base = dir_.path / "data" / "python-env";
    const auto venv = engine::mlx::venv_path(base, row());
    write_file(venv / "bin" / "python", script);
    fs::permissions(venv / "bin" / "python", fs::perms::owner_all);
    fs::create_directories(venv / "lib" / "python3.11" / "site-packages" / "mlx_vlm-0.6.17.dist-info");
    weights_ = engine::mlx::model_dir(base, row());
    write_file(weights_ / "model.safetensors", "weights");
    write_file(weights_ / "config.json", kConfig);

    context::GatewayConfig config;
    config.clock = system_clock();
    config.services.machine = std::make_shared<testing::AppleSiliconMachine>();
    engine::mlx::MlxEngineOptions options;
    options.port_block_start = block_.first;
    options.supervisor_tick = 0s;
    manager_ = engine::mlx::wire_mlx_engine(config, options);
    config.route_registrars.push_back(mlx_calibration_routes(manager_));
    config.route_registrars.push_back(mlx_tuning_routes());
    start(std::move(config));
  }

  testing::Headers auth() { return {{"x-api-key", key()}}; }
  std::string query() { return "?model_id=" + row().id; }
  json::Value report() { return json::parse(send("GET", "/api/mlx/calibration" + query(), auth()).body).value(); }

  bool load() {
    EXPECT_EQ(send("POST", "/api/mlx/server/start" + query(), auth()).status, 202u);
    json::Value now;
    testing::wait_until([&] {
      now = json::parse(send("GET", "/api/mlx/server/status" + query(), auth()).body).value();
      return now["state"] != "starting" && now["state"] != "stopped";
    });
    return now["state"] == "running";
  }

  // Starts a run and waits (bounded) until it has released its claim.
  void calibrate() {
    const auto started = send("POST", "/api/mlx/calibrate" + query(), auth());
    EXPECT_EQ(started.status, 202u);
    EXPECT_EQ(started.body, R"({"started":true})");
    ASSERT_TRUE(testing::wait_until([&] { return !ctx().mlx_calibrator->is_calibrating(row().id); }, 60s))
        << "the run never ended";
  }

  // The run's lines, oldest first.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : log_lines_with("mlx_calibration")) out.insert(out.begin(), e.summary);
    return out;
  }
  bool logged(const std::string& summary) {
    const auto all = lines();
    return std::ranges::find(all, summary) != all.end();
  }

  std::vector<json::Value> requests() {
    std::vector<json::Value> out;
    std::ifstream in(control_ / "requests.jsonl");
    for (std::string text; std::getline(in, text);) out.push_back(json::parse(text).value());
    return out;
  }

  testing::PortBlock block_;
  fs::path control_;
  fs::path weights_;
  std::shared_ptr<engine::mlx::MlxServerManager> manager_;
};

TEST_F(MlxCalibrationRoutes, EveryRouteRefusesInOrderQueryKeyModel) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/mlx/calibrate"}, {"POST", "/api/mlx/calibrate/cancel"}, {"GET", "/api/mlx/calibration"}}) {
    expect_replies({
        {method, path, false, 400, "Failed to deserialize query string: missing field `model_id`"},
        {method, path + "?model_id=a&model_id=b", true, 400,
         "Failed to deserialize query string: duplicate field `model_id`"},
        {method, path + "?model_id=nope", false, 401, kAuthRefusal},
        {method, path + "?model_id=nope", true, 404, R"({"error":"'nope' is not a real MLX catalog entry"})"},
        {method, path + "?model_id=..%2F..%2Fstate", true, 404,
         R"({"error":"'../../state' is not a real MLX catalog entry"})"},
        {method, path + "?model_id=" + row().claude_alias, true, 404,
         R"({"error":"')" + row().claude_alias + R"(' is not a real MLX catalog entry"})"},
        {method, path + "?model_id=" + std::string(30'000, 'n'), true, 404,
         R"({"error":"')" + std::string(64, 'n') + "\u2026' (30000 characters) is not a real MLX catalog entry\"}"},
    });
  }
  EXPECT_FALSE(ctx().mlx_calibrator->is_calibrating(row().id));
  EXPECT_TRUE(lines().empty());
}

TEST_F(MlxCalibrationRoutes, AStoppedModelsRunFailsAndACancelledOneEndsIdle) {
  EXPECT_EQ(send("GET", "/api/mlx/calibration" + query(), auth()).body,
            R"({"advisory":null,"record":null,"stale_reason":null,)"
            R"("status":{"cancelling":false,"error":null,"progress":null,"step":"idle"}})");
  expect_replies({{"POST", "/api/mlx/calibrate/cancel" + query(), true, 409,
                   R"({"error":"no calibration run is currently in progress for this model"})"}});

  // The run waits for the calibration lock another run holds: a second start is refused, a cancel accepted.
  auto held = ctx().calibration_lock->try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(send("POST", "/api/mlx/calibrate" + query(), auth()).status, 202u);
  expect_replies({{"POST", "/api/mlx/calibrate" + query(), true, 409,
                   R"({"error":"a calibration run is already in progress for this model"})"},
                  {"POST", "/api/mlx/calibrate/cancel" + query(), true, 202, R"({"cancelling":true})"}});
  // Until its task first runs, a started model still reports its previous run's step.
  ASSERT_TRUE(testing::wait_until([&] { return report()["status"]["step"] == "running"; }));
  EXPECT_EQ(report()["status"],
            json::parse(R"({"cancelling":true,"error":null,"progress":null,"step":"running"})").value());
  held->unlock();
  ASSERT_TRUE(testing::wait_until([&] { return !ctx().mlx_calibrator->is_calibrating(row().id); }));
  const std::string reason = "the model server must be Running for '" + row().id +
                             "' before calibration can dispatch real requests — current state: Stopped (model_id: "
                             "None)";
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "Stop requested for " + row().display_name +
              "'s calibration — it will end after the probe currently in flight returns",
          "Starting real latency calibration for " + row().display_name +
              " — this dispatches several real, minutes-long requests directly at the model and will "
              "contend with any concurrent real inference traffic; best run when idle",
          "Calibration for " + row().display_name +
              " stopped before it had enough points to fit — left uncalibrated (last error seen: " + reason + ")"}));
  EXPECT_EQ(report()["status"]["step"], "idle");

  // Not cancelled: the run fails with the reason, and nothing is stored.
  calibrate();
  const auto failed = report();
  EXPECT_EQ(failed["status"]["step"], "failed");
  EXPECT_EQ(failed["status"]["error"], reason);
  EXPECT_TRUE(failed["record"].is_null());
  EXPECT_EQ(lines().back(), "Calibration for " + row().display_name + " failed: " + reason);
}

TEST_F(MlxCalibrationRoutes, ACompleteRunStoresItsRecordAndTheReportJudgesIt) {
  ASSERT_TRUE(load());
  calibrate();
  auto body = report();
  EXPECT_EQ(body["status"], json::parse(R"({"cancelling":false,"error":null,"progress":null,"step":"done"})").value())
      << json::dump(body) << "\n"
      << fmt::format("{}", fmt::join(lines(), "\n"));
  EXPECT_TRUE(body["advisory"].is_null());
  EXPECT_TRUE(body["stale_reason"].is_null());
  const json::Value record = body["record"];
  std::vector<std::string> members;
  for (const auto& [name, value] : record.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"architecture", "decode_samples", "decode_tok_s_mean",
                                               "kv_bytes_per_token", "measured_at_ms", "model_id", "prefill_fit",
                                               "prefill_samples", "provenance", "target_point_count"}));
  EXPECT_EQ(record["model_id"], row().id);
  EXPECT_EQ(record["kv_bytes_per_token"], 256);
  EXPECT_EQ(record["target_point_count"], 5);
  ASSERT_EQ(record["prefill_samples"].size(), 5u);
  // The first reply's cached-token count wins over the stderr line's; the others take the line's.
  const auto& first = record["prefill_samples"][0];
  EXPECT_EQ(first["cached_tokens"], 12);
  EXPECT_EQ(first["prompt_tokens"], 10000);
  EXPECT_EQ(first["elapsed_s"], 5.0);
  EXPECT_EQ(record["prefill_samples"][4]["cached_tokens"], 0);
  EXPECT_NEAR(record["prefill_fit"]["b"].get<double>(), 1.0, 1e-3);
  EXPECT_EQ(record["decode_samples"].size(), 5u);
  EXPECT_EQ(record["decode_tok_s_mean"], 80.0);
  EXPECT_EQ(record["provenance"]["engine_version"], "0.6.17");
  EXPECT_TRUE(record["provenance"]["chip"].is_null());
  EXPECT_EQ(ctx().state->get_mlx_calibration(row().id)->prefill_samples.size(), 5u);

  // The probes: the model's weights path, 500 tokens, not streamed, the launch's key, prompts of the ladder's sizes.
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 5u);
  const std::string key = manager_->find_instance(row().id)->api_key();
  const std::uint64_t ladder[] = {10000, 25000, 45000, 50000, 80000};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const json::Value& request = sent[i];
    EXPECT_EQ(request["auth"], "Bearer " + key);
    EXPECT_EQ(request["body"]["model"], "models/" + row().dir_name);
    EXPECT_EQ(request["body"]["max_tokens"], 500);
    EXPECT_EQ(request["body"]["stream"], false);
    const auto content = request["body"]["messages"][0]["content"].get<std::string>();
    EXPECT_TRUE(content.starts_with("Zorvane MLX calibration probe, nonce=")) << content.substr(0, 80);
    // At least 4 bytes per target token, less than one filler line more.
    EXPECT_GE(content.size(), 4 * ladder[i]);
    EXPECT_LT(content.size(), 4 * ladder[i] + 146);
  }
  EXPECT_TRUE(
      logged("calibration point ~10000 tokens: real prompt_tokens=10000 cached_tokens=12 prefill=5.0s "
             "(2000.0 tok/s), decode 40 tokens in 0.5s (80.0 tok/s)"));
  EXPECT_EQ(lines().back(),
            "Calibration for " + row().display_name + " complete — 5/5 real prefill sample(s) collected and persisted");

  // A changed tuning makes the record stale with the changed condition; the record is still shown.
  auto headers = auth();
  headers.emplace_back("content-type", "application/json");
  ASSERT_EQ(send("POST", "/api/mlx/tuning", headers, R"({"mlx_kv_group_size":32})").status, 200u);
  body = report();
  ASSERT_TRUE(body["stale_reason"].is_string());
  EXPECT_TRUE(body["stale_reason"].get<std::string>().starts_with("model tuning changed: measured on "))
      << body["stale_reason"];
  EXPECT_TRUE(body["advisory"].is_null());
  EXPECT_EQ(body["record"], record);
  ASSERT_EQ(send("POST", "/api/mlx/tuning/reset", auth()).status, 200u);
  EXPECT_TRUE(report()["stale_reason"].is_null());

  // A config that now gives another KV size makes it stale with the derivation text.
  write_file(weights_ / "config.json",
             R"({"hidden_size":64,"num_attention_heads":4,"num_key_value_heads":4,"num_hidden_layers":2})");
  EXPECT_EQ(report()["stale_reason"],
            "Zorvane's own derivation changed since this was measured — re-run Calibrate for accurate context sizing.");
  write_file(weights_ / "config.json", kConfig);

  // A later run that fails after two points keeps the wider stored record and ends idle.
  write_file(control_ / "fail-from", "8");
  calibrate();
  EXPECT_EQ(report()["status"]["step"], "idle");
  EXPECT_EQ(ctx().state->get_mlx_calibration(row().id)->prefill_samples.size(), 5u);
  EXPECT_TRUE(
      logged("calibration point ~45000 tokens failed: server returned 500 Internal Server Error: "
             "{\"error\": \"boom\"} — continuing with the remaining point(s)"));
  EXPECT_EQ(lines().back(), "Calibration for " + row().display_name +
                                " ended early with 2/5 point(s) — discarded rather than replace the existing 5-point "
                                "calibration with a narrower one, which is still in effect");
}

}  // namespace
}  // namespace zv::mlx_calibration
