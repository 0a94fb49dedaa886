/*
 * Checks the llama-server tuning record: its JSON form, its choice lists and number ranges, the
 * cache limit derived from the model catalog, and the merging of patches. A merge first checks the
 * members the patch sets and stops if one fails; after that it validates the merged record, which
 * is where rules spanning two members apply. Reading a stored record checks types but not values,
 * so a bad stored value comes to light at the next merge. The helpers at the top rebuild the
 * expected messages, and the tables compare them word for word.
 */
#include "settings/llama_tuning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "models/catalog_index.hpp"
#include "settings/settings_test_support.hpp"

using namespace zv::settings;

namespace zv {
namespace {

using settings_test::patch_of;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Messages = std::vector<std::string>;

// Fixes names, order and defaults of the stored record. Zeros and the empty load mode stand for
// unset or disabled, and both pass validation. The order differs from that of the patch, which
// puts llama_cache_ram_disabled last.
const std::string kLlamaDefaultsJson =
    R"({"llama_flash_attn":"on","llama_cache_type_k":"f16","llama_cache_type_v":"f16",)"
    R"("llama_spec_type":"ngram-map-k4v","swa_full":false,"llama_ubatch_size":1536,"llama_mlock":true,)"
    R"("llama_no_mmap":false,"llama_load_mode":"","llama_slot_save":false,"llama_cache_reuse":0,)"
    R"("llama_cache_ram_mib":12800,"llama_batch_size":0,"llama_kv_unified":false,"llama_threads":0,)"
    R"("llama_cache_idle_slots":true,"llama_cache_ram_disabled":false,"llama_spec_draft_n_max":0,)"
    R"("llama_spec_ngram_size_m":0})";

// The message quotes the accepted names in this order, so a new technique has to be added here at
// the same position as in the validator.
const std::string kSpecList =
    "none, draft-simple, draft-eagle3, draft-mtp, draft-dflash, ngram-simple, ngram-map-k, ngram-map-k4v, ngram-mod, "
    "ngram-cache";

// Quotes the value in full. Long values are cut in the real message, so the cases with 5000
// characters spell out their text instead of using this helper.
std::string one_of(const std::string& key, const std::string& list, const std::string& value) {
  return key + " must be one of " + list + " — got '" + value +
         "', which llama-server would reject at startup, surfacing as an opaque model-load failure";
}
std::string flash(const std::string& value) { return one_of("llama_flash_attn", "on, off, auto", value); }
// Quotes the whole list as given, not the empty piece, which would show nothing to the reader.
std::string spec_empty(const std::string& value) {
  return "llama_spec_type must not contain an empty entry — got '" + value + "'";
}
// Names the offending piece with surrounding blanks removed, then the full value untouched: for
// "ngram-mod,  eagle , also-bad" the piece is "eagle". Only the first unknown piece is reported.
std::string spec_unknown(const std::string& piece, const std::string& value) {
  return "llama_spec_type must be one of " + kSpecList + " (or a comma-separated list of them) — got '" + piece +
         "' in '" + value + "', which llama-server would reject at startup, surfacing as an opaque model-load failure";
}
std::string spec_none(const std::string& value) {
  return "llama_spec_type cannot combine 'none' with another technique — got '" + value + "'";
}
// The second number is the effective micro-batch size, not always the stored one: an
// llama_ubatch_size of 0 is reported, and calculated with, as 512.
std::string batch_multiple(std::uint32_t batch, std::uint32_t ubatch) {
  return "llama_batch_size " + std::to_string(batch) +
         " must be an exact multiple of the effective llama_ubatch_size " + std::to_string(ubatch) +
         " — llama.cpp's own internal n_batch % n_ubatch == 0 assertion would otherwise abort the server at load "
         "(confirmed via a string scan of this machine's own libllama.dylib)";
}
// 0 is a legal value outside the range, and the unset argument is the phrase that says what it
// means for this key.
std::string range(const std::string& key, const std::string& unset, std::uint32_t max, std::uint32_t value) {
  return key + " must be 0 (" + unset + ") or between 1 and " + std::to_string(max) + " — got " + std::to_string(value);
}
std::string batch_range(std::uint32_t v) {
  return range("llama_batch_size", "unset, use llama-server's own default", 8192, v);
}
// 65536 is the ceiling that the built-in catalog gives. It is not a fixed limit, so a larger
// built-in model would change this number and the cases around it.
std::string cache_ram(std::uint32_t v) {
  return range("llama_cache_ram_mib", "unset, use llama-server's own 8192 MiB default", 65536, v);
}

TEST(LlamaTuningDefaults, PassValidationAndRoundTripByteForByte) {
  const LlamaTuning defaults;
  EXPECT_THAT(defaults.validate(), IsEmpty());
  EXPECT_EQ(json::to_string(defaults), kLlamaDefaultsJson);
  // Reads the literal, not the text just written, so the accepted input is pinned independently of
  // the writer.
  auto back = json::read<LlamaTuning>(kLlamaDefaultsJson);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, defaults);
  auto from_empty = json::read<LlamaTuning>("{}");
  ASSERT_TRUE(from_empty.ok());
  EXPECT_EQ(*from_empty, defaults);
}

// Bytes are rounded down to whole MiB, then up to a power of two, with 32768 as the floor. For
// 56000000000 bytes that is 53405 MiB and then 65536. A value that already is a power of two stays
// as it is.
TEST(LlamaTuningCeiling, FromTheLargestRequirement) {
  constexpr std::uint64_t MiB = 1'048'576;
  // The last two rows cover the top of the 32-bit result. 2^51 bytes are 2^31 MiB, the largest
  // power of two that fits; the 64-bit maximum would need 2^44 and is capped at 2^32 - 1 instead
  // of wrapping round.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 32768},
      {MiB, 32768},                    // below 2 MiB
      {2 * MiB, 32768},                // a small power of two, raised
      {32768 * MiB, 32768},            // exactly the floor
      {32769 * MiB, 65536},            // just above: the next power of two
      {56'000'000'000, 65536},         // the largest built-in model, 53405 MiB
      {(65536 + 1) * MiB - 1, 65536},  // rounds down to 65536 MiB
      {std::uint64_t{1} << 51, std::uint32_t{1} << 31},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max()},  // saturates
  };
  for (const auto& [bytes, ceiling] : cases) {
    EXPECT_EQ(llama_cache_ram_ceiling_from_bytes(bytes), ceiling) << bytes;
  }
  // Called without an index, the limit depends on the built-in models alone.
  EXPECT_EQ(llama_cache_ram_mib_max(), 65536u) << "the built-in catalog alone";
}

// A fetched llama.cpp entry as the catalog index stores it.
models::AdapterManifestEntry fetched_gguf(std::string id, std::uint64_t required_ram_bytes) {
  // The size doubles as the content version, so two entries with the same id but different sizes
  // count as different versions.
  models::AdapterManifestEntry e;
  e.schema_version = "1";
  e.content_version = std::to_string(required_ram_bytes);  // specs are rebuilt per content version
  e.id = std::move(id);
  // Must read e.id, because the parameter id has been moved from on the line above.
  e.claude_alias = "claude-" + e.id + "-fetched";
  e.repo_id = "org/repo";
  e.gguf_filename = "model.gguf";
  e.required_ram_bytes = required_ram_bytes;
  e.engine = models::ManifestEngineId::llama;
  e.engine_channel = models::EngineChannel{"b9000", "https://github.com/org/releases", std::nullopt, std::nullopt};
  return e;
}

// The steps build on one another in a single index, so their order matters: the third entry
// replaces the second under the same id.
TEST(LlamaTuningCeiling, FollowsTheFetchedCatalog) {
  models::CatalogIndex index;
  EXPECT_EQ(llama_cache_ram_mib_max(index), 65536u);
  // A fetched model that is not in the built-in table does not count.
  ASSERT_TRUE(index.apply_manifest_entry(fetched_gguf("some-new-model-gguf", 200'000'000'000)).ok());
  // If this model counted, its 200000000000 bytes (190734 MiB) would raise the limit to 262144.
  EXPECT_EQ(llama_cache_ram_mib_max(index), 65536u);
  // One that replaces a built-in model counts with its own figure: 100 GB is 95367 MiB.
  ASSERT_TRUE(index.apply_manifest_entry(fetched_gguf("qwen3.8-27b-q4-k-m-gguf", 100'000'000'000)).ok());
  // 95367 MiB lies above 65536, so the next power of two is 131072.
  EXPECT_EQ(llama_cache_ram_mib_max(index), 131072u);
  // Replacing it by a small one leaves the largest built-in requirement (56 GB).
  ASSERT_TRUE(index.apply_manifest_entry(fetched_gguf("qwen3.8-27b-q4-k-m-gguf", 1'000'000)).ok());
  // The limit can fall again: it is worked out from the current entries, not kept as the highest
  // value seen. The replacement is below 1 MiB, so another built-in model now decides.
  EXPECT_EQ(llama_cache_ram_mib_max(index), 65536u);
}

// base_change prepares the stored record before the patch is merged; null means plain defaults.
struct LlamaMergeCase {
  std::string name;
  std::function<void(LlamaTuning&)> base_change;  // may be null
  std::string patch;
  Messages expected;  // empty: accepted
};

// The batch rule uses the merged values: 3072 is 2 * 1536 and passes, 1000 does not, and with the
// micro-batch unset 1024 passes as 2 * 512. A batch of 9000 breaks the range too, and that stops
// the merge before the multiple is looked at. Over-long text is cut to its first 64 characters
// with the full length added: "ngram-mod," takes 10 of them, which leaves 54 of the 5000 z.
TEST(LlamaTuningMerge, MemberByValue) {
  const std::vector<LlamaMergeCase> cases = {
      {"flash on", nullptr, R"({"llama_flash_attn":"auto"})", {}},
      {"flash yes", nullptr, R"({"llama_flash_attn":"yes"})", {flash("yes")}},
      {"flash is case-sensitive", nullptr, R"({"llama_flash_attn":"On"})", {flash("On")}},
      {"flash is not trimmed", nullptr, R"({"llama_flash_attn":" on"})", {flash(" on")}},
      {"empty load mode means unset", nullptr, R"({"llama_load_mode":""})", {}},
      {"load mode", nullptr, R"({"llama_load_mode":"mmap+mlock"})", {}},
      {"bad load mode",
       nullptr,
       R"({"llama_load_mode":"MMAP"})",
       {one_of("llama_load_mode", "none, mmap, mlock, mmap+mlock, dio", "MMAP")}},
      {"cache type k", nullptr, R"({"llama_cache_type_k":"q8_0","llama_cache_type_v":"iq4_nl"})", {}},
      {"bad cache types",
       nullptr,
       R"({"llama_cache_type_k":"Q8_0","llama_cache_type_v":"q2_k"})",
       {one_of("llama_cache_type_k", "f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1", "Q8_0"),
        one_of("llama_cache_type_v", "f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1", "q2_k")}},
      {"spec list trimmed", nullptr, R"({"llama_spec_type":"ngram-map-k4v, draft-mtp"})", {}},
      {"spec none alone", nullptr, R"({"llama_spec_type":"none"})", {}},
      {"spec trailing comma", nullptr, R"({"llama_spec_type":"ngram-map-k4v,"})", {spec_empty("ngram-map-k4v,")}},
      {"spec empty", nullptr, R"({"llama_spec_type":""})", {spec_empty("")}},
      {"spec blank piece",
       nullptr,
       R"({"llama_spec_type":"ngram-mod, ,draft-mtp"})",
       {spec_empty("ngram-mod, ,draft-mtp")}},
      {"spec none combined", nullptr, R"({"llama_spec_type":"none,ngram-mod"})", {spec_none("none,ngram-mod")}},
      {"spec none twice", nullptr, R"({"llama_spec_type":"none,none"})", {spec_none("none,none")}},
      {"spec upper case", nullptr, R"({"llama_spec_type":"NGRAM-MOD"})", {spec_unknown("NGRAM-MOD", "NGRAM-MOD")}},
      {"spec first unknown piece named trimmed",
       nullptr,
       R"({"llama_spec_type":"ngram-mod,  eagle , also-bad"})",
       {spec_unknown("eagle", "ngram-mod,  eagle , also-bad")}},
      {"spec unknown wins over none",
       nullptr,
       R"({"llama_spec_type":"none,bogus"})",
       {spec_unknown("bogus", "none,bogus")}},
      {"long choice quoted by an excerpt",
       nullptr,
       R"({"llama_flash_attn":")" + std::string(5000, 'y') + R"("})",
       {"llama_flash_attn must be one of on, off, auto — got '" + std::string(64, 'y') +
        "\u2026' (5000 characters), which llama-server would reject at startup, surfacing as an opaque model-load "
        "failure"}},
      {"long spec list quoted by an excerpt",
       nullptr,
       R"({"llama_spec_type":"ngram-mod,)" + std::string(5000, 'z') + R"("})",
       {"llama_spec_type must be one of " + kSpecList + " (or a comma-separated list of them) — got '" +
        std::string(64, 'z') + "\u2026' (5000 characters) in 'ngram-mod," + std::string(54, 'z') +
        "\u2026' (5010 characters), which llama-server would reject at startup, surfacing as an opaque model-load "
        "failure"}},
      {"ubatch 8193",
       nullptr,
       R"({"llama_ubatch_size":8193})",
       {range("llama_ubatch_size", "unset, use llama-server's own default", 8192, 8193)}},
      {"cache reuse 8193",
       nullptr,
       R"({"llama_cache_reuse":8193})",
       {range("llama_cache_reuse", "disabled, llama.cpp's own default", 8192, 8193)}},
      {"cache reuse 8192", nullptr, R"({"llama_cache_reuse":8192})", {}},
      {"cache ram at the ceiling", nullptr, R"({"llama_cache_ram_mib":65536})", {}},
      {"cache ram above the ceiling", nullptr, R"({"llama_cache_ram_mib":65537})", {cache_ram(65537)}},
      {"cache ram 0", nullptr, R"({"llama_cache_ram_mib":0})", {}},
      {"batch not a multiple of the default ubatch",
       nullptr,
       R"({"llama_batch_size":1000})",
       {batch_multiple(1000, 1536)}},
      {"batch a multiple", nullptr, R"({"llama_batch_size":3072})", {}},
      {"batch against unset ubatch", nullptr, R"({"llama_ubatch_size":0,"llama_batch_size":1024})", {}},
      {"batch against unset ubatch refused",
       nullptr,
       R"({"llama_ubatch_size":0,"llama_batch_size":1000})",
       {batch_multiple(1000, 512)}},
      {"batch out of range gives only the range message", nullptr, R"({"llama_batch_size":9000})", {batch_range(9000)}},
      {"batch multiple of the stored ubatch",
       [](auto& t) { t.llama_ubatch_size = 1000; },
       R"({"llama_batch_size":2000})",
       {}},
      {"threads 1024", nullptr, R"({"llama_threads":1024})", {}},
      {"threads 1025",
       nullptr,
       R"({"llama_threads":1025})",
       {range("llama_threads", "unset, use llama-server's own auto-detect", 1024, 1025)}},
      {"draft 256", nullptr, R"({"llama_spec_draft_n_max":256})", {}},
      {"draft 257",
       nullptr,
       R"({"llama_spec_draft_n_max":257})",
       {range("llama_spec_draft_n_max", "unset, use llama-server's own default of 3", 256, 257)}},
      {"ngram 256", nullptr, R"({"llama_spec_ngram_size_m":256})", {}},
      {"ngram 257",
       nullptr,
       R"({"llama_spec_ngram_size_m":257})",
       {range("llama_spec_ngram_size_m", "unset, use llama-server's own default of 48", 256, 257)}},
      // A patch member's own failure stops before the merged record (and its multiple rule) is looked at.
      {"flash and batch: only the flash message",
       nullptr,
       R"({"llama_flash_attn":"yes","llama_batch_size":1000})",
       {flash("yes")}},
      {"several patch members in rule order",
       nullptr,
       R"({"llama_spec_ngram_size_m":300,"llama_threads":2000,"llama_load_mode":"x","llama_flash_attn":"no"})",
       {flash("no"), one_of("llama_load_mode", "none, mmap, mlock, mmap+mlock, dio", "x"),
        range("llama_threads", "unset, use llama-server's own auto-detect", 1024, 2000),
        range("llama_spec_ngram_size_m", "unset, use llama-server's own default of 48", 256, 300)}},
      // A stored value that breaks a rule refuses every patch until one repairs it.
      {"stored threads 5000, untouched",
       [](auto& t) { t.llama_threads = 5000; },
       R"({"llama_mlock":false})",
       {range("llama_threads", "unset, use llama-server's own auto-detect", 1024, 5000)}},
      {"stored threads 5000, repaired", [](auto& t) { t.llama_threads = 5000; }, R"({"llama_threads":8})", {}},
      {"stored bad flash and batch, both reported",
       [](auto& t) {
         // With an empty patch nothing fails early, so the merged record is checked as a whole and
         // both problems appear. The same kind of values inside a patch give the flash message
         // alone.
         t.llama_flash_attn = "maybe";
         t.llama_batch_size = 1000;
       },
       R"({})",
       {flash("maybe"), batch_multiple(1000, 1536)}},
      {"nulls change nothing", nullptr, R"({"llama_flash_attn":null,"llama_threads":null})", {}},
  };
  for (const auto& c : cases) {
    LlamaTuning base;
    // Calling an empty std::function throws, hence the test for null.
    if (c.base_change) c.base_change(base);
    const LlamaTuningPatch patch = patch_of<LlamaTuningPatch>(c.patch);
    const auto result = merge_and_validate_llama_tuning_patch(base, patch);
    if (c.expected.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << ::testing::PrintToString(result.messages());
      // Validation must not alter what it accepts, so the result has to equal the plain, unchecked
      // merge of the same patch.
      EXPECT_EQ(result.value(), apply_llama_tuning_patch_unchecked(base, patch)) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      // The full list is compared, so an extra message fails the case just as a missing one does.
      EXPECT_EQ(result.messages(), c.expected) << c.name;
    }
  }
}

TEST(LlamaTuningMerge, SetMembersReplaceAndTheRestStay) {
  LlamaTuning base;
  base.llama_threads = 6;
  // The unchecked variant applies set members without judging them, which isolates the copying
  // from the rules.
  const LlamaTuning merged = apply_llama_tuning_patch_unchecked(
      base,
      patch_of<LlamaTuningPatch>(R"({"llama_spec_type":"ngram-map-k4v, draft-mtp","llama_cache_ram_disabled":true,)"
                                 R"("llama_mlock":false,"llama_load_mode":""})"));
  // llama_load_mode needs no line of its own here: the patch sets it to the empty string, which is
  // already the default.
  LlamaTuning expected = base;
  expected.llama_spec_type = "ngram-map-k4v, draft-mtp";  // stored with its space
  expected.llama_cache_ram_disabled = true;
  expected.llama_mlock = false;
  EXPECT_EQ(merged, expected);
}

TEST(LlamaTuningRead, StoredRecordRules) {
  auto t = json::read<LlamaTuning>(R"({"llama_threads":5000,"extra_key":{"x":1},"llama_flash_attn":"weird"})");
  ASSERT_TRUE(t.ok()) << t.error();
  // 5000 is above the limit of 1024, and the read still succeeds. A merge then refuses patches
  // until one brings the value back into range.
  EXPECT_EQ(t->llama_threads, 5000u) << "values are taken as stored";
  EXPECT_EQ(t->llama_flash_attn, "weird");
  EXPECT_EQ(t->llama_spec_ngram_size_m, 0u);
  // Unknown keys are tolerated on reading but not kept, so saving the record drops them.
  EXPECT_THAT(json::to_string(*t), ::testing::Not(HasSubstr("extra_key")));

  // Nothing is converted between types: a quoted number, a 0 for a boolean or a null for a plain
  // member is refused. 4294967296 is one more than 32 bits hold.
  for (const char* bad : {R"({"llama_threads":null})", R"({"llama_threads":"8"})", R"({"llama_threads":1.5})",
                          R"({"llama_threads":-1})", R"({"llama_threads":4294967296})", R"({"swa_full":0})",
                          R"({"llama_flash_attn":1})", R"({"llama_threads":1,"llama_threads":2})"}) {
    EXPECT_FALSE(json::read<LlamaTuning>(bad).ok()) << bad;
  }
  auto not_object = json::read<LlamaTuning>("3");
  ASSERT_FALSE(not_object.ok());
  EXPECT_THAT(not_object.error(), HasSubstr("struct LlamaTuning"));
}

TEST(LlamaTuningPatchJson, ReadAndWriteRules) {
  // One missing letter is enough. A stored record would skip this key silently, whereas a patch
  // names it, so a mistyped change cannot look as if it had worked.
  auto unknown = json::read<LlamaTuningPatch>(R"({"llama_thread":4})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error(), HasSubstr("`llama_thread`"));
  EXPECT_THAT(unknown.error(),
              HasSubstr("`llama_cache_idle_slots`, `llama_spec_draft_n_max`, `llama_spec_ngram_size_m`, "
                        "`llama_cache_ram_disabled`"))
      << "accepted keys listed in patch order";
  // A repeated key is refused even when both values are the same.
  for (const char* bad : {R"({"llama_threads":"4"})", R"({"llama_mlock":"true"})", R"({"llama_batch_size":-512})",
                          R"({"llama_threads":1,"llama_threads":1})"}) {
    EXPECT_FALSE(json::read<LlamaTuningPatch>(bad).ok()) << bad;
  }
  auto none = json::read<LlamaTuningPatch>("3");
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error(), HasSubstr("struct LlamaTuningPatch"));

  // A patch without set members writes no keys at all, not a row of nulls.
  EXPECT_EQ(json::to_string(LlamaTuningPatch{}), "{}");
  LlamaTuningPatch p;
  p.llama_cache_ram_disabled = true;
  p.llama_spec_ngram_size_m = 12;
  p.llama_flash_attn = "off";
  const std::string written = json::to_string(p);
  // llama_cache_ram_disabled was set first but is written last, as the patch order demands; in the
  // stored record it comes before the two draft and ngram numbers.
  EXPECT_EQ(written, R"({"llama_flash_attn":"off","llama_spec_ngram_size_m":12,"llama_cache_ram_disabled":true})");
  auto back = json::read<LlamaTuningPatch>(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(LlamaTuningChecks, StandaloneHelpers) {
  // The check returns an empty optional for a valid value and the message otherwise.
  EXPECT_FALSE(validate_one_of("x", "b", std::vector<std::string_view>{"a", "b"}).has_value());
  EXPECT_EQ(validate_one_of("mode", "B", std::vector<std::string_view>{"a", "b"}), one_of("mode", "a, b", "B"));
  // Tabs and line breaks around a piece are trimmed as well as spaces.
  EXPECT_FALSE(validate_spec_type_list("\tngram-mod ,draft-eagle3\n").has_value());
  EXPECT_FALSE(validate_llama_cache_ram_mib(0).has_value());
  EXPECT_FALSE(validate_llama_cache_ram_mib(1).has_value());
  // The largest 32-bit number must be refused and printed like any other, with no wrap-around in
  // the comparison or in the text.
  EXPECT_EQ(validate_llama_cache_ram_mib(std::numeric_limits<std::uint32_t>::max()),
            cache_ram(std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace
}  // namespace zv
