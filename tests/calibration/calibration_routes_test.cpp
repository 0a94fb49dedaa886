// The calibration, tuning and capability routes over real HTTP on an in-process gateway: their exact bodies,
// refusals in their order, Live Log lines, and what a run started for a stopped model stores.
#include "llama_calibration/calibration_routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "async/async_mutex.hpp"
#include "calibration/calibrator.hpp"
#include "dashboard/dashboard_routes.hpp"
#include "engine/llama/llama_engine.hpp"
#include "platform/machine_probe.hpp"
#include "settings/llama_tuning.hpp"
#include "support/catalog_picks.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"
#include "util/uint128.hpp"

namespace zv::calibration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the routes on a made-up machine with no engine to find, so a calibration here can end only
// in a failure or a cancel. CalibrationRoutes must finish its config before start() takes it; its
// tests then compare response texts with the stored state and log reached through the same
// gateway. The cancel test controls timing by holding the calibration lock that the run needs.
// ComposedWideCalibrationTimes works the other way round: it writes a state file first and starts
// the gateway on it, then checks what was loaded, shown and saved.
constexpr std::uint64_t GiB = 1ull << 30;

class CalibrationRoutes : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    // The machine: 64 GiB of memory, 40 GiB of it free.
    fs::create_directories(dir_.path / "proc");
    // 67108864 kB is 64 × 1024 × 1024 kB, or 64 GiB, and 41943040 kB is 40 GiB; the capability
    // test expects the same amounts in bytes. The stream is a temporary, so the file is flushed
    // and closed before the next statement.
    std::ofstream(dir_.path / "proc" / "meminfo") << "MemTotal:       67108864 kB\nMemAvailable:   41943040 kB\n";
    services_.machine = std::make_shared<platform::LinuxMachine>(platform::LinuxMachineOptions{dir_.path / "proc"});
    context::GatewayConfig config;
    config.services.machine = services_.machine;
    engine::llama::LlamaEngineOptions options;
    options.binary_search_dirs = {dir_.path / "bin"};  // no engine there
    options.supervisor_tick = 0s;
    // This has to come before the calibration routes are registered, because they are built from
    // the manager it returns.
    auto manager = engine::llama::wire_llama_engine(config, options);
    config.route_registrars.push_back(llama_calibration::calibration_routes(manager));
    config.route_registrars.push_back(dashboard::dashboard_routes());  // its stand-ins fill only the gaps
    // The config is moved away here, so later changes to it would not reach the gateway.
    start(std::move(config));
  }

  static const models::LlamaModelSpec& spec() { return testing::gguf(); }
  testing::Headers auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }
  std::string model_query() { return "?model_id=" + spec().id; }
  // log_lines_with() gives the newest entry first. Inserting each one at the front turns the list
  // round, so expected lines can be written in the order the events happened.
  std::vector<std::string> state_lines() {
    std::vector<std::string> out;
    for (const auto& e : log_lines_with("state")) out.insert(out.begin(), e.summary);
    return out;
  }

  // Waits (bounded) until the model's run has released its claim.
  void wait_for_run_end() {
    // A failed ASSERT_ returns from this helper only; the calling test records the failure and
    // carries on with its next statement.
    ASSERT_TRUE(testing::wait_until([&] { return !ctx().llama_calibrator->is_calibrating(spec().id); }, 60s))
        << "the run never ended";
  }
};

const std::string kAuthRefusal =
    R"({"error":{"message":"Zorvane: Missing or invalid Gateway API key — check Settings → Connection → Gateway against the key shown in Zorvane's Gateway panel. If this used to work, the key may have changed (a reinstall or a rotation) — copy the current one from there again.","type":"authentication_error"},"type":"error"})";

// Each request is wrong in one way more than the check it aims at, so the status shows which check
// ran first.
TEST_F(CalibrationRoutes, EveryModelRouteRefusesInOrderQueryKeyModel) {
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/llama/calibrate"},        {"GET", "/api/llama/calibration"},
      {"POST", "/api/llama/calibrate/cancel"}, {"GET", "/api/llama/tuning/model"},
      {"DELETE", "/api/llama/tuning/model"},
  };
  for (const auto& [method, path] : routes) {
    // No key is sent either, yet the answer is 400 and not 401: the query is parsed before the key
    // is looked at.
    const auto bad_query = send(method, std::string(path) + "?context_override=4");
    EXPECT_EQ(bad_query.status, 400u) << path;
    EXPECT_EQ(bad_query.body, "Failed to deserialize query string: missing field `model_id`") << path;
    // A repeated model_id is refused; neither value is picked over the other.
    const auto repeated = send(method, std::string(path) + "?model_id=a&model_id=b");
    EXPECT_EQ(repeated.status, 400u) << path;
    EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `model_id`") << path;
    // The model is unknown too, but without a key the caller gets 401 and learns nothing about the
    // catalog.
    const auto no_key = send(method, std::string(path) + "?model_id=nope");
    EXPECT_EQ(no_key.status, 401u) << path;
    EXPECT_EQ(no_key.body, kAuthRefusal) << path;
    // With query and key in order, the lookup is reached. It goes by catalog id, so even the
    // model's own alias gives 404.
    const auto alias = send(method, std::string(path) + "?model_id=" + spec().claude_alias, auth());
    EXPECT_EQ(alias.status, 404u) << path;
    EXPECT_EQ(alias.body, R"({"error":"')" + spec().claude_alias + R"(' is not a real RIZE Viraro catalog entry"})");
  }
}

// Starts two runs on the same stopped model. Both meet the same error, but the first is cancelled
// and leaves no failure behind, while the second stores one.
TEST_F(CalibrationRoutes, AStoppedModelsRunFailsWithTheStoredReason) {
  const auto idle = send("GET", "/api/llama/calibration" + model_query(), auth());
  EXPECT_EQ(idle.status, 200u);
  EXPECT_EQ(idle.body, R"({"advisory":null,"last_failure":null,"record":null,"stale_reason":null,)"
                       R"("status":{"cancelling":false,"error":null,"progress":null,"step":"idle"}})");
  // Cancelling with no run in progress answers with an error; it is not quietly accepted.
  EXPECT_EQ(send("POST", "/api/llama/calibrate/cancel" + model_query(), auth()).body,
            R"({"error":"no calibration run is currently in progress for this model"})");

  // The run waits for the calibration lock that another run holds: a second start is refused, a cancel accepted.
  auto held = ctx().calibration_lock->try_lock();
  // The lock must be taken before the first start. Otherwise the run could fail and end before the
  // second start and the cancel are sent, and their expected answers would depend on timing.
  ASSERT_TRUE(held);
  auto started = send("POST", "/api/llama/calibrate" + model_query(), auth());
  EXPECT_EQ(started.status, 202u);
  EXPECT_EQ(started.body, R"({"started":true})");
  // The model counts as calibrating from the accepted start onwards, so a second start is refused
  // even while the first run is still waiting for the lock.
  auto again = send("POST", "/api/llama/calibrate" + model_query(), auth());
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"a calibration run is already in progress for this model"})");
  auto cancelling = send("POST", "/api/llama/calibrate/cancel" + model_query(), auth());
  EXPECT_EQ(cancelling.status, 202u);
  EXPECT_EQ(cancelling.body, R"({"cancelling":true})");
  // Until its task first runs, a started model still reports its previous run's step.
  ASSERT_TRUE(
      testing::wait_until([&] { return ctx().llama_calibrator->status(spec().id).step == CalibrationStep::running; }));
  // A cancel is a request that the run acts on later: until the lock is free, the step stays
  // "running" with cancelling set to true.
  EXPECT_EQ(send("GET", "/api/llama/calibration" + model_query(), auth()).body,
            R"({"advisory":null,"last_failure":null,"record":null,"stale_reason":null,)"
            R"("status":{"cancelling":true,"error":null,"progress":null,"step":"running"}})");
  // Must come before the wait below. While the test holds the lock the run cannot finish, and the
  // wait would use up its 60 seconds and fail.
  held->unlock();
  wait_for_run_end();
  // Stopped by the user before it could measure: nothing stored, back to idle.
  const std::string reason = "the llama.cpp server must be Running for '" + spec().id +
                             "' before calibration can dispatch real requests — current state: Stopped";
  auto lines = log_lines_with("llama_calibration");
  // Stops the test here if lines are missing, since lines[1] would then be read out of range.
  // Index 0 is the newest entry, so the stop comes before the start.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].summary,
            "Calibration for " + spec().display_name +
                " stopped before it had enough points to fit — left uncalibrated (last error seen: " + reason + ")");
  EXPECT_EQ(lines[1].summary, "Starting real latency calibration for " + spec().display_name +
                                  " — this dispatches several real requests directly at the model and will contend "
                                  "with any concurrent real inference traffic; best run when idle");
  // The cancel outranks the error. The run did hit the stopped server, as its log line shows, but
  // its step returns to idle and no failure is stored.
  EXPECT_EQ(ctx().llama_calibrator->status(spec().id).step, CalibrationStep::idle);
  EXPECT_FALSE(ctx().state->get_llama_calibration_failure(spec().id));

  // Not cancelled: the failure is stored and shown.
  EXPECT_EQ(send("POST", "/api/llama/calibrate" + model_query(), auth()).status, 202u);
  wait_for_run_end();
  // Read after the run has released its claim, so the step is the final one. The same reason shows
  // up twice, in the live status and in the stored failure.
  auto failed = json::parse(send("GET", "/api/llama/calibration" + model_query(), auth()).body).value();
  EXPECT_EQ(failed["status"]["step"], "failed");
  EXPECT_EQ(failed["status"]["error"], reason);
  EXPECT_EQ(failed["last_failure"]["reason"], reason);
  EXPECT_EQ(failed["last_failure"]["model_id"], spec().id);
  EXPECT_TRUE(failed["last_failure"]["unaffordable_target_tokens"].is_null());
  EXPECT_TRUE(failed["record"].is_null());
}

TEST_F(CalibrationRoutes, GlobalTuningReadChangedAndReset) {
  EXPECT_EQ(send("GET", "/api/llama/tuning").status, 401u);
  const auto read = send("GET", "/api/llama/tuning", auth());
  EXPECT_EQ(read.status, 200u);
  // This view keeps the declared order, so llama_flash_attn leads; in byte order
  // llama_cache_type_k would come before it.
  EXPECT_TRUE(read.body.starts_with(R"({"llama_flash_attn":"on","llama_cache_type_k":"f16",)")) << read.body;

  // The body is a patch: fields it does not name keep their values, here the defaults.
  const auto changed = send("POST", "/api/llama/tuning", auth(), R"({"llama_threads":4})");
  EXPECT_EQ(changed.status, 200u);
  settings::LlamaTuning expected;
  expected.llama_threads = 4;
  json::Value body = json::to_value(expected);
  // The note goes into the same json::Value as the fields, so dump() sorts it among them and the
  // whole body can be compared as one text.
  body["note"] =
      "These are spawn-time flags — a server that is already running keeps the flags it started with "
      "until it is stopped and loaded again.";
  EXPECT_EQ(changed.body, json::dump(body));  // byte order, "note" among the fields
  // A read carries no note and is in declared order, hence to_string() here and dump() above.
  EXPECT_EQ(send("GET", "/api/llama/tuning", auth()).body, json::to_string(expected));

  // Both values are out of range, and both are reported: checking does not stop at the first bad
  // field.
  const auto refused =
      send("POST", "/api/llama/tuning", auth(), R"({"llama_flash_attn":"maybe","llama_ubatch_size":9000})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body).value()["errors"].size(), 2u) << refused.body;
  // An unknown field is refused here, unlike in the state-file reader, which skips unknown
  // members.
  EXPECT_EQ(send("POST", "/api/llama/tuning", auth(), R"({"llama_nonsense":1})").status, 400u);

  // Set before the global reset so that there is an override for the reset to leave alone. ASSERT_
  // is used because the check after the reset means nothing without it.
  ASSERT_EQ(send("POST", "/api/llama/tuning/model" + model_query(), auth(), R"({"llama_threads":8})").status, 200u);
  const auto reset = send("POST", "/api/llama/tuning/reset", auth());
  EXPECT_EQ(reset.body, json::dump(json::to_value(settings::LlamaTuning{})));
  // Reset leaves the per-model override in place.
  EXPECT_EQ(json::parse(send("GET", "/api/llama/tuning/model" + model_query(), auth()).body).value()["override"],
            json::parse(R"({"llama_threads":8})").value());
  // The whole list is compared, so this also shows that the two refused changes wrote no line.
  EXPECT_EQ(state_lines(),
            (std::vector<std::string>{"RIZE Viraro tuning updated — takes effect the next time the model is loaded",
                                      "Per-model RIZE Viraro tuning updated for '" + spec().id +
                                          "' — takes effect the next time this model is loaded",
                                      "RIZE Viraro tuning reset to defaults"}));
}

TEST_F(CalibrationRoutes, PerModelTuningViewOverrideAndClear) {
  // The extra context_override does not matter to these routes: reading, changing and deleting all
  // work with it in the query.
  const std::string target = "/api/llama/tuning/model" + model_query() + "&context_override=99";
  auto view = json::parse(send("GET", target, auth()).body).value();
  EXPECT_TRUE(view["override"].is_null());
  // The expected value comes from the settings function itself, so this checks that the route uses
  // it, not what the merged values should be.
  EXPECT_EQ(view["effective"], json::to_value(settings::effective_llama_tuning_for_model(*ctx().state, spec())));
  EXPECT_EQ(view["enum_values"]["llama_flash_attn"], json::parse(R"(["on","off","auto"])").value());
  EXPECT_EQ(view["enum_values"]["llama_cache_type_v"],
            json::parse(R"(["f32","f16","bf16","q8_0","q4_0","q4_1","iq4_nl","q5_0","q5_1"])").value());
  // Ten values while no combined type is stored. Storing one below adds it to the list and makes
  // eleven.
  EXPECT_EQ(view["enum_values"]["llama_spec_type"].size(), 10u);
  EXPECT_EQ(view["numeric_bounds"]["llama_threads"], json::parse(R"({"max":1024,"min":1})").value());
  EXPECT_EQ(view["numeric_bounds"]["llama_cache_ram_mib"]["max"], settings::llama_cache_ram_mib_max());
  EXPECT_EQ(view["mitigations"]["27148"]["engaged"], true);
  EXPECT_EQ(view["mitigations"]["27148"]["note"],
            "This engine build carries upstream llama.cpp defect #27148 (a cross-conversation KV cache leak). Zorvane "
            "force-disables the host-RAM prompt cache and idle-slot caching at spawn time regardless of the "
            "llama_cache_ram_mib/llama_cache_idle_slots values shown above in `effective` — those are the configured "
            "values that would apply on an unaffected build, not what this model actually spawns with.");

  // An empty override is stored as such; a combined speculative type goes first in its list.
  EXPECT_EQ(send("POST", target, auth(), "{}").status, 200u);
  // An empty override reads back as {} and not null, so "set but empty" stays distinct from "no
  // override" as seen at the start.
  EXPECT_EQ(json::dump(json::parse(send("GET", target, auth()).body).value()["override"]), "{}");
  const auto combined = send("POST", target, auth(), R"({"llama_spec_type":"ngram-map-k4v,draft-mtp"})");
  ASSERT_EQ(combined.status, 200u) << combined.body;
  view = json::parse(send("GET", target, auth()).body).value();
  EXPECT_EQ(view["enum_values"]["llama_spec_type"].size(), 11u);
  EXPECT_EQ(view["enum_values"]["llama_spec_type"][0], "ngram-map-k4v,draft-mtp");

  // This removes the override stored by the last change. The answer has no note, unlike that of a
  // global change.
  auto removed = json::parse(send("DELETE", target, auth()).body).value();
  EXPECT_EQ(removed["removed"], true);
  EXPECT_FALSE(removed.contains("note"));
  // Deleting again is not an error; the answer just says that nothing was removed.
  EXPECT_EQ(json::parse(send("DELETE", target, auth()).body).value()["removed"], false);
  const auto lines = state_lines();
  // Guards the index size() - 2 below, which is unsigned and would wrap round on a shorter list.
  // The last two lines are equal because both deletes are logged, even the one that removed
  // nothing.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Per-model RIZE Viraro tuning override cleared for '" + spec().id + "'");
  EXPECT_EQ(lines[lines.size() - 2], lines.back());
}

TEST_F(CalibrationRoutes, CapabilityVerdictsWithoutTheKey) {
  // A model with a drafter needs memory for both, so the drafter's size is added when there is
  // one. The MLX figure below is built the same way.
  const std::uint64_t required = spec().required_ram_bytes + (spec().drafter ? spec().drafter->size_bytes : 0);
  const auto llama = send("GET", "/api/llama/capability" + model_query());
  EXPECT_EQ(llama.status, 200u);
  // meets_requirements stays true although no engine can be found: the two are reported
  // separately. Doubled braces in the format text stand for single ones in the body.
  EXPECT_EQ(llama.body, fmt::format(R"({{"total_ram_bytes":{},"available_ram_bytes":{},"required_ram_bytes":{},)"
                                    R"("meets_requirements":true,"hard_blocked":false,"warning":null,)"
                                    R"("engine_resolvable":false,"metal_recommended_max_working_set_size":null}})",
                                    64 * GiB, 40 * GiB, required));
  // Zero is just below the accepted range, which ends at the model's own context length. The x in
  // the raw string's delimiter is needed because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain R"( literal.
  EXPECT_EQ(
      send("GET", "/api/llama/capability" + model_query() + "&context_override=0").body,
      fmt::format(R"x({{"error":"context_override must be between 1 and this model's catalog context length ({})"}})x",
                  spec().context_length));
  EXPECT_EQ(send("GET", "/api/llama/capability").status, 400u);

  const auto& mlx = testing::mlx();
  const std::uint64_t mlx_required = mlx.required_ram_bytes + (mlx.drafter ? mlx.drafter->size_bytes : 0);
  const auto verdict = send("GET", "/api/mlx/capability?model_id=" + mlx.id);
  EXPECT_EQ(verdict.status, 200u);
  // The memory figures are still filled in, but the verdict is a hard block and the warning names
  // the chip, not the memory.
  EXPECT_EQ(
      verdict.body,
      fmt::format(R"({{"apple_silicon":false,"total_ram_bytes":{},"available_ram_bytes":{},"required_ram_bytes":{},)"
                  R"("meets_requirements":false,"hard_blocked":true,"warning":"This machine isn't Apple Silicon — )"
                  R"x(MLX (the engine these models run on) is Mac-only and won't work here.",)x"
                  R"("metal_recommended_max_working_set_size":null}})",
                  64 * GiB, 40 * GiB, mlx_required));
  EXPECT_EQ(send("GET", "/api/mlx/capability?model_id=nope").body,
            R"({"error":"'nope' is not a real MLX catalog entry"})");
  const auto twice = send("GET", "/api/mlx/capability?model_id=a&model_id=b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `model_id`");
}

// A stored calibration time is any unsigned 128-bit number. The shipped gateway starts on a state file whose
// records hold times past 64 bits with its key and settings, shows the records, and writes them back as they were.
class ComposedWideCalibrationTimes : public testing::ComposedGatewayFixture {};

TEST_F(ComposedWideCalibrationTimes, AStateFileWithTimesPast64BitsKeepsItsKeySettingsAndRecords) {
  const std::string past_64_bits = "18446744073709551616";               // 2^64
  const std::string widest = "340282366920938463463374607431768211455";  // 2^128 - 1
  const std::string llama_id = testing::gguf().id;
  const std::string mlx_id = testing::mlx().id;
  // The file has to be in place before the gateway starts, and an ofstream does not create missing
  // directories, so the parent is made first.
  const auto state_path = dir_.path / "data" / "zorvane-state.json";
  fs::create_directories(state_path.parent_path());
  // The arguments are numbered: {0} is the llama id, {1} the MLX id, {2} the time 2^64 and {3} the
  // widest time. {3} is used twice, in the llama failure and in the MLX record, which is why two
  // are counted at the end. The temporary stream closes with this statement, so the gateway finds
  // a complete file.
  std::ofstream(state_path) << fmt::format(
      R"({{"gateway_key": "zorvane-kept-key",)"
      R"( "guard_settings": {{"autoload_wait_secs": 600}},)"
      R"( "guard_defaults_version": 1, "llama_tuning_defaults_version": 1,)"
      R"( "llama_calibration": {{"{0}": {{"model_id": "{0}", "measured_at_ms": {2},)"
      R"( "real_n_ctx_per_slot_at_measurement": 4096, "prefill_samples": [], "target_point_count": 3,)"
      R"( "prefill_fit": {{"a": 0.5, "b": 1.0}}, "decode_samples": [], "decode_tok_s_mean": 12.5}}}},)"
      R"( "llama_calibration_failures": {{"{0}": {{"model_id": "{0}", "measured_at_ms": {3}, "reason": "oom"}}}},)"
      R"( "mlx_calibration": {{"{1}": {{"model_id": "{1}", "measured_at_ms": {3}, "kv_bytes_per_token": 64,)"
      R"( "prefill_samples": [], "prefill_fit": {{"a": 1.0, "b": 2.0}}, "decode_samples": [], "decode_tok_s_mean": 1.0}}}}}})",
      llama_id, mlx_id, past_64_bits, widest);
  start_composed();

  EXPECT_EQ(key(), "zorvane-kept-key");
  EXPECT_EQ(ctx().state->get_guard_settings().autoload_wait_secs, 600u);
  // Looks for a part of the name, so a file is caught whatever stands before or after ".corrupt-".
  for (const auto& entry : fs::directory_iterator(state_path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
  const auto llama = ctx().state->get_llama_calibration(llama_id);
  ASSERT_TRUE(llama.has_value());
  EXPECT_TRUE(llama->measured_at_ms == util::parse_decimal_u128(past_64_bits));
  const auto failure = ctx().state->get_llama_calibration_failure(llama_id);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->measured_at_ms == util::kU128Max);
  const auto mlx = ctx().state->get_mlx_calibration(mlx_id);
  ASSERT_TRUE(mlx.has_value());
  EXPECT_TRUE(mlx->measured_at_ms == util::kU128Max);

  // The calibration view shows both (a browser reads any number past 2^53 as the nearest double anyway).
  const auto shown = send("GET", "/api/llama/calibration?model_id=" + llama_id, {{"x-api-key", key()}});
  ASSERT_EQ(shown.status, 200u) << shown.body;
  const auto body = json::parse(shown.body).value();
  // 2^64 is a power of two and so exact as a double, which makes plain equality right here.
  EXPECT_EQ(body["record"]["measured_at_ms"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(body["last_failure"]["reason"], "oom");

  // The next save writes the records back with the very same times.
  settings::GuardSettingsPatch patch;
  // Differs from the 600 in the starting file. Finding 700 afterwards proves that the file was
  // rewritten, without which the time checks below could pass on the text this test wrote itself.
  patch.autoload_wait_secs = 700;
  ASSERT_TRUE(ctx().state->set_guard_settings(patch).save.ok());
  std::ifstream in(state_path);
  const std::string saved(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(saved.find(R"("autoload_wait_secs": 700)"), std::string::npos) << saved;
  // The comma ends the match right after the last digit, so a longer number or one with a fraction
  // would not count.
  EXPECT_NE(saved.find(R"("measured_at_ms": )" + past_64_bits + ","), std::string::npos) << saved;
  std::size_t widest_times = 0;
  // Each search starts one character past the previous match, so the loop moves on and counts
  // every occurrence once.
  for (auto at = saved.find(R"("measured_at_ms": )" + widest + ","); at != std::string::npos;
       at = saved.find(R"("measured_at_ms": )" + widest + ",", at + 1)) {
    ++widest_times;
  }
  EXPECT_EQ(widest_times, 2u) << saved;
}

}  // namespace
}  // namespace zv::calibration
