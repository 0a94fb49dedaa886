/*
 * Checks when a stored calibration may still be used: its engine version, chip and tuning
 * signature are compared with the current ones, and the first real difference is named. The
 * signature comes from the settings, where a per-model override is laid over the global values and
 * the result is written as tokens. The configured form uses settings and the model's drafter
 * alone, while the live form also takes in what the engine reports or what its prerequisites
 * allow. FakeSettings and FakeEngine supply these inputs from memory, and the larger checks walk
 * tables whose rows name themselves on failure.
 */
#include "settings/calibration_provenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace zv::settings;

namespace zv {
namespace {

using ::testing::HasSubstr;
using Opt = std::optional<std::string>;

// ------------------------------------------------------------------------------------------------ provenance

CalibrationProvenance prov(Opt engine, Opt chip, Opt signature) {
  return CalibrationProvenance{std::move(engine), std::move(chip), std::move(signature)};
}

// One row drives both functions: reason is the text expected from mismatch_reason, and
// still_matches must be true exactly when there is none.
struct MatchCase {
  std::string name;
  CalibrationProvenance stored;
  CalibrationProvenance current;
  Opt reason;  // none: still matches
};

// A field is compared only if both sides have it, so a missing value is no mismatch. The order is
// engine, chip, signature, and the first mismatch alone is reported. Engine texts are compared by
// build number where both have one: "b8500" and "version: 8500 (1a2b3c4)" both give 8500.
// Otherwise the whole text decides, as for "0.6.17" against "0.6.18".
TEST(CalibrationProvenanceCheck, StillMatchesAndMismatchReason) {
  const Opt none;
  const std::vector<MatchCase> cases = {
      {"nothing recorded", prov(none, none, none), prov(none, none, none), none},
      {"only the stored signature", prov(none, none, "kv_bits=0"), prov("b1", "Apple M1", none), none},
      {"release tag against version line", prov("b8500", none, none), prov("version: 8500 (1a2b3c4)", none, none),
       none},
      {"two build numbers", prov("b8500", none, none), prov("b8612", none, none),
       "engine changed: measured on b8500, now b8612"},
      {"mlx versions differ", prov("0.6.17", none, none), prov("0.6.18", none, none),
       "engine changed: measured on 0.6.17, now 0.6.18"},
      {"mlx version equal", prov("0.6.17", none, none), prov("0.6.17", none, none), none},
      {"b against b", prov("b", none, none), prov("b", none, none), none},
      {"b against c", prov("b", none, none), prov("c", none, none), "engine changed: measured on b, now c"},
      {"leading zero differs", prov("b08500", none, none), prov("b8500", none, none),
       "engine changed: measured on b08500, now b8500"},
      {"engine only on one side", prov("b1", none, none), prov(none, none, none), none},
      {"chip case differs", prov(none, "Apple M1 Max", none), prov(none, "Apple M1 max", none),
       "chip changed: measured on Apple M1 Max, now Apple M1 max"},
      {"engine and chip fail: engine named", prov("b1", "A", none), prov("b2", "B", none),
       "engine changed: measured on b1, now b2"},
      {"chip and signature fail: chip named", prov(none, "A", "x"), prov(none, "B", "y"),
       "chip changed: measured on A, now B"},
      {"signatures differ", prov(none, none, "-fa on -lm none"), prov(none, none, "-fa on -lm mlock"),
       "model tuning changed: measured on -fa on -lm none, now -fa on -lm mlock"},
      {"old load-mode flags", prov("b1", "A", "-fa on --mlock --no-mmap"), prov("b1", "A", "-fa on -lm mlock"), none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalibrationProvenance::mismatch_reason(c.stored, c.current), c.reason) << c.name;
    EXPECT_EQ(CalibrationProvenance::still_matches(c.stored, c.current), !c.reason.has_value()) << c.name;
  }
  EXPECT_EQ(CalibrationProvenance::unverifiable_note(),
            "Measured before Zorvane recorded measurement conditions, so it can't be checked against this build — "
            "re-run Calibrate to confirm it still holds.");
}

// Two forms give a number: "b" with digits up to the end, and "version: " with its space, then
// digits that end at a space or the end of the text. The result stays text, so "08500" keeps its
// zero and differs from "8500". An mlx version or a capital B gives none.
TEST(CalibrationProvenanceCheck, LlamaBuildNumber) {
  const std::vector<std::pair<std::string, Opt>> cases = {
      {"b8500", "8500"},
      {"b08500", "08500"},
      {"b", std::nullopt},
      {"b85x0", std::nullopt},
      {"version: 8500 (1a2b3c4)", "8500"},
      {"version: 8500", "8500"},
      {"version: x8500", std::nullopt},
      {"version:8500", std::nullopt},
      {"version: ", std::nullopt},
      {"0.6.17", std::nullopt},
      {"", std::nullopt},
      {"B8500", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(llama_build_number(text), expected) << text;
}

// Signatures are split at whitespace, old load-mode flags are rewritten, and the tokens are
// compared in order. Extra spaces and tabs therefore don't matter, but swapped or additional
// tokens do. A missing signature on either side counts as the same, and so does an empty text
// against blanks, since neither has a token.
TEST(CalibrationProvenanceCheck, SameTuningSignature) {
  struct Case {
    Opt a;
    Opt b;
    bool same;
  };
  // The load-mode rows depend on flag order: "--mlock --no-mmap" becomes the one setting "-lm
  // mlock", while "--no-mmap --mlock" becomes "-lm none -lm mlock" and so doesn't equal "-lm
  // mlock".
  const std::vector<Case> cases = {
      {std::nullopt, "anything", true},
      {"anything", std::nullopt, true},
      {"kv_bits=0  scheme=uniform", " kv_bits=0 scheme=uniform ", true},
      {"a\tb", "a b", true},
      {"a b", "b a", false},
      {"a b", "a b c", false},
      {"-fa on --mlock --no-mmap", "-fa on -lm mlock", true},
      {"-fa on --no-mmap", "-fa on -lm none", true},
      {"-fa on --no-mmap --mlock", "-fa on -lm mlock", false},
      {"-fa on --no-mmap --mlock", "-fa on -lm none -lm mlock", true},
      {"", "   ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_tuning_signature(c.a, c.b), c.same) << c.a.value_or("<none>") << " | " << c.b.value_or("<none>");
  }
  // Read from left to right, the first --mlock has no --no-mmap after it and is rewritten alone,
  // the second takes the following --no-mmap with it, and the --no-mmap left over becomes -lm
  // none. Other tokens such as x pass unchanged.
  EXPECT_EQ(normalize_llama_load_mode_tokens({"--mlock", "--mlock", "--no-mmap", "--no-mmap", "x"}),
            (std::vector<std::string>{"-lm", "mlock", "-lm", "mlock", "-lm", "none", "x"}));
}

// Unset values are written as null instead of being left out, and reading treats null and a
// missing key alike.
TEST(CalibrationProvenanceJson, ReadAndWrite) {
  EXPECT_EQ(json::to_string(CalibrationProvenance{}), R"({"engine_version":null,"chip":null,"tuning_signature":null})");
  const auto full = prov("b8500", "Apple M2", "-fa on");
  const std::string written = json::to_string(full);
  EXPECT_EQ(written, R"({"engine_version":"b8500","chip":"Apple M2","tuning_signature":"-fa on"})");
  auto back = json::read<CalibrationProvenance>(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full);

  // Key order is free, and the unknown key "other" is skipped together with its array value.
  auto partial = json::read<CalibrationProvenance>(R"({"chip":null,"engine_version":"b1","other":[1]})");
  ASSERT_TRUE(partial.ok()) << partial.error();
  EXPECT_EQ(*partial, prov("b1", std::nullopt, std::nullopt));

  // A wrong value type and a repeated key both fail the read instead of falling back to an unset
  // field.
  for (const char* bad : {R"({"chip":1})", R"({"chip":"a","chip":"b"})"}) {
    EXPECT_FALSE(json::read<CalibrationProvenance>(bad).ok()) << bad;
  }
  auto not_object = json::read<CalibrationProvenance>("1");
  // error() is read next, so the test must stop here if the read succeeded.
  ASSERT_FALSE(not_object.ok());
  EXPECT_THAT(not_object.error(), HasSubstr("struct CalibrationProvenance"));
}

// ------------------------------------------------------------------------------------------------ tunings

// The settings store as the signatures read it.
struct FakeSettings {
  // Tests write these fields directly. The getters hand out copies, so the code under test can't
  // change the store through them.
  GuardSettings guard;
  LlamaTuning llama;
  MlxTuning mlx;
  // std::less<> lets find() take a string_view without building a std::string for the lookup.
  std::map<std::string, LlamaTuningPatch, std::less<>> llama_overrides;
  std::map<std::string, MlxTuningPatch, std::less<>> mlx_overrides;

  GuardSettings get_guard_settings() const { return guard; }
  LlamaTuning get_llama_tuning() const { return llama; }
  MlxTuning get_mlx_tuning() const { return mlx; }
  // None means that no override is stored. A stored but empty patch is still returned as a patch,
  // and merging it must then change nothing.
  std::optional<LlamaTuningPatch> get_llama_tuning_override(std::string_view id) const {
    auto it = llama_overrides.find(id);
    return it == llama_overrides.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<MlxTuningPatch> get_mlx_tuning_override(std::string_view id) const {
    auto it = mlx_overrides.find(id);
    return it == mlx_overrides.end() ? std::nullopt : std::optional(it->second);
  }
};

// A patch replaces just the fields it sets: with draft bits of 8 the global block size of 6 stays.
TEST(EffectiveTuning, MlxOverrideByExactId) {
  FakeSettings state;
  state.mlx.mlx_dflash_block_tokens = 6;
  state.mlx_overrides["m"] = MlxTuningPatch{};
  EXPECT_EQ(effective_mlx_tuning(state, "m"), state.mlx) << "an empty override changes nothing";
  MlxTuningPatch patch;
  patch.mlx_dflash_draft_bits = 8;
  state.mlx_overrides["m"] = patch;
  MlxTuning expected = state.mlx;
  expected.mlx_dflash_draft_bits = 8;
  EXPECT_EQ(effective_mlx_tuning(state, "m"), expected);
  EXPECT_EQ(effective_mlx_tuning(state, "M"), state.mlx) << "no alias or case folding";
}

// The merge goes field by field, not record by record. Threads stay 6 from the global values,
// flash attention goes from "auto" to the preset's "off", and the user's "ngram-mod" beats the
// preset's "draft-mtp". The preset's draft maximum of 5 survives although the user changed the
// type beside it.
TEST(EffectiveTuning, OverrideWinsOverPresetWhichWinsOverGlobal) {
  FakeSettings state;
  state.llama.llama_threads = 6;
  state.llama.llama_flash_attn = "auto";
  models::LlamaModelSpec spec;
  spec.id = "gguf-model";
  EXPECT_EQ(effective_llama_tuning_for_model(state, spec), state.llama) << "no preset, no override";

  models::TuningOverride preset;
  preset.llama_spec_type = "draft-mtp";
  preset.llama_flash_attn = "off";
  preset.swa_full = true;
  preset.llama_spec_draft_n_max = 5;
  spec.tuning_override = preset;
  LlamaTuningPatch user;
  user.llama_spec_type = "ngram-mod";
  // The key has to equal spec.id, since the override is looked up by it.
  state.llama_overrides["gguf-model"] = user;

  LlamaTuning expected = state.llama;
  expected.llama_spec_type = "ngram-mod";
  expected.llama_flash_attn = "off";
  expected.swa_full = true;
  expected.llama_spec_draft_n_max = 5;
  EXPECT_EQ(effective_llama_tuning_for_model(state, spec), expected);
}

// ------------------------------------------------------------------------------------------------ signatures

models::MlxModelSpec spec_with(std::optional<models::DrafterKind> kind) {
  models::MlxModelSpec spec;
  spec.id = "test-mlx-model";
  // Without a kind the drafter stays unset, which is how these tests describe a model that has
  // none.
  if (kind) {
    models::DrafterSpec drafter;
    drafter.kind = *kind;
    spec.drafter = drafter;
  }
  return spec;
}

// The four KV tokens come first. A drafter adds the speculative token, and dflash2 also adds its
// block and draft tokens. A null spec gives the same text as a spec without a drafter, so an
// unknown model still gets a signature.
TEST(MlxSignature, ConfiguredForm) {
  const MlxTuning defaults;
  const auto none = spec_with(std::nullopt);
  const auto dflash = spec_with(models::DrafterKind::dflash2);
  const auto mtp = spec_with(models::DrafterKind::mlx_mtp);
  EXPECT_EQ(configured_mlx_tuning_signature(defaults, nullptr, true), "kv_bits=0 scheme=uniform group=0 start=0");
  EXPECT_EQ(configured_mlx_tuning_signature(defaults, &none, true), "kv_bits=0 scheme=uniform group=0 start=0");
  EXPECT_EQ(configured_mlx_tuning_signature(defaults, &dflash, true),
            "kv_bits=0 scheme=uniform group=0 start=0 dflash_block=4 dflash_draft=w4 speculative=true");
  EXPECT_EQ(configured_mlx_tuning_signature(defaults, &mtp, false),
            "kv_bits=0 scheme=uniform group=0 start=0 speculative=false");

  MlxTuning tuned;
  // A fractional bit count is written as 3.5, while a whole one has no decimal point, as kv_bits=0
  // shows.
  tuned.mlx_kv_bits = 3.5;
  tuned.mlx_kv_quant_scheme = "turboquant";
  tuned.mlx_kv_group_size = 32;
  tuned.mlx_quantized_kv_start = 5000;
  // Zero leaves the dflash_block token out altogether instead of writing dflash_block=0.
  tuned.mlx_dflash_block_tokens = 0;
  tuned.mlx_dflash_draft_bits = 8;
  EXPECT_EQ(configured_mlx_tuning_signature(tuned, &dflash, true),
            "kv_bits=3.5 scheme=turboquant group=32 start=5000 dflash_draft=w8 speculative=true");
  // Extra tokens follow the KV four in the order given, and nullopt as the last argument adds
  // nothing after them.
  EXPECT_EQ(mlx_tuning_signature_of(defaults, {"x=1", "y=2"}, std::nullopt),
            "kv_bits=0 scheme=uniform group=0 start=0 x=1 y=2");
}

// A calibration stays valid exactly while the settings that change the engine's speed stay the same.
TEST(MlxSignature, ChangesExactlyWhenTheTuningChangesTheEngine) {
  // One row changes one setting, and the flags say for which models the signature must then
  // differ. A false matters as much as a true: a difference there would void a calibration that
  // the change didn't affect.
  struct Change {
    std::string name;
    std::function<void(MlxTuning&, bool&)> apply;
    bool changes_plain;   // model without a drafter
    bool changes_dflash;  // DFlash2 drafter
    bool changes_mtp;     // MTP drafter
  };
  // The new values have to differ from the defaults, or a row would prove nothing: the block goes
  // from 4 to 6 and the draft bits from 4 to 8.
  const std::vector<Change> changes = {
      {"kv bits", [](auto& t, bool&) { t.mlx_kv_bits = 4; }, true, true, true},
      {"scheme", [](auto& t, bool&) { t.mlx_kv_quant_scheme = "turboquant"; }, true, true, true},
      {"group", [](auto& t, bool&) { t.mlx_kv_group_size = 64; }, true, true, true},
      {"start", [](auto& t, bool&) { t.mlx_quantized_kv_start = 4096; }, true, true, true},
      {"dflash block", [](auto& t, bool&) { t.mlx_dflash_block_tokens = 6; }, false, true, false},
      {"dflash draft bits", [](auto& t, bool&) { t.mlx_dflash_draft_bits = 8; }, false, true, false},
      {"speculative off", [](auto&, bool& s) { s = false; }, false, true, true},
  };
  const auto plain = spec_with(std::nullopt);
  const auto dflash = spec_with(models::DrafterKind::dflash2);
  const auto mtp = spec_with(models::DrafterKind::mlx_mtp);
  for (const auto& c : changes) {
    // Each row starts from fresh defaults, so the changes don't add up.
    MlxTuning changed;
    bool speculative = true;
    c.apply(changed, speculative);
    // The comparison uses the same token rules as a stored calibration and not plain string
    // equality, so a difference in spacing alone would not count.
    auto differs = [&](const models::MlxModelSpec& spec) {
      const Opt before = configured_mlx_tuning_signature(MlxTuning{}, &spec, true);
      const Opt after = configured_mlx_tuning_signature(changed, &spec, speculative);
      return !same_tuning_signature(before, after);
    };
    EXPECT_EQ(differs(plain), c.changes_plain) << c.name << " / no drafter";
    EXPECT_EQ(differs(dflash), c.changes_dflash) << c.name << " / dflash2";
    EXPECT_EQ(differs(mtp), c.changes_mtp) << c.name << " / mlx_mtp";
  }
}

TEST(MlxSignature, FromTheSettingsStore) {
  FakeSettings state;
  state.mlx.mlx_quantized_kv_start = 100;
  // Group 64 comes from this override and start 100 from the global tuning, so the expected text
  // shows that an override applies even to an id the catalog lacks.
  MlxTuningPatch patch;
  patch.mlx_kv_group_size = 64;
  state.mlx_overrides["no-such-model"] = patch;
  // Neither the catalog nor a running engine knows the id: the four KV tokens only, in both forms.
  EXPECT_EQ(mlx_tuning_signature(state, "no-such-model"), "kv_bits=0 scheme=uniform group=64 start=100");
}

// The MLX engine as the live signature sees it.
struct FakeEngine : settings::MlxEngineFacts {
  // With these defaults nothing runs and no drafter can engage: no instance, no version, no path,
  // and prerequisites missing. A test sets just the facts it is about.
  std::map<std::string, settings::MlxInstanceSnapshot, std::less<>> instances;
  Opt mlx_vlm_version;
  std::optional<settings::MtpDrafterPath> mtp_path;
  settings::DflashPrerequisites dflash = settings::DflashPrerequisites::missing;

  std::optional<settings::MlxInstanceSnapshot> instance(std::string_view id) const override {
    auto it = instances.find(id);
    return it == instances.end() ? std::nullopt : std::optional(it->second);
  }
  // The arguments of this and the two drafter queries are ignored, so one fake describes one model
  // at a time.
  Opt installed_mlx_vlm_version(std::string_view) const override { return mlx_vlm_version; }
  std::optional<settings::MtpDrafterPath> resolve_mtp_drafter_path(const models::MlxModelSpec&) const override {
    return mtp_path;
  }
  settings::DflashPrerequisites dflash_prerequisites(const models::MlxModelSpec&) const override { return dflash; }
};

// The source depends on the instance. If it is running with a load report, the report gives the
// applied dflash tokens and whether the drafter engaged. If it is running without one, its own
// drafter_engaged stands beside the configured tokens. Otherwise engagement is predicted from the
// speculative setting and the drafter's prerequisites. Rows without a drafter get neither a
// speculative nor a drafter_engaged token.
TEST(MlxSignature, LiveForm) {
  using settings::DflashPrerequisites;
  using settings::MlxInstanceSnapshot;
  using settings::ServerState;
  using settings::VoduredovaLoadReport;
  const std::string kv = "kv_bits=0 scheme=uniform group=0 start=0";
  const std::string id = "test-mlx-model";

  struct Case {
    std::string name;
    std::optional<models::DrafterKind> drafter;  // none: a spec without a drafter
    // False passes a null spec, which is a different input from a known spec whose drafter is
    // none.
    bool spec_known;
    bool speculative;
    std::function<void(FakeEngine&)> setup;
    std::string expected;
  };
  // An empty engaged means unknown, not false; the {} in the rows below passes that.
  auto running = [&](FakeEngine& e, std::optional<VoduredovaLoadReport> report, std::optional<bool> engaged) {
    e.instances[id] = MlxInstanceSnapshot{ServerState::running, engaged, std::move(report)};
  };
  const std::vector<Case> cases = {
      {"unknown model, nothing running", std::nullopt, false, true, [](FakeEngine&) {}, kv},
      {"running, both knobs applied", models::DrafterKind::dflash2, true, true,
       [&](FakeEngine& e) {
         // The report's second member is empty, which gives drafter_engaged=true. The fake's
         // prerequisites are missing by default, so a prediction would have said false.
         running(e, VoduredovaLoadReport{{"dflash_block=4", "dflash_draft=w4"}, std::nullopt}, {});
       },
       kv + " dflash_block=4 dflash_draft=w4 speculative=true drafter_engaged=true"},
      {"running, one knob applied, drafter off", models::DrafterKind::dflash2, true, false,
       [&](FakeEngine& e) {
         // The text "off_by_setting" gives drafter_engaged=false although the instance itself says
         // true, so the report wins over that flag. It lists one applied knob, so dflash_block is
         // absent in spite of its configured 4.
         running(e, VoduredovaLoadReport{{"dflash_draft=w4"}, "off_by_setting"}, true);
       },
       kv + " dflash_draft=w4 speculative=false drafter_engaged=false"},
      {"running model without a drafter", std::nullopt, true, true,
       [&](FakeEngine& e) {
         running(e, VoduredovaLoadReport{{}, "not_declared"}, {});
       },
       kv},
      {"starting instance's report is not used", models::DrafterKind::dflash2, true, true,
       [&](FakeEngine& e) {
         // If this report were used, its empty token list would drop both dflash tokens. The
         // starting state sends the row to the configured values, and the ready prerequisites then
         // give true.
         e.instances[id] =
             MlxInstanceSnapshot{ServerState::starting, std::nullopt, VoduredovaLoadReport{{}, std::nullopt}};
         e.dflash = DflashPrerequisites::ready;
       },
       kv + " dflash_block=4 dflash_draft=w4 speculative=true drafter_engaged=true"},
      {"running without a report: its drafter_engaged wins", models::DrafterKind::dflash2, true, true,
       [&](FakeEngine& e) {
         // Ready prerequisites alone would predict true; the false from the running instance must
         // win.
         running(e, std::nullopt, false);
         e.dflash = DflashPrerequisites::ready;
       },
       kv + " dflash_block=4 dflash_draft=w4 speculative=true drafter_engaged=false"},
      {"speculative off", models::DrafterKind::dflash2, true, false,
       [](FakeEngine& e) { e.dflash = DflashPrerequisites::ready; },
       kv + " dflash_block=4 dflash_draft=w4 speculative=false drafter_engaged=false"},
      {"dflash prerequisites ready", models::DrafterKind::dflash2, true, true,
       [](FakeEngine& e) { e.dflash = DflashPrerequisites::ready; },
       kv + " dflash_block=4 dflash_draft=w4 speculative=true drafter_engaged=true"},
      {"dflash prerequisites missing", models::DrafterKind::dflash2, true, true,
       [](FakeEngine& e) { e.dflash = DflashPrerequisites::missing; },
       kv + " dflash_block=4 dflash_draft=w4 speculative=true drafter_engaged=false"},
      {"mtp complete on the pinned version", models::DrafterKind::mlx_mtp, true, true,
       [](FakeEngine& e) {
         // An mtp drafter counts as engaged when its path is marked complete and the installed
         // version is 0.6.17. This row meets both conditions, and the rows after it break one
         // each: version 0.6.18, incomplete weights, no path.
         e.mtp_path = settings::MtpDrafterPath{"/data/models/d", true};
         e.mlx_vlm_version = "0.6.17";
       },
       kv + " speculative=true drafter_engaged=true"},
      {"mtp on another version", models::DrafterKind::mlx_mtp, true, true,
       [](FakeEngine& e) {
         e.mtp_path = settings::MtpDrafterPath{"/data/models/d", true};
         e.mlx_vlm_version = "0.6.18";
       },
       kv + " speculative=true drafter_engaged=false"},
      {"mtp weights incomplete", models::DrafterKind::mlx_mtp, true, true,
       [](FakeEngine& e) {
         e.mtp_path = settings::MtpDrafterPath{"/data/models/d", false};
         e.mlx_vlm_version = "0.6.17";
       },
       kv + " speculative=true drafter_engaged=false"},
      {"mtp directory unknown", models::DrafterKind::mlx_mtp, true, true,
       [](FakeEngine& e) { e.mlx_vlm_version = "0.6.17"; }, kv + " speculative=true drafter_engaged=false"},
  };
  for (const auto& c : cases) {
    // A new engine for each row keeps the facts of one setup out of the next.
    FakeEngine engine;
    c.setup(engine);
    const models::MlxModelSpec spec = spec_with(c.drafter);
    const models::MlxModelSpec* spec_ptr = c.spec_known ? &spec : nullptr;
    EXPECT_EQ(live_mlx_tuning_signature(MlxTuning{}, spec_ptr, c.speculative, engine, id), c.expected) << c.name;
  }
}

TEST(MlxSignature, LiveFormFromTheSettingsStore) {
  FakeSettings state;
  // The setting is off, yet neither expected text has a speculative token: without a catalog entry
  // no drafter is known for the model.
  state.guard.mlx_speculative = false;
  FakeEngine engine;
  // A block of 2 differs from the configured default of 4, so the token in the expected text can
  // only come from the report.
  engine.instances["no-such-model"] = settings::MlxInstanceSnapshot{
      settings::ServerState::running, std::nullopt, settings::VoduredovaLoadReport{{"dflash_block=2"}, std::nullopt}};
  // The running engine's applied knobs are part of the live form even for a model the catalog does not know.
  EXPECT_EQ(mlx_tuning_signature_live(state, engine, "no-such-model"),
            "kv_bits=0 scheme=uniform group=0 start=0 dflash_block=2");
  // With nothing running there is no report, and the same id falls back to the four KV tokens.
  EXPECT_EQ(mlx_tuning_signature_live(state, FakeEngine{}, "no-such-model"),
            "kv_bits=0 scheme=uniform group=0 start=0");
}

}  // namespace
}  // namespace zv
