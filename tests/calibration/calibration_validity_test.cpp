// When a stored calibration is used, why not, and the state file that holds the records.
#include "capability/calibration_validity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capability/llama_calibration_status.hpp"
#include "models/mlx_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace zv::calibration {
namespace {

using testing::gguf;
using testing::mlx;

// Checks when a stored calibration may still be used, which text explains a refusal, and how
// records survive a trip through state.json. Each test loads an AppState from a temporary
// directory through StateFixture, stores or builds a record, then asks the capability functions
// for a verdict against a set of condition sources. The llama checks weigh live context, engine
// build and tuning signature; the mlx check also recomputes the KV size from the model's
// config.json.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both suite names below are aliases of this fixture. Members are destroyed in reverse order, so
// the fixture lets go of the state before the list its error callback writes to and before the
// directory holding its file.
struct StateFixture : ::testing::Test {
  testing::TempDir dir;
  std::vector<std::string> printed;
  std::shared_ptr<state::AppState> state;

  // An empty text writes no file, so AppState::load then starts from a missing state.json. Lines
  // the state reports end up in printed, which is how a test tells an accepted file from a
  // rejected one.
  void load(const std::string& file_text = "") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load reads it.
    if (!file_text.empty()) std::ofstream(dir.path / "state.json") << file_text;
    state::AppStateOptions options;
    options.print_error = [this](const std::string& line) { printed.push_back(line); };
    state = state::AppState::load(dir.path / "state.json", std::move(options));
  }
};

// The fit and the speed are fixed filler; only the context and the provenance vary, since the
// validity checks below turn on those two.
LlamaCalibrationRecord record_at(std::uint64_t ctx, std::optional<settings::CalibrationProvenance> provenance) {
  LlamaCalibrationRecord r;
  r.model_id = gguf().id;
  r.real_n_ctx_per_slot_at_measurement = ctx;
  r.prefill_fit = {0.001, 1.0};
  r.decode_tok_s_mean = 30;
  r.provenance = std::move(provenance);
  return r;
}

// Reduces a tuning to its thread count, so a signature changes only when llama_threads does: 3
// threads give "--threads 3".
std::string signature_of(const settings::LlamaTuning& t) { return fmt::format("--threads {}", t.llama_threads); }

using LlamaValidity = StateFixture;

TEST_F(LlamaValidity, ContextAndConditions) {
  load();
  const std::string pinned = gguf().engine_build->tag;
  const std::string other_build = "b1";
  // The first member has three states: std::nullopt for no probe yet, an empty
  // std::optional<std::string> for a probe that found no build, and a filled one for a found
  // build. That is why the inner optional is spelled out in the other sources.
  const capability::LlamaConditionSources before_probe{std::nullopt, std::nullopt, signature_of};
  const capability::LlamaConditionSources probed_same{std::optional<std::string>(pinned), "Apple M3 Max", signature_of};
  const capability::LlamaConditionSources probed_later{std::optional<std::string>("b99999"), std::nullopt,
                                                       signature_of};
  const capability::LlamaConditionSources probe_found_none{std::optional<std::string>(), std::nullopt, signature_of};

  // Without provenance: only the context counts.
  const auto bare = record_at(8192, std::nullopt);
  EXPECT_TRUE(capability::usable_llama_calibration_for(*state, gguf(), bare, before_probe, 8192));
  EXPECT_TRUE(capability::usable_llama_calibration_for(*state, gguf(), bare, before_probe, std::nullopt));
  EXPECT_FALSE(capability::usable_llama_calibration_for(*state, gguf(), bare, before_probe, 4096));
  // The reason function isn't given the live context, so it can't name 4096; with no recorded
  // condition to blame it falls back to the general sentence.
  EXPECT_EQ(capability::llama_calibration_mismatch_reason(*state, gguf(), bare, before_probe),
            "the conditions it was measured under have changed");

  // Measured on the pinned build and a chip: usable before the chip is known and after the probe found the
  // same build; refused once the probed build is another one.
  const auto measured = record_at(8192, settings::CalibrationProvenance{pinned, "Apple M3 Max", std::nullopt});
  EXPECT_TRUE(capability::usable_llama_calibration_for(*state, gguf(), measured, before_probe, 8192));
  EXPECT_TRUE(capability::usable_llama_calibration_for(*state, gguf(), measured, probed_same, 8192));
  // A probe that found no build gives nothing to compare with, so it doesn't count as a different
  // engine.
  EXPECT_TRUE(capability::usable_llama_calibration_for(*state, gguf(), measured, probe_found_none, 8192));
  EXPECT_FALSE(capability::usable_llama_calibration_for(*state, gguf(), measured, probed_later, 8192));
  EXPECT_EQ(capability::llama_calibration_mismatch_reason(*state, gguf(), measured, probed_later),
            fmt::format("engine changed: measured on {}, now b99999", pinned));

  // Before any probe the pinned tag is the current build.
  const auto other = record_at(8192, settings::CalibrationProvenance{other_build, std::nullopt, std::nullopt});
  EXPECT_FALSE(capability::usable_llama_calibration_for(*state, gguf(), other, before_probe, std::nullopt));
  EXPECT_EQ(capability::llama_calibration_mismatch_reason(*state, gguf(), other, before_probe),
            fmt::format("engine changed: measured on b1, now {}", pinned));
  // The probed text is written differently from the recorded tag b1, yet both carry build number
  // 1, so plain string equality would wrongly refuse the record.
  const capability::LlamaConditionSources probed_b1{std::optional<std::string>("version: 1 (abc)"), std::nullopt,
                                                    signature_of};
  EXPECT_TRUE(capability::usable_llama_calibration_for(*state, gguf(), other, probed_b1, std::nullopt));

  // The tuning: the model's override changes the signature; setting it back makes the record usable again.
  const std::string now_signature = signature_of(settings::effective_llama_tuning_for_model(*state, gguf()));
  auto tuned = record_at(8192, settings::CalibrationProvenance{std::nullopt, std::nullopt, now_signature});
  ASSERT_TRUE(state->set_llama_calibration(gguf().id, tuned).ok());
  EXPECT_TRUE(capability::usable_llama_calibration_by_id(*state, gguf().id, before_probe, 8192));
  settings::LlamaTuningPatch patch;
  patch.llama_threads = 3;
  // The patch moves the effective signature from --threads 0 to --threads 3. The stored record
  // isn't touched, which is why clearing the override below is enough to make it usable again.
  ASSERT_TRUE(state->set_llama_tuning_override(gguf().id, state->get_llama_tuning(), patch).accepted());
  EXPECT_FALSE(capability::usable_llama_calibration(*state, gguf(), before_probe, 8192));
  EXPECT_EQ(capability::llama_calibration_mismatch_reason(*state, gguf(), tuned, before_probe),
            fmt::format("model tuning changed: measured on {}, now --threads 3", now_signature));
  ASSERT_TRUE(state->clear_llama_tuning_override(gguf().id).value);
  EXPECT_TRUE(capability::usable_llama_calibration_by_id(*state, gguf().id, before_probe, 8192));
  EXPECT_FALSE(capability::usable_llama_calibration_by_id(*state, "no-such-model", before_probe, std::nullopt));
}

// llama_record_standing turns a record and the current conditions into a stale reason or a note,
// and llama_calibration_status_body joins that with the run status and the last failure.
TEST_F(LlamaValidity, StatusBodyJoinsTheRunWithTheStoredData) {
  load();
  const capability::LlamaConditionSources sources{std::nullopt, std::nullopt, signature_of};
  Calibrator calibrator;
  EXPECT_EQ(json::dump(capability::llama_calibration_status_body(
                calibrator.status(gguf().id), std::nullopt, std::nullopt,
                capability::llama_record_standing(*state, gguf(), std::nullopt, sources, 8192))),
            R"({"advisory":null,"last_failure":null,"record":null,"stale_reason":null,)"
            R"("status":{"cancelling":false,"error":null,"progress":null,"step":"idle"}})");

  // Stored without its conditions and still usable: the note, no stale reason.
  const auto bare = record_at(8192, std::nullopt);
  EXPECT_EQ(capability::llama_record_standing(*state, gguf(), bare, sources, 8192),
            (capability::RecordStanding{std::nullopt,
                                        "Measured before Zorvane recorded measurement conditions, so it can't be "
                                        "checked against this build — re-run Calibrate to confirm it still holds."}));
  // Another live context: stale with the general sentence.
  EXPECT_EQ(capability::llama_record_standing(*state, gguf(), bare, sources, 4096),
            (capability::RecordStanding{"the conditions it was measured under have changed", std::nullopt}));
  // Measured under another tuning: stale with the tuning text; the failure is shown beside the record.
  const auto tuned = record_at(8192, settings::CalibrationProvenance{std::nullopt, std::nullopt, "--threads 9"});
  const auto standing = capability::llama_record_standing(*state, gguf(), tuned, sources, std::nullopt);
  EXPECT_EQ(standing.stale_reason,
            std::optional<std::string>("model tuning changed: measured on --threads 9, now --threads 0"));
  const json::Value body = capability::llama_calibration_status_body(
      calibrator.status(gguf().id), tuned, LlamaCalibrationFailure{gguf().id, 9, "oom", 4096}, standing);
  EXPECT_EQ(json::dump(body["last_failure"]),
            fmt::format(R"({{"measured_at_ms":9,"model_id":"{}","reason":"oom","unaffordable_target_tokens":4096}})",
                        gguf().id));
  EXPECT_EQ(body["record"]["real_n_ctx_per_slot_at_measurement"], 8192);
  // The record has provenance, if only a tuning signature, so the note for records without any
  // doesn't apply.
  EXPECT_TRUE(body["advisory"].is_null());
}

TEST_F(LlamaValidity, StateFileWithOlderFormsLoadsAndIsWrittenBackInDeclaredOrder) {
  // The llama maps mix two stored forms. Record g is an object with shuffled members and no
  // target_point_count, provenance or architecture; k is an array read by position in declared
  // order, so its fifth element, 7, is the target_point_count, and its missing tail is accepted.
  load(R"({"llama_calibration":{"g":{"decode_tok_s_mean":12.5,"model_id":"g","measured_at_ms":1,"prefill_samples":[],)"
       R"("real_n_ctx_per_slot_at_measurement":4096,"prefill_fit":{"a":0.5,"b":1.0},"decode_samples":[]},)"
       R"("k":["k",6,2048,[],7,{"a":0.5,"b":1.0},[],12.5]},)"
       R"("llama_calibration_failures":{"g":{"reason":"out of memory","model_id":"g","measured_at_ms":2},)"
       R"("h":["h",3,"stopped",65536]},)"
       R"("mlx_calibration":{"m":{"architecture":null,"decode_tok_s_mean":1,"prefill_fit":{"b":2,"a":1},)"
       R"("decode_samples":[],"prefill_samples":[],"kv_bytes_per_token":64,"measured_at_ms":4,"model_id":"m"}}})");
  ASSERT_TRUE(printed.empty()) << printed.front();
  const auto g = state->get_llama_calibration("g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->target_point_count, 0u);
  EXPECT_EQ(g->decode_tok_s_mean, 12.5);
  EXPECT_EQ(state->get_llama_calibration("k")->target_point_count, 7u);
  EXPECT_EQ(state->get_llama_calibration_failure("h"),
            std::optional(LlamaCalibrationFailure{"h", 3, "stopped", 65536}));

  // Storing one failure rewrites the whole state file, so the calibrations loaded above are
  // written back too.
  ASSERT_TRUE(state->set_llama_calibration_failure("x", {"x", 5, "no server", std::nullopt}).ok());
  const std::string text = read_text(dir.path / "state.json");
  // The match covers indentation, member order and filled-in defaults, and runs on to the opening
  // of k, whose array form comes back as an object.
  EXPECT_NE(text.find(R"(  "llama_calibration": {
    "g": {
      "model_id": "g",
      "measured_at_ms": 1,
      "real_n_ctx_per_slot_at_measurement": 4096,
      "prefill_samples": [],
      "target_point_count": 0,
      "prefill_fit": {
        "a": 0.5,
        "b": 1.0
      },
      "decode_samples": [],
      "decode_tok_s_mean": 12.5,
      "provenance": null,
      "architecture": null
    },
    "k": {)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(    "g": {
      "model_id": "g",
      "measured_at_ms": 2,
      "reason": "out of memory",
      "unaffordable_target_tokens": null
    },)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("kv_bytes_per_token": 64,)"), std::string::npos);
}

// decode_tok_s_mean has no default, unlike the target_point_count left out in the previous test,
// so its absence is an error. load still yields a state, just without the record.
TEST_F(LlamaValidity, AStateFileMissingARequiredMemberIsSetAsideWithTheMemberNamed) {
  load(R"({"llama_calibration":{"g":{"model_id":"g","measured_at_ms":1,"real_n_ctx_per_slot_at_measurement":1,)"
       R"("prefill_samples":[],"prefill_fit":{"a":1.0,"b":1.0},"decode_samples":[]}}})");
  ASSERT_FALSE(printed.empty());
  std::string all;
  for (const auto& line : printed) all += line + "\n";
  EXPECT_NE(all.find("missing field `decode_tok_s_mean`"), std::string::npos) << all;
  EXPECT_EQ(state->get_llama_calibration("g"), std::nullopt);
}

// Answers only the version question; the other facts are reported as absent. The condition sources
// point to it, so assigning version mid-test changes what the next check sees.
struct FakeMlxEngine : settings::MlxEngineFacts {
  std::optional<std::string> version;
  std::optional<settings::MlxInstanceSnapshot> instance(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> installed_mlx_vlm_version(std::string_view) const override { return version; }
  std::optional<settings::MtpDrafterPath> resolve_mtp_drafter_path(const models::MlxModelSpec&) const override {
    return std::nullopt;
  }
  settings::DflashPrerequisites dflash_prerequisites(const models::MlxModelSpec&) const override {
    return settings::DflashPrerequisites::missing;
  }
};

using MlxValidity = StateFixture;

// The stored 131072 is 8 × 128 × 32 × 4, which the first config reproduces; the second gives 8 ×
// 256 × 8 × 4 = 65536 and so refuses the record. The log shares the hand-driven clock, so the
// notice interval passes without waiting.
TEST_F(MlxValidity, KvSizeChangeRefusesTheRecordAndIsAnnouncedAtMostOncePerInterval) {
  load();
  auto clock = std::make_shared<ManualClock>();
  log::LogStore log(clock);
  FakeMlxEngine engine;
  engine.version = "0.6.17";
  const capability::MlxConditionSources sources{&engine, std::nullopt, dir.path / "python-env"};
  const auto weights = capability::mlx_weights_dir(sources.python_env_base, mlx());
  EXPECT_EQ(weights, dir.path / "models" / mlx().dir_name);

  MlxCalibrationRecord record;
  record.model_id = mlx().id;
  record.kv_bytes_per_token = 131072;
  record.provenance = settings::CalibrationProvenance{"0.6.17", std::nullopt, std::nullopt};
  ASSERT_TRUE(state->set_mlx_calibration(mlx().id, record).ok());

  // No config.json: kept.
  EXPECT_EQ(capability::usable_mlx_calibration(*state, log, mlx().id, sources), std::optional(record));
  // std::ofstream doesn't create directories; without this the config would silently not be
  // written and the next check would pass for the wrong reason.
  std::filesystem::create_directories(weights);
  std::ofstream(weights / "config.json") << R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":32})";
  EXPECT_EQ(capability::usable_mlx_calibration(*state, log, mlx().id, sources), std::optional(record));
  EXPECT_TRUE(log.list().empty());

  std::ofstream(weights / "config.json") << R"({"num_key_value_heads":8,"head_dim":256,"num_hidden_layers":8})";
  EXPECT_EQ(capability::usable_mlx_calibration(*state, log, mlx().id, sources), std::nullopt);
  EXPECT_EQ(capability::usable_mlx_calibration(*state, log, mlx().id, sources), std::nullopt);
  auto lines = log.list();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].summary,
            fmt::format("Discarded {}'s calibration: it stored kv_bytes_per_token=131072 but this build derives "
                        "65536 from the model's own config. Re-run Calibrate for accurate context sizing.",
                        mlx().id));
  EXPECT_EQ(lines[0].status, "warn");
  EXPECT_EQ(lines[0].backend, "mlx");
  // Advancing by exactly the interval is enough to make the notice due again.
  clock->advance(capability::KV_DISCARD_NOTICE_INTERVAL);
  EXPECT_EQ(capability::usable_mlx_calibration(*state, log, mlx().id, sources), std::nullopt);
  EXPECT_EQ(log.list().size(), 2u);

  // Another engine version: refused without a line, even though the KV size changed too.
  engine.version = "0.7.0";
  // With a notice due again, the unchanged count of 2 shows that the version check comes first and
  // stays silent.
  clock->advance(capability::KV_DISCARD_NOTICE_INTERVAL);
  EXPECT_EQ(capability::usable_mlx_calibration(*state, log, mlx().id, sources), std::nullopt);
  EXPECT_EQ(log.list().size(), 2u);

  // A model without a catalog spec keeps its record.
  record.model_id = "not-in-catalog";
  // Clearing the provenance keeps the changed engine version from deciding the outcome, leaving
  // just the KV size, which can't be derived without a spec.
  record.provenance.reset();
  ASSERT_TRUE(state->set_mlx_calibration("not-in-catalog", record).ok());
  EXPECT_EQ(capability::usable_mlx_calibration(*state, log, "not-in-catalog", sources), std::optional(record));
}

}  // namespace
}  // namespace zv::calibration
