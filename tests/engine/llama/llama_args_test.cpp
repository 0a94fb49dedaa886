// The llama-server command line: row order and conditions, the tuning flags and their signature, the defect
// mitigation by build tag, and the speculative types read back from "/props".
#include "engine/llama/llama_args.hpp"

#include <gtest/gtest.h>

namespace zv::engine::llama {
namespace {

using Args = std::vector<std::string>;

// The quiet baseline: with these values llama_tuning_args adds no flag, as the first case below
// proves, so whatever flags a test sees come from the fields it changes itself. If a new tuning
// field produces a flag by default, it has to be silenced here, or every exact comparison built on
// this baseline breaks.
settings::LlamaTuning all_defaults_off() {
  settings::LlamaTuning t;
  t.llama_flash_attn = "auto";
  t.llama_spec_type = "none";
  t.llama_ubatch_size = 0;
  t.llama_mlock = false;
  // Zero here means no flag at all. An explicit "--cache-ram 0" comes from
  // llama_cache_ram_disabled instead.
  t.llama_cache_ram_mib = 0;
  // True is the silent value for this one: setting it to false is what adds
  // "--no-cache-idle-slots".
  t.llama_cache_idle_slots = true;
  return t;
}

// Compares the whole argument vector, so a flag that is extra, absent or out of order fails a
// case, not just a wrong value.
TEST(LlamaTuningArgs, EachFlagAndItsCondition) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; each writes
    // its values out in full.
    void (*change)(settings::LlamaTuning&);
    Args flags;
  };
  const std::vector<Case> cases = {
      {"all at their defaults", [](settings::LlamaTuning&) {}, {}},
      {"flash attention and cache types",
       [](settings::LlamaTuning& t) {
         t.llama_flash_attn = "on";
         t.llama_cache_type_k = "q8_0";
         t.llama_cache_type_v = "q8_0";
       },
       {"-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0"}},
      {"spec none ignores the numbers",
       [](settings::LlamaTuning& t) {
         t.llama_spec_draft_n_max = 4;
         t.llama_spec_ngram_size_m = 8;
       },
       {}},
      {"ngram only: no draft maximum",
       [](settings::LlamaTuning& t) {
         // The maximum of 16 is dropped because no part of the type is a draft one.
         t.llama_spec_type = "ngram-map-k4v";
         t.llama_spec_draft_n_max = 16;
       },
       {"--spec-type", "ngram-map-k4v"}},
      {"draft and ngram",
       [](settings::LlamaTuning& t) {
         // The type is a comma-separated list, and each number follows the part it belongs to:
         // draft-mtp brings in the 3, and the ngram part both brings in the 8 and gives its flag
         // its name, "--spec-" + "ngram-map-k4v" + "-size-m".
         t.llama_spec_type = "draft-mtp,ngram-map-k4v";
         t.llama_spec_draft_n_max = 3;
         t.llama_spec_ngram_size_m = 8;
       },
       {"--spec-type", "draft-mtp,ngram-map-k4v", "--spec-draft-n-max", "3", "--spec-ngram-map-k4v-size-m", "8"}},
      {"white space around parts is kept in the value",
       [](settings::LlamaTuning& t) {
         // The parts are trimmed only for matching: " ngram-simple " still yields
         // "--spec-ngram-simple-size-m", while the value after "--spec-type" keeps its spaces.
         t.llama_spec_type = " draft-mtp , ngram-simple ";
         t.llama_spec_draft_n_max = 2;
         t.llama_spec_ngram_size_m = 4;
       },
       {"--spec-type", " draft-mtp , ngram-simple ", "--spec-draft-n-max", "2", "--spec-ngram-simple-size-m", "4"}},
      {"numbers, booleans and load mode",
       [](settings::LlamaTuning& t) {
         t.swa_full = true;
         t.llama_ubatch_size = 512;
         t.llama_batch_size = 2048;
         // Memory locking and no-mmap share the one "-lm" flag. With both set, mlock wins and
         // "none" is not emitted.
         t.llama_mlock = true;
         t.llama_no_mmap = true;
         t.llama_kv_unified = true;
         t.llama_threads = 6;
         t.llama_cache_reuse = 256;
       },
       {"--swa-full", "-ub", "512", "-b", "2048", "-lm", "mlock", "--kv-unified", "-t", "6", "--cache-reuse", "256"}},
      {"explicit load mode wins",
       [](settings::LlamaTuning& t) {
         t.llama_load_mode = "dio";
         t.llama_mlock = true;
       },
       {"-lm", "dio"}},
      {"no-mmap alone", [](settings::LlamaTuning& t) { t.llama_no_mmap = true; }, {"-lm", "none"}},
      {"cache disabled wins over its size",
       [](settings::LlamaTuning& t) {
         // The size of 4096 must not appear: one "--cache-ram" with 0 is expected, not two
         // competing values.
         t.llama_cache_ram_disabled = true;
         t.llama_cache_ram_mib = 4096;
         t.llama_cache_idle_slots = false;
       },
       {"--cache-ram", "0", "--no-cache-idle-slots"}},
      {"cache size", [](settings::LlamaTuning& t) { t.llama_cache_ram_mib = 4096; }, {"--cache-ram", "4096"}},
      {"slot save off ignores the directory", [](settings::LlamaTuning& t) { t.llama_slot_save = false; }, {}},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each case, so changes don't leak from one row into the next.
    auto t = all_defaults_off();
    c.change(t);
    // The slot directory is passed in every case, which shows that a directory alone adds no
    // "--slot-save-path".
    EXPECT_EQ(llama_tuning_args(t, std::filesystem::path("/d/kv-slots")), c.flags) << c.name;
  }
  auto t = all_defaults_off();
  t.llama_slot_save = true;
  EXPECT_EQ(llama_tuning_args(t, std::filesystem::path("/d/kv-slots")), (Args{"--slot-save-path", "/d/kv-slots"}));
  // The signature leaves the slot directory out: the arguments just checked hold two entries, yet
  // the signature is empty.
  EXPECT_EQ(llama_tuning_signature(t), "");
  t.llama_threads = 4;
  EXPECT_EQ(llama_tuning_signature(t), "-t 4");
}

TEST(LlamaServerArgs, RowsInOrderWithTheirConditions) {
  models::LlamaModelSpec spec;
  spec.id = "m";
  spec.context_length = 262144;
  spec.n_slots = 2;
  auto tuning = all_defaults_off();
  tuning.llama_threads = 4;
  LaunchFiles files{"/d/models/m/m.gguf", std::nullopt, std::nullopt};
  // With no overrides in the last two arguments, the context comes from the spec (262144) and
  // "-ngl" is 99. The absent optional files leave no trace, and the tuning flags close the line.
  EXPECT_EQ(llama_server_args(spec, files, tuning, std::nullopt, 8714, std::nullopt, std::nullopt),
            (Args{"-m", "/d/models/m/m.gguf", "-c", "262144", "-np", "2", "--port", "8714", "--host", "127.0.0.1",
                  "-ngl", "99", "--jinja", "--no-webui", "-t", "4"}));
  files.mmproj = "/d/p.gguf";
  files.drafter = "/d/dr.gguf";
  tuning.llama_spec_type = "draft-mtp";
  spec.moe_stream = models::MoeStreamConfig{.cache_gib = 12, .io_threads = 3};
  // Now 65536 takes the place of the spec's context, and 40 replaces 99 for the model and is
  // reused as "-ngld" for the drafter. The 12 GiB cache is written "12G". File and streaming rows
  // go between the fixed rows and the tuning flags.
  EXPECT_EQ(llama_server_args(spec, files, tuning, std::nullopt, 8720, 65536, 40), (Args{"-m",
                                                                                         "/d/models/m/m.gguf",
                                                                                         "-c",
                                                                                         "65536",
                                                                                         "-np",
                                                                                         "2",
                                                                                         "--port",
                                                                                         "8720",
                                                                                         "--host",
                                                                                         "127.0.0.1",
                                                                                         "-ngl",
                                                                                         "40",
                                                                                         "--jinja",
                                                                                         "--no-webui",
                                                                                         "--mmproj",
                                                                                         "/d/p.gguf",
                                                                                         "--spec-draft-model",
                                                                                         "/d/dr.gguf",
                                                                                         "-ngld",
                                                                                         "40",
                                                                                         "--moe-stream",
                                                                                         "--moe-stream-cache",
                                                                                         "12G",
                                                                                         "--moe-stream-io-threads",
                                                                                         "3",
                                                                                         "--spec-type",
                                                                                         "draft-mtp",
                                                                                         "-t",
                                                                                         "4"}));
}

TEST(UpstreamDefect, MitigationByBuildTag) {
  // The third value is the first build that no longer needs the mitigation: 9876 is still engaged,
  // 9900 itself is not.
  const UpstreamDefect fixed{1, 9000, 9900, false};
  // The final true turns the mitigation off whatever the tag, even for "x", which holds no number.
  const UpstreamDefect retired{1, 9000, std::nullopt, true};
  struct Case {
    const UpstreamDefect& defect;
    const char* tag;
    bool engaged;
  };
  // A tag that can't be read as a number keeps the mitigation on. "b99999999999" shows it: taken
  // as a number it would lie far above 9900 and give false, but it overflows 32 bits and counts as
  // unreadable. The leading "b" and a plus sign are optional.
  const std::vector<Case> cases = {
      {fixed, "b9876", true},
      {fixed, "b+9876", true},
      {fixed, "9876", true},
      {fixed, "b9900", false},
      {fixed, "", true},
      {fixed, "b", true},
      {fixed, "b99999999999", true},
      {retired, "b1", false},
      {retired, "x", false},
      {kDefect27148, "b10276", true},
      {kDefect27148, "b99999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mitigation_engaged_for_tag(c.defect, c.tag), c.engaged) << c.tag;
}

// "speculative.types" is one key with a dot in its name, not a path: the nested "speculative"
// object gives no answer. A wrong type, an absent level or a root that isn't an object also gives
// nullopt rather than an error.
TEST(RealPropsSpecTypes, OnlyAStringAtTheDottedKey) {
  struct Case {
    const char* props;
    std::optional<std::string> types;
  };
  const std::vector<Case> cases = {
      {R"({"default_generation_settings":{"params":{"speculative.types":"ngram-map-k4v"}}})", "ngram-map-k4v"},
      {R"({"default_generation_settings":{"params":{"speculative.types":["a"]}}})", std::nullopt},
      {R"({"default_generation_settings":{}})", std::nullopt},
      {R"({"default_generation_settings":{"params":{"speculative":{"types":"x"}}}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(real_props_spec_types(json::parse(c.props).value()), c.types) << c.props;
}

}  // namespace
}  // namespace zv::engine::llama
