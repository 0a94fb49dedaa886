// The MLX engine against a stand-in engine (placed where the model's Python environment expects its interpreter)
// for what the real one cannot do on cue: chosen stderr marker lines, a /health that starts failing, and processes
// on the port block at start-up (a foreign listener, an earlier run's launcher).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "admission/load_admission.hpp"
#include "composition/composition.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/dflash_files.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "engine/mlx/mlx_supervisor.hpp"
#include "engine/ports.hpp"
#include "engine/shared_start.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "residency/reload_cost.hpp"
#include "state/app_state.hpp"
#include "support/gateway_fixture.hpp"
#include "support/hub_repo.hpp"
#include "support/no_vision_engines.hpp"
#include "support/port_block.hpp"
#include "support/stand_in_uv.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace zv::engine::mlx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves /health (503 once the test names its PID in "sick") and the chat route; prints the lines of "markers"
// to stderr when it starts. Run either as the environment's interpreter (the launcher's path comes first) or as
// a launcher itself. As the interpreter of a drafter download it runs the download with the test hub client,
// against the hub named in "hub"; given a program with -c (set-up's check of the installation), it answers as an
// installation of mlx-vlm 0.6.17 that passes it.
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
CONTROL = "@CONTROL@"
args = sys.argv[1:]
if args and args[0].endswith("zorvane_mlx_download.py"):
    with open(os.path.join(CONTROL, "hub")) as hub:
        endpoint = hub.read().strip()
    os.execve("/usr/bin/python3", ["/usr/bin/python3"] + args,
              dict(os.environ, PYTHONPATH="@HUB_CLIENT@", HF_ENDPOINT=endpoint))
if args and args[0] == "-c":
    print("OK: mlx_vlm 0.6.17 imports, carries the caching fix, and can render a chat template")
    sys.exit(0)
port = int(args[args.index("--port") + 1])
with open(os.path.join(CONTROL, "pids"), "a") as out:
    out.write("%d\n" % os.getpid())
with open(os.path.join(CONTROL, "launch.json"), "w") as out:
    json.dump({"argv": sys.argv, "env": dict(os.environ)}, out)
try:
    with open(os.path.join(CONTROL, "markers")) as markers:
        sys.stderr.write(markers.read())
        sys.stderr.flush()
except OSError:
    pass
def sick():
    try:
        with open(os.path.join(CONTROL, "sick")) as marker:
            return marker.read().strip() == str(os.getpid())
    except OSError:
        return False
class Handler(BaseHTTPRequestHandler):
    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def refused(self):
        # With "require-key" the stand-in answers, as the launchers do, only to the launch's key but on /health.
        key = os.environ.get("ZORVANE_ENGINE_KEY", "")
        if self.path == "/health" or not os.path.exists(os.path.join(CONTROL, "require-key")):
            return False
        if self.headers.get("Authorization") == "Bearer " + key:
            return False
        self.answer(401, {"error": "key"})
        return True
    def do_GET(self):
        if self.refused():
            return
        if self.path == "/metrics" and os.path.exists(os.path.join(CONTROL, "metrics")):
            with open(os.path.join(CONTROL, "metrics")) as metrics:
                self.answer(200, json.load(metrics))
            return
        self.answer(503 if self.path == "/health" and sick() else 200, {"status": "ok"})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.refused():
            return
        self.answer(200, {"id": "c", "object": "chat.completion", "model": "m",
                          "choices": [{"index": 0, "finish_reason": "stop",
                                       "message": {"role": "assistant", "content": "Red"}}],
                          "usage": {"prompt_tokens": 5, "completion_tokens": 1, "total_tokens": 6}})
    def log_message(self, *a):
        pass
HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

const models::MlxModelSpec& row() { return *models::mlx_catalog::find_spec("gemma-4-26b-a4b-qat-4bit"); }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Admits every load; calls the hooks when a restart reserves its memory and when it gives it back.
class RecordingAdmission final : public admission::LoadAdmission {
 public:
  boost::asio::awaitable<std::variant<admission::AdmissionReservation, admission::AdmissionRefusal>> admit(
      context::AppCtx&, std::string, std::string, std::uint64_t bytes, context::EngineId) override {
    co_return admission::AdmissionReservation{bytes, async::ScopedRelease([] {})};
  }
  boost::asio::awaitable<admission::AdmissionReservation> reserve(std::uint64_t bytes) override {
    on_reserve(bytes);
    co_return admission::AdmissionReservation{bytes, async::ScopedRelease(on_release)};
  }
  std::function<void(std::uint64_t)> on_reserve;
  std::function<void()> on_release;
};

class MlxStandInTest : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    control_ = dir_.path / "control";
    fs::create_directories(control_);
    script_ = kStandIn;
    script_.replace(script_.find("@CONTROL@"), 9, control_.string());
    const auto hub_client = fs::path(ZV_FIXTURES_DIR).parent_path() / "mlx_provision/packages";
    script_.replace(script_.find("@HUB_CLIENT@"), 12, hub_client.string());
    stand_in_ = dir_.path / "stand_in.py";
    write_file(stand_in_, script_);
    fs::permissions(stand_in_, fs::perms::owner_all);
    install_stand_in(row());
  }

  // The stand-in as the model's interpreter, mlx-vlm 0.6.17 in its environment and weights in place; the base.
  fs::path install_stand_in(const models::MlxModelSpec& spec) {
    const auto base = dir_.path / "data" / "python-env";
    testing::place_stand_in_install(base, spec, script_);
    return base;
  }

  // Without `setup` the engine answers set-up questions from the disk.
  void start_gateway(std::shared_ptr<MlxSetup> setup = nullptr) {
    context::GatewayConfig config;
    config.clock = system_clock();
    config.services.machine = std::make_shared<testing::AppleSiliconMachine>();
    config.services.load_admission = admission_;
    MlxEngineOptions options;
    options.setup = std::move(setup);
    options.port_block_start = block_.first;
    options.supervisor_tick = 0s;  // the tests run supervisor ticks themselves
    manager_ = wire_mlx_engine(config, options);
    start(std::move(config));
  }

  testing::Headers auth() { return {{"x-api-key", key()}}; }
  json::Value status() { return json::parse(send("GET", "/api/mlx/server/status", auth()).body).value(); }

  bool load() {
    EXPECT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth()).status, 202u);
    json::Value now;
    testing::wait_until([&] {
      now = json::parse(send("GET", "/api/mlx/server/status/all", auth()).body).value();
      return !now.empty() && now[0]["state"] != "starting" && now[0]["state"] != "stopped";
    });
    return !now.empty() && now[0]["state"] == "running";
  }

  // Loads the model through the dashboard route; the status once the load has ended.
  json::Value load_and_wait(const models::MlxModelSpec& spec) {
    EXPECT_EQ(send("POST", "/api/mlx/server/start?model_id=" + spec.id, auth()).status, 202u);
    json::Value now;
    EXPECT_TRUE(testing::wait_until([&] {
      now = status();
      return now["state"] == "running" || now["state"] == "failed";
    }));
    return now;
  }

  void tick(SupervisorMemory& memory) {
    boost::asio::co_spawn(ctx().executor, supervisor_tick(ctx(), *manager_, memory), boost::asio::use_future).get();
  }

  std::vector<std::string> summaries(const std::string& category) {
    std::vector<std::string> out;
    for (const auto& e : log_lines_with(category)) out.push_back(e.summary);
    return out;
  }

  bool logged(const std::string& category, const std::string& summary) {
    const auto all = summaries(category);
    return std::ranges::find(all, summary) != all.end();
  }

  pid_t engine_pid() { return manager_->find_instance(row().id)->child_slot()->pid(); }

  testing::PortBlock block_;
  std::shared_ptr<admission::LoadAdmission> admission_;  // null: the gateway's own
  std::string script_;
  fs::path control_;
  fs::path stand_in_;
  std::shared_ptr<MlxServerManager> manager_;
};

TEST_F(MlxStandInTest, MarkerLinesGiveTheLoadReportItsSummaryAndPatchAlerts) {
  write_file(
      control_ / "markers",
      "2026 - zorvane_qwen35_apply - INFO - ZORVANE_PATCH_RESULT {\"mlx_vlm\":\"0.6.17\",\"matched\":true,"
      "\"attempted\":8,\"applied\":6,\"declined\":[\"qwen35_moe_router\"],\"dormant\":[],\"fusion\":false}\n"
      "2026 - zorvane_gemma4_apply - INFO - ZORVANE_GEMMA4_PATCH_RESULT {\"mlx_vlm\":\"0.6.17\",\"matched\":true,"
      "\"applied\":false,\"decline_reason\":\"no drafter\"}\n"
      "[gdn-prework] engaged <escaped & stored as text>\n");
  start_gateway();
  ASSERT_TRUE(load());
  const auto report = status()["voduredova"];
  EXPECT_EQ(report["path"], "plain");
  EXPECT_EQ(report["patches"]["qwen35"]["applied"], 6);
  EXPECT_EQ(report["patches"]["gemma4"]["decline_reason"], "no drafter");
  EXPECT_EQ(report["mlx_vlm_witness_engaged"], nullptr);  // read live for MTP loads only
  EXPECT_TRUE(logged("mlx_server", "Voduredova: " + row().display_name +
                                       " \u00b7 plain \u00b7 off (not_declared) \u00b7 qwen3.5 6/8 applied, gemma4 "
                                       "exact-verify not applied"))
      << joined(summaries("mlx_server"));
  auto modules = [&] {
    std::vector<std::string> out;
    for (const auto& alert : ctx().patch_alerts->list()) out.push_back(alert.module);
    return out;
  };
  EXPECT_EQ(modules(), (std::vector<std::string>{"qwen35_moe_router", "gemma4_exact_verify"}));

  // A later launch whose patches all apply clears the model's alerts.
  write_file(control_ / "markers",
             "ZORVANE_PATCH_RESULT {\"mlx_vlm\":\"0.6.17\",\"matched\":true,\"attempted\":8,\"applied\":8,"
             "\"declined\":[],\"fusion\":true}\n"
             "ZORVANE_GEMMA4_PATCH_RESULT {\"mlx_vlm\":\"0.6.17\",\"matched\":false,\"applied\":false}\n");
  EXPECT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + row().id, auth()).body, R"({"stopped":true})");
  ASSERT_TRUE(load());
  EXPECT_TRUE(modules().empty());
}

TEST_F(MlxStandInTest, ThreeFailedHealthChecksRestartTheEngine) {
  auto admission = std::make_shared<RecordingAdmission>();
  std::vector<std::string> reservations;  // what the restart reserved, and which engine ran at each step
  admission->on_reserve = [&](std::uint64_t bytes) {
    reservations.push_back(fmt::format("reserve {} with {}", bytes, engine_pid()));
  };
  admission->on_release = [&] { reservations.push_back(fmt::format("release with {}", engine_pid())); };
  admission_ = admission;
  start_gateway();
  ASSERT_TRUE(load());
  const pid_t first = engine_pid();
  EXPECT_GT(ctx().services.reload_costs->get(context::EngineId::Mlx, row().id).value_or(0), 0);
  SupervisorMemory memory;
  tick(memory);  // healthy
  EXPECT_TRUE(summaries("mlx_health_supervisor").empty());
  write_file(control_ / "sick", std::to_string(first));
  for (int i = 0; i < 3; ++i) tick(memory);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(
        logged("mlx_health_supervisor", fmt::format("MLX server for '{}' health check failed for mlx_vlm.server "
                                                    "({}/3 consecutive)",
                                                    row().id, n)));
  }
  EXPECT_TRUE(logged("mlx_health_supervisor",
                     fmt::format("MLX server for '{}' failed 3 consecutive /health checks (~45s unresponsive) \u2014 "
                                 "auto-restarting",
                                 row().display_name)));
  EXPECT_NE(engine_pid(), first);
  EXPECT_EQ(status()["state"], "running") << joined(summaries("mlx_server"));
  EXPECT_EQ(status()["load_generation"], 2);
  EXPECT_TRUE(memory.health_failures.empty());
  // The model's memory stays claimed from before the stop until the new engine runs.
  EXPECT_EQ(reservations, (std::vector<std::string>{fmt::format("reserve {} with {}", required_bytes(row()), first),
                                                    fmt::format("release with {}", engine_pid())}));
}

TEST_F(MlxStandInTest, ADisabledVadud1PickIsFreedAndTheDecisionCleared) {
  start_gateway();
  ASSERT_TRUE(load());
  const pid_t engine = engine_pid();
  state::Vadud1State pick;
  pick.active_claude_alias = row().claude_alias;
  pick.active_engine = state::Vadud1Engine::mlx;
  pick.owned_local_model_id = row().id;
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());
  ASSERT_TRUE(
      ctx()
          .state
          ->disable_model_with_llama_context_override(row().claude_alias, state::DisableReason::manual, std::nullopt)
          .ok());
  SupervisorMemory memory;
  tick(memory);
  EXPECT_EQ(status()["state"], "stopped");
  EXPECT_NE(::kill(engine, 0), 0);
  EXPECT_TRUE(logged("mlx_health_supervisor",
                     fmt::format("Freeing the MLX server process for '{}' ({}) \u2014 its alias is disabled, so the "
                                 "underlying process is freed within a bounded time rather than left resident, holding "
                                 "memory with nothing routing to it",
                                 row().id, row().claude_alias)));
  EXPECT_TRUE(logged("vadud1", fmt::format("Vadud1's active model '{}' was disabled \u2014 stopped and cleared "
                                           "automatically so it doesn't stay resident with nothing routing to it.",
                                           row().claude_alias)));
  const auto cleared = ctx().state->get_vadud1_state();
  EXPECT_FALSE(cleared.active_claude_alias);
  EXPECT_FALSE(cleared.owned_local_model_id);
  EXPECT_EQ(cleared.last_switch_error, "the active model was disabled");
}

TEST_F(MlxStandInTest, ALoadThatBringsAVisionModelUpChecksItsVisionOnce) {
  const auto& spec = *models::mlx_catalog::find_spec("qwen3-vl-2b-instruct-4bit");
  ASSERT_TRUE(spec.vision);
  install_stand_in(spec);
  write_file(control_ / "require-key", "");
  start_gateway();
  manager_->attach_vision(mlx_vision_engines(std::make_shared<testing::NoVisionEngines>(), manager_));
  ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + spec.id, auth()).status, 202u);
  // The stand-in answers every chat request "Red": a coherent answer about the test image.
  ASSERT_TRUE(testing::wait_until([&] { return ctx().state->vision_check_status(spec.claude_alias).has_value(); }));
  const auto verdict = *ctx().state->vision_check_status(spec.claude_alias);
  EXPECT_TRUE(verdict.ok);
  EXPECT_EQ(verdict.message,
            "checked automatically after load \u2014 the model gave a coherent answer about a real test image");
}

TEST_F(MlxStandInTest, AnExplicitLoadFetchesAMissingDrafterFirstAndRunsWithIt) {
  const auto& spec = *models::mlx_catalog::find_spec("qwen3.6-35b-a3b-mxfp4");  // declares an MTP drafter
  ASSERT_TRUE(spec.drafter && spec.drafter->kind == models::DrafterKind::mlx_mtp);
  const auto base = install_stand_in(spec);
  testing::StandInHub hub;
  (void)testing::publish_hub_repo(hub, spec.drafter->repo_id, {{"config.json", "{}"}, {"model.safetensors", "draft"}});
  write_file(control_ / "hub", hub.base_url());
  auto provisioner = std::make_shared<mlx_provision::MlxProvisioner>();
  provisioner->set_step(spec.id, mlx_provision::ProvisionStep::done);
  provisioner->set_installed_version(spec.id, "0.6.17");
  start_gateway(std::make_shared<ProvisionedMlxSetup>(provisioner, [] { return true; }));

  const auto now = load_and_wait(spec);
  ASSERT_EQ(now["state"], "running") << json::dump(now) << joined(summaries("mlx_provision"));
  std::ifstream drafted(*drafter_dir(base, spec) / "model.safetensors");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(drafted), {}), "draft");
  EXPECT_TRUE(
      logged("mlx_provision", fmt::format("{}'s drafter is ready ({}) \u2014 used the next time this model loads",
                                          spec.display_name, spec.drafter->repo_id)));
  EXPECT_EQ(now["drafter_engaged"], true);
  EXPECT_EQ(now["voduredova"]["path"], "mlx_vlm_mtp");
  EXPECT_EQ(provisioner->status(spec.id).step, mlx_provision::ProvisionStep::done);
}

// A model with a DFlash2 drafter whose weights and package are in place.
const models::MlxModelSpec& dflash_row() {
  for (const auto& spec : models::MLX_CATALOG) {
    if (spec.drafter && spec.drafter->kind == models::DrafterKind::dflash2 &&
        spec.drafter->storage.is_own_directory()) {
      return spec;
    }
  }
  throw std::runtime_error("no DFlash2 row");
}

TEST_F(MlxStandInTest, TheDflash2LaunchReportsItsKnobsAndConfirmsItsDrafterLater) {
  const auto& spec = dflash_row();
  const auto base = install_stand_in(spec);
  const auto venv = venv_path(base, spec);
  for (std::string package : {"dflash_mlx", "mlx_lm"}) {
    write_file(venv / "lib/python3.11/site-packages" / package / "__init__.py", "");
    write_file(venv / "lib/python3.11/site-packages" / (package + "-0.1.dist-info") / "RECORD", "");
  }
  const auto drafter = *drafter_dir(base, spec);
  write_file(drafter / "model.safetensors", "weights");
  write_file(drafter / "config.json", "{}");
  write_file(control_ / "markers",
             "ZORVANE_DFLASH_BLOCK_TOKENS_RESULT {\"applied\": true}\n"
             "ZORVANE_DFLASH_DRAFT_BF16_RESULT {\"applied\": false}\n"
             "ZORVANE_MLX_LM_MTP_SANITIZE_RESULT {\"applied\": true}\n");
  write_file(control_ / "metrics",
             R"({"server":{"draft_load_dtype":"float16","draft_quant":"w4"},"last_request":null})");
  write_file(control_ / "require-key", "");  // readiness, warm-up and metrics all carry the key
  start_gateway();
  const auto now = load_and_wait(spec);
  ASSERT_EQ(now["state"], "running") << json::dump(now) << joined(summaries("mlx_server"));
  EXPECT_EQ(now["drafter_engaged"], true);
  const auto report = now["voduredova"];
  EXPECT_EQ(report["path"], "dflash_serve");
  EXPECT_EQ(report["engine_pin"], "dflash-mlx@" + mlx_provision::dflash_mlx_short_commit());
  EXPECT_EQ(report["knobs_applied"], json::parse(R"(["dflash_block=4"])").value());
  EXPECT_EQ(report["knobs_withheld"], json::parse(R"(["dflash_draft=w4"])").value());
  EXPECT_EQ(report["patches"]["dflash"],
            json::parse(R"({"block_tokens":true,"draft_bf16":false,"mtp_sanitize":true})").value());
  EXPECT_EQ(report["dflash_metrics"]["draft_load_dtype"], "float16");
  EXPECT_EQ(report["dflash_draft_degraded_to_float16"], true);
  EXPECT_EQ(report["dflash_runtime_engaged"], false);
  EXPECT_TRUE(
      logged("mlx_server", fmt::format("A 4-bit draft was requested for '{}' but the bf16-activation guard did "
                                       "not apply, so the launcher withheld it and this load runs the full-size "
                                       "bf16 draft. Expect the slower speed of mlx_dflash_draft_bits 0 until the "
                                       "guard applies again.",
                                       spec.id)));
  EXPECT_TRUE(logged("mlx_server",
                     fmt::format("Drafter engaged on {} \u2014 speculative decoding active for this load.", spec.id)));
  // The DFlash launcher's command line and environment; the key travels in the environment only.
  std::ifstream in(control_ / "launch.json");
  const auto launch =
      json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())).value();
  const auto argv = launch["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 5u);  // the interpreter stand-in, then the arguments the launch gave it
  EXPECT_EQ(argv[1], (base / "zorvane_dflash_launcher.py").string());
  EXPECT_EQ(argv[2], "serve");
  EXPECT_EQ(argv[4], model_dir(base, spec).string());
  EXPECT_EQ(launch["env"]["DFLASH_VERIFY_VARIANT"], "combo_ktmpl");
  EXPECT_EQ(launch["env"]["ZORVANE_DFLASH_BLOCK_TOKENS"], "4");
  EXPECT_EQ(launch["env"]["ZORVANE_DFLASH_DRAFT_KEEP_BF16"], "1");
  EXPECT_TRUE(launch["env"]["ZORVANE_ENGINE_KEY"].get<std::string>().starts_with("zv-engine-"));
  EXPECT_FALSE(launch["env"].contains("APC_ENABLED"));

  // Once a request shows the drafter cycling, the supervisor confirms it.
  SupervisorMemory memory;
  tick(memory);
  EXPECT_EQ(status()["voduredova"]["dflash_runtime_engaged"], false);
  write_file(control_ / "metrics", R"({"last_request":{"cycles":3}})");
  tick(memory);
  EXPECT_EQ(status()["voduredova"]["dflash_runtime_engaged"], true);
}

// The package manager as a drafter's set-up runs it to install dflash-mlx: it notes that it began in "installing",
// waits for "release" (a minute at most), then installs dflash_mlx and mlx_lm into the environment it was given.
constexpr std::string_view kUvBeforeInstall = R"PY(CONTROL = "@CONTROL@"
open(os.path.join(CONTROL, "installing"), "w").close()
deadline = time.time() + 60
while not os.path.exists(os.path.join(CONTROL, "release")) and time.time() < deadline:
    time.sleep(0.05)
)PY";

// The shipped composition, whose MLX set-up finds the DFlash2 model installed when the gateway starts (its weights a
// sparse file of the catalog's size), and the Load of it that sets its drafter up first: the drafter's weights come
// from the loopback hub, which holds their transfer open midway, and dflash-mlx from the stand-in package manager.
class MlxDrafterLoadTest : public MlxStandInTest {
 protected:
  void SetUp() override {
    MlxStandInTest::SetUp();
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ::setenv("HOME", (dir_.path / "home").string().c_str(), 1);
    std::string uv = testing::stand_in_uv_script(kUvBeforeInstall);
    uv.replace(uv.find("@CONTROL@"), 9, control_.string());
    const auto uv_path = dir_.path / "home/.local/bin/uv";
    write_file(uv_path, uv);
    fs::permissions(uv_path, fs::perms::owner_all);
    write_file(control_ / "hub", hub_.base_url());
  }
  void TearDown() override {
    write_file(control_ / "release", "");
    hub_.release_stalls();
    MlxStandInTest::TearDown();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // The model installed, its drafter's weights in place or only published on the hub, dflash-mlx in its environment
  // or not.
  void lay_out(bool drafter_weights, bool dflash_mlx) {
    const auto base = install_stand_in(spec());
    fs::resize_file(model_dir(base, spec()) / "model.safetensors", spec().size_bytes);
    if (dflash_mlx) testing::place_dflash_drafter(base, spec());
    const auto drafter = *drafter_dir(base, spec());
    if (drafter_weights) {
      write_file(drafter / "config.json", "{}");
      write_file(drafter / "model.safetensors", "weights");
      return;
    }
    fs::remove_all(drafter);
    const std::string repo = spec().drafter->repo_id;
    (void)testing::publish_hub_repo(hub_, repo,
                                    {{"config.json", "{}"}, {"model.safetensors", std::string(200'000, 'd')}});
    hub_.push_fault("/" + repo + "/resolve/main/model.safetensors",
                    {.kind = testing::HubFault::Kind::stall_after, .bytes = 1000});
  }

  void start_composed() {
    context::GatewayConfig config;
    config.clock = system_clock();
    config.services.machine = std::make_shared<testing::AppleSiliconMachine>();
    composition::CompositionOptions options;
    options.mlx.port_block_start = block_.first;
    options.mlx.supervisor_tick = 0s;
    options.llama.port_block_start = llama_block_.first;
    options.llama.binary_search_dirs = {dir_.path / "bin"};
    options.llama.supervisor_tick = 0s;
    composition::compose_gateway(config, std::move(options));
    manager_ = std::dynamic_pointer_cast<MlxEngineRuntime>(config.services.engines->mlx.runtime)->manager();
    start(std::move(config));
    ASSERT_TRUE(testing::wait_until([&] { return provision_step() == "done"; })) << joined(summaries("mlx_provision"));
  }

  static const models::MlxModelSpec& spec() { return dflash_row(); }
  std::string query() { return "?model_id=" + spec().id; }
  std::string provision_step() {
    return json::parse(send("GET", "/api/mlx/provision/status" + query(), auth()).body).value()["step"];
  }

  testing::StandInHub hub_;
  testing::PortBlock llama_block_;
  std::optional<std::string> saved_home_;
};

// While a Load sets the model's drafter up, a Delete is told that set-up is in progress, and a Stop calls the Load
// off: it ends the drafter's download (its child is gone once the Stop has answered) and says so; the install of
// dflash-mlx, which killing midway could leave broken, runs to its end, and the Stop's answer and the Live Log say
// that. Either way the model is not started, and the set-up status is back as it was.
TEST_F(MlxDrafterLoadTest, AStopEndsTheDrafterDownloadOfTheLoadItCallsOffButNotItsInstall) {
  const std::string name = spec().display_name;
  const std::string cannot_end = fmt::format(
      "Stopping {} can't end the dflash-mlx install its Load was waiting for \u2014 interrupting it could leave the "
      "model's environment broken, so it runs to its end; the model isn't started after it",
      name);
  struct Case {
    std::string phase;
    bool downloads;         // the drafter's weights are missing (else dflash-mlx is)
    std::string answer;     // the Stop's
    std::string stop_line;  // category mlx_provision
  };
  const std::vector<Case> cases = {
      {"downloading the drafter", true, R"({"stopped":true})",
       fmt::format("Stopping {} also ends the drafter download its Load was waiting for", name)},
      {"installing dflash-mlx", false, json::dump(json::Value{{"note", cannot_end}, {"stopped", true}}), cannot_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    lay_out(!c.downloads, c.downloads);
    start_composed();
    ASSERT_EQ(send("POST", "/api/mlx/server/start" + query(), auth()).status, 202u);
    pid_t download = 0;
    if (c.downloads) {
      ASSERT_TRUE(hub_.wait_for_stalls(1, 30'000)) << joined(summaries("mlx_provision"));
      download = mlx_provision::tracked_download_pid(spec().id);
      ASSERT_NE(download, 0);
    } else {
      ASSERT_TRUE(testing::wait_until([&] { return fs::exists(control_ / "installing"); }))
          << joined(summaries("mlx_provision"));
    }

    const auto refused = send("DELETE", "/api/mlx/provision" + query(), auth());
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(json::parse(refused.body).value()["error"],
              "Setup is in progress \u2014 wait for it to finish (or fail) before deleting.");

    EXPECT_EQ(send("POST", "/api/mlx/server/stop" + query(), auth()).body, c.answer);
    EXPECT_TRUE(logged("mlx_provision", c.stop_line)) << joined(summaries("mlx_provision"));
    if (c.downloads) {
      EXPECT_EQ(mlx_provision::tracked_download_pid(spec().id), 0);
      EXPECT_NE(::kill(download, 0), 0) << "the drafter download's child outlived the Stop";
    } else {
      write_file(control_ / "release", "");
    }
    EXPECT_TRUE(testing::wait_until([&] { return logged("mlx_server", load_called_off_text(spec().id)); }))
        << joined(summaries("mlx_server"));
    EXPECT_EQ(provision_step(), "done");
    EXPECT_EQ(status()["state"], "stopped");
    EXPECT_FALSE(fs::exists(control_ / "pids")) << "the called-off Load started the model";
    EXPECT_EQ(
        logged("mlx_provision", fmt::format("{}'s drafter is ready ({}) \u2014 used the next time this model loads",
                                            name, spec().drafter->repo_id)),
        !c.downloads);
    EXPECT_FALSE(std::ranges::any_of(summaries("mlx_provision"), [](const auto& line) {
      return line.starts_with("Couldn't download");
    })) << "a Load that was called off warned that it loads without its drafter";
    runtime_.reset();
    fs::remove_all(dir_.path / "data");
    fs::remove(control_ / "installing");
    fs::remove(control_ / "release");
  }
}

TEST_F(MlxStandInTest, StartUpScanStopsAnEarlierLaunchAndReportsAForeignListener) {
  const std::uint16_t foreign_port = block_.first + 3;
  const std::uint16_t own_port = block_.first + 4;
  auto foreign = testing::listen_on(foreign_port);
  // An earlier run's launcher: the launcher's name on its command line and an engine key in its environment.
  const auto launcher = dir_.path / "old" / "zorvane_mlx_launcher.py";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(stand_in_, launcher);
  std::vector<std::string> argv_text = {"/usr/bin/python3",         launcher.string(), "--model",
                                        "models/" + row().dir_name, "--port",          std::to_string(own_port)};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"ZORVANE_ENGINE_KEY=zv-engine-0123", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t old = 0;
  ASSERT_EQ(::posix_spawn(&old, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  ASSERT_TRUE(testing::wait_until([&] { return testing::accepts_connections(own_port); }));

  // The gateway's start-up scan runs on its own.
  start_gateway();
  const auto terminated = fmt::format(
      "Found and terminated an orphaned MLX model process (was serving '{}') on port {} "
      "left running from a previous gateway restart or crash \u2014 starting clean.",
      row().id, own_port);
  EXPECT_TRUE(testing::wait_until([&] { return logged("mlx_server", terminated); })) << joined(summaries("mlx_server"));
  int wstatus = 0;
  EXPECT_EQ(::waitpid(old, &wstatus, 0), old);
  EXPECT_TRUE(WIFSIGNALED(wstatus));
  ASSERT_TRUE(testing::wait_until([&] { return !ctx().orphan_alerts->list().empty(); }));
  const auto alerts = ctx().orphan_alerts->list();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].engine, "MLX (mlx_vlm.server)");
  EXPECT_EQ(alerts[0].port, foreign_port);
  EXPECT_TRUE(
      alerts[0].message.starts_with(fmt::format("Port {} is in Zorvane's MLX model port range but is held by a "
                                                "process Zorvane did not start (running `",
                                                foreign_port)))
      << alerts[0].message;
  EXPECT_TRUE(port_already_in_use(foreign_port));  // left alone
}

// A listener whose process the machine does not show (another user's, here a socket no process holds) is reported at
// start-up as one Zorvane cannot identify, and left alone. The scan runs on any machine, MLX-capable or not.
TEST_F(MlxStandInTest, StartUpScanReportsAListenerWhoseProcessCannotBeFound) {
  const std::uint16_t port = block_.first + 2;
  testing::UnownedListener unowned(port);
  start_gateway();
  ASSERT_TRUE(testing::wait_until([&] { return !ctx().orphan_alerts->list().empty(); }));
  const auto text = fmt::format(
      "Port {} is in Zorvane's MLX model port range and something is listening on it, but its OS process id could "
      "not be determined, so Zorvane could not identify it or act on it. It may be an orphaned Zorvane model process "
      "still holding memory, or it may be unrelated software \u2014 Zorvane cannot tell, and has left it alone. "
      "Zorvane will use a different port. Check `sudo ss -ltnp` if you want to know what it is.",
      port);
  EXPECT_EQ(ctx().orphan_alerts->list().at(0).message, text);
  EXPECT_TRUE(logged("mlx_server", text)) << joined(summaries("mlx_server"));
  EXPECT_TRUE(port_already_in_use(port));
}

}  // namespace
}  // namespace zv::engine::mlx
