/*
 * Pins how MLX tuning values are validated, merged from patches and written as JSON, comparing
 * refusals by their full text. The string builders rebuild each refusal around the offending
 * value, and the merge table lists them in the order the validator must return them. Patches start
 * as JSON text, are merged onto a default or stored tuning, and come back as a merged value or a
 * list of messages. The start bound is tested apart, first from plain numbers and then from a
 * catalog index whose entries are applied in a set order.
 */
#include "settings/mlx_tuning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "models/catalog_index.hpp"
#include "settings/settings_test_support.hpp"

using namespace zv::settings;

namespace zv {
namespace {

using settings_test::patch_of;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Messages = std::vector<std::string>;

// Compared as text, so the member order and the 0.0 of the float are part of the expectation.
const std::string kMlxDefaultsJson =
    R"({"mlx_kv_bits":0.0,"mlx_kv_quant_scheme":"uniform","mlx_kv_group_size":0,"mlx_quantized_kv_start":0,)"
    R"("mlx_dflash_block_tokens":4,"mlx_dflash_draft_bits":4})";

// Takes the number as text because the message prints it in short form: a stored 4.0 appears as
// "4".
std::string blocked(const std::string& bits) {
  return "mlx_kv_bits is not yet supported: mlx_calibration::kv_bytes_per_token_from_config_json still hardcodes "
         "fp16 (2 bytes/element) and has not been wired to read a real per-tuning value, so turning on KV "
         "quantization here would silently corrupt Zorvane's own context-window sizing, compaction thresholds, and "
         "RAM-fit admission checks — got " +
         bits + ". Blocked until that wiring lands; see MlxTuning::mlx_kv_bits's own doc comment.";
}
std::string bits_range(const std::string& bits) {
  return "mlx_kv_bits must be 0 (unset, fp16 KV cache) or between 1 and 8 — got " + bits;
}
// Doubling shows the rule: 3.5 gives 7 and passes, 3.25 gives 6.5 and is refused.
std::string half_integer(const std::string& bits) {
  return "mlx_kv_bits must be a whole number or a half-integer (e.g. 4 or 3.5) — mlx_vlm's own TurboQuant "
         "validation rejects any finer granularity — got " +
         bits;
}
// For widths that pass the range and half-integer rules and still are not in the list, such as 7.
// The table expects no such message for 9, 3.25 or 3.5.
std::string uniform_widths(const std::string& bits) {
  return "mlx_kv_bits " + bits +
         " with mlx_kv_quant_scheme \"uniform\" must be one of [2.0, 3.0, 4.0, 5.0, 6.0, 8.0] (mx.quantize's real "
         "affine-mode bit widths) — an out-of-set value would spawn successfully and only fail once a request "
         "crosses mlx_quantized_kv_start tokens";
}
std::string scheme(const std::string& value) {
  return "mlx_kv_quant_scheme must be one of uniform, turboquant — got '" + value +
         "', which llama-server would reject at startup, surfacing as an opaque model-load failure";
}
// A set, not a range: 96 lies between two accepted sizes and is refused.
std::string group(std::uint32_t v) {
  return "mlx_kv_group_size must be 0 (unset, use mlx_vlm's own 64 default) or one of [32, 64, 128] — mx.quantize's "
         "real affine-mode group sizes — got " +
         std::to_string(v);
}
// The upper figure is written out, so it has to agree with the bound that the built-in catalog
// gives.
std::string start(std::uint32_t v) {
  return "mlx_quantized_kv_start must be 0 (unset, use mlx_vlm's own 5000 default) or between 1 and 262144 — got " +
         std::to_string(v);
}
std::string block(std::uint32_t v) {
  return "mlx_dflash_block_tokens must be 0 (unset, inherit the drafter checkpoint's own block_size) or between 1 "
         "and 8 — got " +
         std::to_string(v) +
         ". Upstream clamps anything above the checkpoint's width down to it, so a larger value would be silently "
         "ignored rather than honoured";
}
// Zero is a choice of its own here, not the default, which is 4.
std::string draft_bits(std::uint32_t v) {
  return "mlx_dflash_draft_bits must be one of [0, 4, 8] (0 = the drafter's own bf16 weights) — got " +
         std::to_string(v);
}

TEST(MlxTuningDefaults, PassValidationAndRoundTripByteForByte) {
  const MlxTuning defaults;
  EXPECT_THAT(defaults.validate(), IsEmpty());
  EXPECT_EQ(json::to_string(defaults), kMlxDefaultsJson);
  // Reads the constant, not the text just written, so a fault in the writer cannot hide one in the
  // reader.
  auto back = json::read<MlxTuning>(kMlxDefaultsJson);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, defaults);
}

// One patch, merged onto the defaults, with the complete list of refusals it must produce, in
// order.
struct MlxMergeCase {
  std::string name;
  std::string patch;
  Messages expected;  // empty: accepted
};

TEST(MlxTuningMerge, MemberByValue) {
  // A case that names only the bits keeps the default "uniform" scheme, so 7 alone draws two
  // messages and 7 with "turboquant" one. The case with every rule names its members in reverse,
  // which shows that the messages follow the validator's order and not the patch's.
  const std::vector<MlxMergeCase> cases = {
      {"kv bits 4", R"({"mlx_kv_bits":4})", {blocked("4")}},
      {"kv bits 7 uniform", R"({"mlx_kv_bits":7})", {uniform_widths("7"), blocked("7")}},
      {"kv bits 7 turboquant", R"({"mlx_kv_bits":7,"mlx_kv_quant_scheme":"turboquant"})", {blocked("7")}},
      {"kv bits 9", R"({"mlx_kv_bits":9})", {bits_range("9"), blocked("9")}},
      {"kv bits 3.25", R"({"mlx_kv_bits":3.25})", {half_integer("3.25"), blocked("3.25")}},
      {"kv bits 3.5", R"({"mlx_kv_bits":3.5})", {blocked("3.5")}},
      {"kv bits -0.5", R"({"mlx_kv_bits":-0.5})", {bits_range("-0.5"), blocked("-0.5")}},
      {"kv bits 0.0", R"({"mlx_kv_bits":0.0})", {}},
      {"scheme turboquant", R"({"mlx_kv_quant_scheme":"turboquant"})", {}},
      {"scheme Uniform", R"({"mlx_kv_quant_scheme":"Uniform"})", {scheme("Uniform")}},
      {"group 32", R"({"mlx_kv_group_size":32})", {}},
      {"group 64", R"({"mlx_kv_group_size":64})", {}},
      {"group 128", R"({"mlx_kv_group_size":128})", {}},
      {"group 16", R"({"mlx_kv_group_size":16})", {group(16)}},
      {"group 96", R"({"mlx_kv_group_size":96})", {group(96)}},
      {"group 256", R"({"mlx_kv_group_size":256})", {group(256)}},
      {"start at the bound", R"({"mlx_quantized_kv_start":262144})", {}},
      {"start above the bound", R"({"mlx_quantized_kv_start":262145})", {start(262145)}},
      {"block 0", R"({"mlx_dflash_block_tokens":0})", {}},
      {"block 8", R"({"mlx_dflash_block_tokens":8})", {}},
      {"block 9", R"({"mlx_dflash_block_tokens":9})", {block(9)}},
      {"draft bits 0", R"({"mlx_dflash_draft_bits":0})", {}},
      {"draft bits 8", R"({"mlx_dflash_draft_bits":8})", {}},
      {"draft bits 2", R"({"mlx_dflash_draft_bits":2})", {draft_bits(2)}},
      {"draft bits 16", R"({"mlx_dflash_draft_bits":16})", {draft_bits(16)}},
      {"every rule at once, the blocking rule last",
       R"({"mlx_dflash_draft_bits":3,"mlx_dflash_block_tokens":12,"mlx_quantized_kv_start":300000,)"
       R"("mlx_kv_group_size":48,"mlx_kv_quant_scheme":"fancy","mlx_kv_bits":7})",
       {uniform_widths("7"), scheme("fancy"), group(48), start(300000), block(12), draft_bits(3), blocked("7")}},
      {"nulls change nothing", R"({"mlx_kv_bits":null,"mlx_kv_quant_scheme":null})", {}},
  };
  for (const auto& c : cases) {
    // Text the reader refuses fails the test here, even though the empty patch that replaces it
    // could still merge.
    const MlxTuningPatch patch = patch_of<MlxTuningPatch>(c.patch);
    const auto result = merge_and_validate_mlx_tuning_patch(MlxTuning{}, patch);
    if (c.expected.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << ::testing::PrintToString(result.messages());
      // An accepted patch must land exactly as given, with no value clamped or rounded on the way.
      EXPECT_EQ(result.value(), apply_mlx_tuning_patch_unchecked(MlxTuning{}, patch)) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.messages(), c.expected) << c.name;
    }
  }
}

// Validation covers the merged whole, so a refused value already in storage blocks unrelated
// patches until a patch replaces it.
TEST(MlxTuningMerge, StoredValueRefusesPatchesThatLeaveItAlone) {
  // Reading does not validate: the 4 that a merge would refuse still loads.
  auto stored = json::read<MlxTuning>(R"({"mlx_kv_bits":4})");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->mlx_kv_bits, 4.0) << "loads unchanged";
  const auto untouched =
      merge_and_validate_mlx_tuning_patch(*stored, patch_of<MlxTuningPatch>(R"({"mlx_dflash_block_tokens":2})"));
  ASSERT_FALSE(untouched.ok());
  EXPECT_EQ(untouched.messages(), Messages{blocked("4")});
  // Zero clears the only member that differed from the defaults, so the result equals a fresh
  // tuning.
  const auto repaired = merge_and_validate_mlx_tuning_patch(*stored, patch_of<MlxTuningPatch>(R"({"mlx_kv_bits":0})"));
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(repaired.value(), MlxTuning{});
}

// Lengths under 262144 are raised to it, larger ones pass through, and the largest 64-bit length
// comes back as the largest 32-bit value.
TEST(MlxTuningStartBound, NeverBelowTheFloor) {
  EXPECT_EQ(mlx_quantized_kv_start_bound_from(0), 262144u);
  EXPECT_EQ(mlx_quantized_kv_start_bound_from(131072), 262144u);
  EXPECT_EQ(mlx_quantized_kv_start_bound_from(524288), 524288u);
  EXPECT_EQ(mlx_quantized_kv_start_bound_from(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(mlx_quantized_kv_start_bound(), 262144u) << "the built-in catalog alone";
}

// A fetched MLX entry as the catalog index stores it.
models::AdapterManifestEntry fetched_mlx(std::string id, std::uint64_t context_length) {
  models::AdapterManifestEntry e;
  e.schema_version = "1";
  e.content_version = std::to_string(context_length);  // specs are rebuilt per content version
  // Moved before the alias is built, which therefore reads e.id and not the emptied parameter.
  e.id = std::move(id);
  e.claude_alias = "claude-" + e.id + "-fetched";
  e.repo_id = "org/repo";
  e.gguf_filename = "weights";
  e.context_length = context_length;
  e.engine = models::ManifestEngineId::mlx;
  e.prefill_step_size = 2048;
  return e;
}

// The steps share one index, so their order matters: the last entry replaces the second under the
// same id.
TEST(MlxTuningStartBound, FollowsTheFetchedCatalog) {
  models::CatalogIndex index;
  ASSERT_TRUE(index.apply_manifest_entry(fetched_mlx("another-mlx-model", 1'048'576)).ok());
  EXPECT_EQ(mlx_quantized_kv_start_bound(index), 262144u) << "models outside the built-in table do not count";
  ASSERT_TRUE(index.apply_manifest_entry(fetched_mlx("qwen3.6-27b-4bit", 524288)).ok());
  EXPECT_EQ(mlx_quantized_kv_start_bound(index), 524288u);
  // The bound falls from 524288 back to the floor: it follows the entry now in the index, not the
  // highest figure seen.
  ASSERT_TRUE(index.apply_manifest_entry(fetched_mlx("qwen3.6-27b-4bit", 32768)).ok());
  EXPECT_EQ(mlx_quantized_kv_start_bound(index), 262144u) << "a smaller figure never lowers the bound";
}

TEST(MlxTuningJson, ReadAndWriteRules) {
  // A full tuning drops members it doesn't know, while a patch refuses them further down.
  auto t = json::read<MlxTuning>(R"({"mlx_kv_bits":3,"extra":true})");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->mlx_dflash_draft_bits, 4u) << "missing member takes its default";
  const std::string written = json::to_string(*t);
  EXPECT_THAT(written, HasSubstr(R"("mlx_kv_bits":3.0)")) << "an integer is read as a float";
  EXPECT_THAT(written, ::testing::Not(HasSubstr("extra")));

  // Null is refused here although a patch takes it as "no change". In the last text the repeated
  // member is the reason, since reading alone does not check group sizes.
  for (const char* bad : {R"({"mlx_kv_bits":null})", R"({"mlx_kv_bits":"4"})", R"({"mlx_kv_group_size":64.5})",
                          R"({"mlx_kv_group_size":-64})", R"({"mlx_kv_quant_scheme":true})",
                          R"({"mlx_kv_group_size":1,"mlx_kv_group_size":2})"}) {
    EXPECT_FALSE(json::read<MlxTuning>(bad).ok()) << bad;
  }

  // A misspelt member must not pass as an empty patch; the error names it and lists the accepted
  // ones.
  auto unknown = json::read<MlxTuningPatch>(R"({"mlx_kv_bit":4})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error(), HasSubstr("`mlx_kv_bit`"));
  EXPECT_THAT(unknown.error(), HasSubstr("`mlx_kv_bits`, `mlx_kv_quant_scheme`, `mlx_kv_group_size`, "
                                         "`mlx_quantized_kv_start`, `mlx_dflash_block_tokens`, "
                                         "`mlx_dflash_draft_bits`"));
  auto wrong_name = json::read<MlxTuningPatch>("[]");
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_THAT(wrong_name.error(), HasSubstr("struct MlxTuningPatch"));

  EXPECT_EQ(json::to_string(MlxTuningPatch{}), "{}");
  // The null member is left out of the output, and the others come out in the struct's order, not
  // the input's.
  const MlxTuningPatch p =
      patch_of<MlxTuningPatch>(R"({"mlx_dflash_draft_bits":8,"mlx_kv_bits":3.5,"mlx_kv_group_size":null})");
  EXPECT_EQ(json::to_string(p), R"({"mlx_kv_bits":3.5,"mlx_dflash_draft_bits":8})");
}

}  // namespace
}  // namespace zv
