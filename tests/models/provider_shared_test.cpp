/*
 * Pins the exact text that the model layer produces and accepts: short aliases made from model
 * ids, and the JSON forms of model rows, licence states, architectures and measurement conditions.
 * The alias tests run ids through the chunked form and, where an id yields no chunks, through the
 * hash body. The record tests compare whole serialized strings, so a renamed, added or reordered
 * member fails them. The reading tests also fix parts of the error messages. The tests share no
 * state and can run in any order.
 */
#include "models/provider_shared.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "util/uint128.hpp"

using namespace zv::models;

namespace {

using namespace zv;

// ---------------------------------------------------------------------------------------------- aliases

TEST(ModelAliases, BuiltinGgufIdsAreToldApart) {
  // Expected aliases by position in BUILTIN_GGUF_IDS. The loop takes its bound from that array, so
  // adding or moving an id there needs the same change here. The four-character tails appear where
  // two ids would otherwise share an alias, as with `claude-qw-en-3627-gg`.
  const char* expected[] = {
      "claude-qw-en-3627-gg",      "claude-mt-pq-we-n-3-gg", "claude-qw-en-3627-gg-y8vb",
      "claude-qw-en-3627-gg-9xvm", "claude-me-ta-mu-se-gg",  "claude-qw-en-3827-gg",
      "claude-qw-en-3827-gg-53om", "claude-or-ni-th-15-gg",  "claude-or-ni-th-15-gg-2jw3",
  };
  for (std::size_t i = 0; i < BUILTIN_GGUF_IDS.size(); ++i) {
    EXPECT_EQ(readable_alias(BUILTIN_GGUF_IDS[i], "gg"), expected[i]) << "position " << i;
  }
}

TEST(ModelAliases, WorkedExamples) {
  struct Case {
    std::string id;
    // None when the text after the last slash is empty, as in `org/`; both aliases then use the
    // hash body and drop the suffix.
    std::optional<std::string> chunks;
    std::string claude_gg;
    std::string codex_zv;
  };
  // The expected chunks follow from the part after the last slash, lower-cased, with everything
  // but ASCII letters and digits dropped and the first eight characters kept. Letter runs then
  // split into pairs and digit runs stay whole. For `acme/Falcon7-Instruct` that gives `falcon7i`,
  // then `fa-lc-on-7-i`; for `café9` it gives `caf9`, then `ca-f-9`.
  const Case cases[] = {
      {"acme/Falcon7-Instruct", "fa-lc-on-7-i", "claude-fa-lc-on-7-i-gg", "fa-lc-on-7-i-zv"},
      {"x/Y-Model_7B", "ym-od-el-7-b", "claude-ym-od-el-7-b-gg", "ym-od-el-7-b-zv"},
      {"org/", std::nullopt, "claude-021akr", "021akr"},
      {"", std::nullopt, "claude-000000", "000000"},
      {"mtp-qwen3.6-35b-a3b-gguf", "mt-pq-we-n-3", "claude-mt-pq-we-n-3-gg", "mt-pq-we-n-3-zv"},
      {"abcdefghij9", "ab-cd-ef-gh", "claude-ab-cd-ef-gh-gg", "ab-cd-ef-gh-zv"},
      {"ORG/ABC", "ab-c", "claude-ab-c-gg", "ab-c-zv"},
      {"org/abc", "ab-c", "claude-ab-c-gg", "ab-c-zv"},
      {"café9", "ca-f-9", "claude-ca-f-9-gg", "ca-f-9-zv"},
      {"@@scope/pkg1", "pk-g-1", "claude-pk-g-1-gg", "pk-g-1-zv"},
      {"a/b/", std::nullopt, "claude-" + legacy_hash_alias_body("a/b/"), legacy_hash_alias_body("a/b/")},
      // Not one of the eight ids (letter case differs), so not told apart.
      {"Qwen3.6-27B-Q3-K-M-GGUF", "qw-en-3627", "claude-qw-en-3627-gg", "qw-en-3627-zv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Checked apart from the aliases, so a failure shows whether the chunking or the assembly
    // around it changed.
    EXPECT_EQ(readable_alias_chunks(c.id), c.chunks);
    EXPECT_EQ(readable_alias(c.id, "gg"), c.claude_gg);
    EXPECT_EQ(readable_native_alias(c.id, "zv"), c.codex_zv);
  }
}

TEST(ModelAliases, OnlyTheGgufSuffixTellsBuiltinIdsApart) {
  // This id is a built-in one, yet it gets no extra tail here: neither another suffix nor the
  // native form with `gg` sets it off.
  EXPECT_EQ(readable_alias("qwen3.6-27b-q3-k-m-gguf", "zv"), "claude-qw-en-3627-zv");
  EXPECT_EQ(readable_native_alias("qwen3.6-27b-q3-k-m-gguf", "gg"), "qw-en-3627-gg");
}

TEST(ModelAliases, HashBodies) {
  struct Case {
    std::string text;
    std::string body;
  };
  // The body is a hash that starts at 0 and takes h * 31 + unit for each UTF-16 unit, written in
  // base 36 and padded with zeros to six characters. For `a`, h is 97 = 2 * 36 + 25, which gives
  // `2p` and so `00002p`. For `org/` in the table above, h is 3419595, which gives `021akr`.
  const Case cases[] = {
      {"abc", "0022ci"},
      {"a", "00002p"},
      {"", "000000"},
      // U+1F600 hashes as its two UTF-16 units 0xD83D, 0xDE00 (h = 1772899), not as one code point.
      {"\xF0\x9F\x98\x80", "011zz7"},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_hash_alias_body(c.text), c.body) << c.text;
  // Long texts wrap and may go negative; the body stays six characters.
  for (const char* text : {"claude-qw-en-3627-gg#qwen3.6-27b-q3-k-m-gguf", "a much longer text that wraps around"}) {
    // Six characters are enough for a signed 32-bit hash: its magnitude is at most 2147483648,
    // below 36^6 = 2176782336.
    EXPECT_EQ(legacy_hash_alias_body(text).size(), 6u) << text;
  }
}

TEST(ModelAliases, EditorsChoice) {
  EXPECT_TRUE(is_editors_choice("qwen3.6-35b-a3b-mxfp4"));
  EXPECT_TRUE(is_editors_choice("ornith-1.5-35b-a3b-q4-k-m-gguf"));
  // Differs from the first id only in its capital Q, so the match must be case-sensitive.
  EXPECT_FALSE(is_editors_choice("Qwen3.6-35b-a3b-mxfp4"));
  EXPECT_FALSE(is_editors_choice("qwen3.6-27b-4bit"));
}

// ---------------------------------------------------------------------------------------------- records

TEST(ModelRow, EmptyRowWritesEveryMemberInByteOrder) {
  Model row;
  row.name = "m";
  row.claude_alias = "claude-m-gg";
  row.codex_alias = "m-gg";
  // Unset optional members are written as null, not left out, so a reader finds the same keys in
  // each row.
  EXPECT_EQ(json::dump(to_json(row)),
            R"({"claude_alias":"claude-m-gg","codex_alias":"m-gg","context_length":null,"disabled":false,)"
            R"("disabled_at_ms":null,"disabled_reason":null,"is_embedding":false,"label":null,)"
            R"("license_status":null,"model_id":null,"name":"m","parameter_size":"","quantization":"",)"
            R"("reasoning_effort_override":null,"role":"primary","size_bytes":0,"supports_thinking":false,)"
            R"("supports_tools":true,"thinking_enabled":false,"vision":"no","vision_verified":null})");
}

TEST(ModelRow, FilledRow) {
  Model row;
  row.name = "models/qwen3-vl-2b-instruct-4bit";
  row.context_length = 262144;
  row.size_bytes = 1798027733;
  row.vision = "unverified";
  row.disabled = true;
  row.disabled_reason = "manual";
  row.disabled_at_ms = 1700000000000;
  row.vision_verified = json::Value{{"checked_at_ms", 5}, {"message", "ok"}, {"ok", true}};
  row.reasoning_effort_override = "high";
  row.model_id = "qwen3-vl-2b-instruct-4bit";
  row.role = ModelRole::support_only;
  row.license_status = LicenseStatus::confirmed("Apache-2.0");
  const json::Value v = to_json(row);
  // The same 21 members as in the empty row: filling optional fields adds no keys. A new row
  // member has to change this count and the string above.
  EXPECT_EQ(v.size(), 21u);
  EXPECT_EQ(v.begin().key(), "claude_alias");
  EXPECT_EQ(std::prev(v.end()).key(), "vision_verified");
  EXPECT_EQ(json::dump(v["license_status"]), R"({"name":"Apache-2.0","state":"confirmed"})");
  EXPECT_EQ(v["role"], "support_only");
  EXPECT_EQ(v["disabled_reason"], "manual");
  EXPECT_EQ(v["disabled_at_ms"], 1700000000000u);
  EXPECT_EQ(json::dump(v["vision_verified"]), R"({"checked_at_ms":5,"message":"ok","ok":true})");
}

// A disable time may take the whole 128-bit range: within 64 bits the row holds the integer, beyond it the nearest
// float (all a browser can read of it anyway).
TEST(ModelRow, DisableTimesOfEveryWidth) {
  // The cast must come before the addition; in 64 bits UINT64_MAX + 1 would wrap to 0 and miss the
  // first value past the integer range.
  const std::pair<util::u128, std::string> cases[] = {
      {UINT64_MAX, "18446744073709551615"},
      {static_cast<util::u128>(UINT64_MAX) + 1, "1.8446744073709552e19"},
      {util::kU128Max, "3.402823669209385e38"},
  };
  for (const auto& [at_ms, shown] : cases) {
    Model row;
    row.disabled_at_ms = at_ms;
    EXPECT_EQ(json::dump(to_json(row)["disabled_at_ms"]), shown);
  }
}

TEST(LicenseStatusJson, Forms) {
  EXPECT_EQ(json::dump(to_json(LicenseStatus::confirmed("MIT"))), R"({"name":"MIT","state":"confirmed"})");
  EXPECT_EQ(json::dump(to_json(LicenseStatus::unconfirmed("MIT"))), R"({"name":"MIT","state":"unconfirmed"})");
  // Without a licence name the member is absent, not null.
  EXPECT_EQ(json::dump(to_json(LicenseStatus::unspecified())), R"({"state":"unspecified"})");
}

TEST(ArchitectureJson, Reading) {
  struct Case {
    std::string text;
    std::optional<Architecture> expected;  // none: the read fails
    std::string error_part;
  };
  // Members may come in any order, unknown ones such as `x` are skipped, and null counts as absent
  // for an optional count. A repeated member is refused, not settled by taking the last value.
  const Case cases[] = {
      {R"({"kind": "dense", "total_params_b": 9})", Architecture::dense(), ""},
      {R"({"total_params_b": 35, "kind": "moe", "active_params_b": 3})", Architecture::moe(3, 35), ""},
      {R"({"kind": "moe", "active_params_b": 3, "total_params_b": 35, "total_experts": 128, "active_experts": null})",
       Architecture::moe(3, 35, 128), ""},
      {R"({"kind": "moe", "active_params_b": 0.1, "total_params_b": 1e1, "x": [1]})", Architecture::moe(0.1f, 10), ""},
      {R"({"kind": "moe", "active_params_b": 3})", std::nullopt, "missing field `total_params_b`"},
      {R"({"kind": "Dense"})", std::nullopt, "unknown variant `Dense`, expected `dense` or `moe`"},
      {R"({"active_params_b": 3})", std::nullopt, "missing field `kind`"},
      {R"({"kind": "moe", "active_params_b": 3, "total_params_b": 3, "total_params_b": 4})", std::nullopt,
       "duplicate field `total_params_b`"},
      {R"({"kind": "moe", "active_params_b": 3, "total_params_b": 35, "total_experts": -1})", std::nullopt,
       "expected u32"},
      {R"("dense")", std::nullopt, "expected struct Architecture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::read<Architecture>(c.text);
    if (c.expected) {
      // ASSERT, not EXPECT, because the next line dereferences the result; a failure here also
      // ends the test before the remaining cases.
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

TEST(ArchitectureJson, Writing) {
  const auto moe = Architecture::moe(3, 35);
  // Direct writing keeps `kind` first and the members in declared order, while going through
  // to_json sorts the keys. Both orders are pinned.
  EXPECT_EQ(json::to_string(Architecture::dense()), R"({"kind":"dense"})");
  EXPECT_EQ(json::to_string(moe),
            R"({"kind":"moe","active_params_b":3.0,"total_params_b":35.0,"total_experts":null,"active_experts":null})");
  EXPECT_EQ(json::dump(to_json(moe)),
            R"({"active_experts":null,"active_params_b":3.0,"kind":"moe","total_experts":null,"total_params_b":35.0})");
  // A 32-bit value keeps its short form and reads back as the same float.
  const auto odd = Architecture::moe(0.1f, 2.7f, 256, 8);
  // 0.1f widened to double is about 0.10000000149, so printing the widened value would show those
  // digits instead of 0.1.
  EXPECT_EQ(json::dump(to_json(odd)),
            R"({"active_experts":8,"active_params_b":0.1,"kind":"moe","total_experts":256,"total_params_b":2.7})");
  auto back = json::read<Architecture>(json::to_string(odd));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, odd);
}

TEST(MeasuredUnderJson, BothVariantsInByteOrder) {
  MeasuredUnder m;
  m.kind = MeasuredUnder::Kind::conditions;
  m.basis = "engine decode";
  m.engine_tag = "mlx-vlm 0.6.17";
  m.machine = "M1 Max";
  m.depth_tokens = 164;
  m.date = "2026-09-14";
  // The unset `drafter` and `thermal` still appear as null.
  EXPECT_EQ(json::dump(to_json(m)),
            R"({"basis":"engine decode","date":"2026-09-14","depth_tokens":164,"drafter":null,)"
            R"("engine_tag":"mlx-vlm 0.6.17","kind":"conditions","machine":"M1 Max","thermal":null})");
  // This variant writes its date as `backfilled` and carries none of the condition members, not
  // even as null.
  EXPECT_EQ(json::dump(to_json(MeasuredUnder::not_recorded("2026-09-06"))),
            R"({"backfilled":"2026-09-06","kind":"conditions_not_recorded"})");
}

TEST(ModelEnumerations, ExactNamesOnly) {
  EXPECT_EQ(*parse_model_role("primary"), ModelRole::primary);
  EXPECT_EQ(*parse_model_role("support_only"), ModelRole::support_only);
  EXPECT_EQ(*parse_drafter_kind("dflash2"), DrafterKind::dflash2);
  EXPECT_EQ(*parse_drafter_kind("mlx_mtp"), DrafterKind::mlx_mtp);
  EXPECT_EQ(*parse_drafter_kind("llama_gguf"), DrafterKind::llama_gguf);
  EXPECT_EQ(*parse_drafter_risk_tier("mature"), DrafterRiskTier::mature);
  // The wording depends on the number of choices: two names are joined with "or", while the three
  // drafter kinds below use "expected one of".
  EXPECT_EQ(parse_model_role("Primary").error(), "unknown variant `Primary`, expected `primary` or `support_only`");
  EXPECT_FALSE(parse_model_role("support-only").ok());
  EXPECT_EQ(parse_drafter_kind("DFlash2").error(),
            "unknown variant `DFlash2`, expected one of `dflash2`, `mlx_mtp`, `llama_gguf`");
  EXPECT_FALSE(parse_drafter_risk_tier("Mature").ok());
  // Display names are separate from the parsed names: `Dflash2` is shown, but only `dflash2` reads
  // back.
  EXPECT_EQ(display_name(DrafterKind::llama_gguf), "LlamaGguf");
  EXPECT_EQ(display_name(DrafterKind::mlx_mtp), "MlxMtp");
  EXPECT_EQ(display_name(DrafterKind::dflash2), "Dflash2");
}

}  // namespace
