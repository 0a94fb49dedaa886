/*
 * Pins down how adapter manifest JSON becomes typed entries, and which texts are refused with
 * which error. Most tests build a Json document from fixture entries, change one thing, serialize
 * it and read it back through parse. RawBodies passes hand-written text instead, because repeated
 * members, surrounding bytes and exact error columns cannot be expressed through a Json value. The
 * last test works on entries already read and checks how the engine name, the engine channel and
 * the prefill step together decide whether an entry counts as llama or mlx.
 */
#include "models/adapter_manifest_fetch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "models/manifest_fixtures.hpp"

using namespace zv::models;

namespace {

using namespace zv;
using zv::testing::document;
using zv::testing::Json;
using zv::testing::kDigest;
using zv::testing::llama_entry;
using zv::testing::mlx_entry;

// Goes through text on purpose of the error positions: the parser sees the serialized form, so a
// failure carries a line and column in that dump.
Result<AdapterManifestDocument> parse(const Json& doc) { return parse_adapter_manifest_document(doc.dump()); }

// A llama.cpp entry that uses every optional record.
Json rich_entry() {
  // Starts from the plain llama entry and adds to it, so fields not set here keep the fixture's
  // values. Cases below also borrow its drafter as a known valid record.
  Json e = llama_entry("rich-gguf");
  e["mmproj_filename"] = "mmproj.gguf";
  e["kv_bytes_per_token"] = 65536;
  e["engine_channel"]["macos_x86_64"] = {{"filename", "x64.tar.gz"}, {"sha256", kDigest}, {"size_bytes", 7}};
  e["drafter"] = {{"display_name", "Draft"}, {"repo_id", "org/draft"},   {"filename", "draft.gguf"},
                  {"size_bytes", 10},        {"required_ram_bytes", 20}, {"storage", {{"own_directory", "draft-dir"}}},
                  {"risk_tier", "mature"},   {"kind", "llama_gguf"}};
  e["moe_stream"] = {{"cache_gib", 8}, {"io_threads", 4}, {"decode_tok_s_range", {10, 20.5}}};
  e["required_core_capabilities"] = {"mmproj", "swa-full"};
  e["dir_name"] = "rich-dir";
  e["vision"] = true;
  e["default_sampling"] = {{"temperature", 1}, {"top_p", 0.95}, {"top_k", 20}, {"min_p", 0.0}};
  // The largest 64-bit unsigned value; a reader that went through a double would round it to 2^64
  // and lose it.
  e["memory_limit_bytes"] = 18446744073709551615ULL;
  e["shared_assets"] = {{{"content_sha256", kDigest}, {"filename", "shared.gguf"}, {"source_repo_id", "org/assets"}}};
  return e;
}

TEST(CatalogDocument, EmptyDocument) {
  // The schema version is a free label, not matched against a known value, and an empty entry list
  // is a valid document.
  auto doc = parse_adapter_manifest_document(R"({"schema_version": "anything", "entries": []})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->schema_version, "anything");
  EXPECT_TRUE(doc->entries.empty());
}

TEST(CatalogDocument, ReadsEveryMember) {
  // The full entry sits between two plain ones, so a value leaking from one entry into the next,
  // or a change of order, would show.
  auto doc = parse(document({llama_entry("plain-gguf"), rich_entry(), mlx_entry("plain-mlx")}));
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(doc->entries[0].id, "plain-gguf");
  EXPECT_EQ(doc->entries[2].id, "plain-mlx");

  // Absent optional members must read as empty or false, not as an error.
  const AdapterManifestEntry& plain = doc->entries[0];
  EXPECT_FALSE(plain.mmproj_filename);
  EXPECT_FALSE(plain.vision);
  EXPECT_TRUE(plain.shared_assets.empty());
  EXPECT_FALSE(plain.drafter);
  EXPECT_TRUE(plain.claude_alias.empty());
  EXPECT_FALSE(plain.tuning_override);

  const AdapterManifestEntry& e = doc->entries[1];
  EXPECT_EQ(e.schema_version, "1");
  EXPECT_EQ(e.content_version, "v1");
  EXPECT_EQ(e.gguf_architecture, "qwen3");
  EXPECT_EQ(e.repo_id, "org/repo");
  EXPECT_EQ(e.display_name, "Test GGUF");
  EXPECT_EQ(e.gguf_filename, "model.gguf");
  EXPECT_EQ(e.mmproj_filename, "mmproj.gguf");
  EXPECT_EQ(e.size_bytes, 1000u);
  EXPECT_EQ(e.required_ram_bytes, 2000u);
  EXPECT_EQ(e.context_length, 4096u);
  EXPECT_EQ(e.kv_bytes_per_token, 65536u);
  EXPECT_EQ(e.quantization, "Q4_K_M");
  EXPECT_EQ(e.params_string, "7B");
  EXPECT_EQ(e.family, "test");
  EXPECT_EQ(e.engine, ManifestEngineId::llama);
  EXPECT_EQ(e.role, ModelRole::primary);
  EXPECT_TRUE(e.reasoning_capable);
  ASSERT_TRUE(e.engine_channel);
  EXPECT_EQ(e.engine_channel->tag, "b1");
  EXPECT_EQ(e.engine_channel->macos_aarch64, (EngineAsset{"llama-b1-bin-macos-arm64.tar.gz", kDigest, 5}));
  EXPECT_EQ(e.engine_channel->macos_x86_64, (EngineAsset{"x64.tar.gz", kDigest, 7}));
  ASSERT_TRUE(e.drafter);
  // The one-member object {"own_directory": "draft-dir"} in the JSON selects the variant and
  // carries its directory name.
  EXPECT_EQ(e.drafter->storage, DrafterStorage::own("draft-dir"));
  EXPECT_EQ(e.drafter->risk_tier, DrafterRiskTier::mature);
  EXPECT_EQ(e.drafter->kind, DrafterKind::llama_gguf);
  EXPECT_EQ(e.drafter->filename, "draft.gguf");
  EXPECT_EQ(e.drafter->required_ram_bytes, 20u);
  ASSERT_TRUE(e.moe_stream);
  EXPECT_EQ(e.moe_stream->cache_gib, 8u);
  // 10 and 20.5 are exact in binary, so comparing floats for equality is sound here.
  EXPECT_EQ(e.moe_stream->decode_tok_s_range, (std::array<float, 2>{10.0f, 20.5f}));
  EXPECT_FALSE(e.moe_stream->decode_tok_s_with_drafter_range);
  EXPECT_EQ(e.required_core_capabilities, (std::vector<std::string>{"mmproj", "swa-full"}));
  EXPECT_EQ(e.dir_name, "rich-dir");
  EXPECT_TRUE(e.vision);
  ASSERT_TRUE(e.default_sampling);
  // Written as the integer 1 in the JSON; floating-point fields accept integers.
  EXPECT_EQ(e.default_sampling->temperature, 1.0);
  EXPECT_EQ(e.default_sampling->top_k, 20u);
  EXPECT_EQ(e.default_sampling->min_p, 0.0);
  EXPECT_FALSE(e.default_sampling->presence_penalty);
  EXPECT_EQ(e.memory_limit_bytes, 18446744073709551615ULL);
  ASSERT_EQ(e.shared_assets.size(), 1u);
  EXPECT_EQ(e.shared_assets[0], (SharedAssetRef{kDigest, "shared.gguf", "org/assets"}));
}

// Each case changes the second of three valid entries (or the document) and expects the whole read to pass
// or to fail with a text containing `error`.
TEST(CatalogDocument, ReadingRules) {
  struct Case {
    std::string name;
    // entry refers to an element inside doc, so a change that restructures doc can leave it
    // dangling; edits to entry have to come first.
    std::function<void(Json& doc, Json& entry)> change;
    std::string error;  // empty: the read succeeds
  };
  // Null is not treated alike everywhere: it means absent for mmproj_filename but is a type error
  // for vision and shared_assets. Integer fields go by how the number is written, so 1e9 is
  // refused although its value is whole, while 0 is accepted.
  const Case cases[] = {
      {"document schema number", [](Json& d, Json&) { d["schema_version"] = 2; },
       "invalid type: integer `2`, expected a string"},
      {"empty schema labels",
       [](Json& d, Json& e) {
         d["schema_version"] = "";
         e["schema_version"] = "";
       },
       ""},
      {"no entries", [](Json& d, Json&) { d.erase("entries"); }, "missing field `entries`"},
      {"entries null", [](Json& d, Json&) { d["entries"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"entry not an object", [](Json& d, Json&) { d["entries"][1] = "x"; },
       "invalid type: string \"x\", expected struct AdapterManifestEntry"},
      {"entry without role", [](Json&, Json& e) { e.erase("role"); }, "missing field `role`"},
      {"required string null", [](Json&, Json& e) { e["family"] = nullptr; }, "invalid type: null, expected a string"},
      {"unknown members skipped",
       [](Json& d, Json& e) {
         // Unknown members are skipped at three levels: in the entry, in its drafter and in the
         // document.
         e["notes"] = Json::array({Json::object()});
         e["drafter"] = rich_entry()["drafter"];
         e["drafter"]["notes"] = 5;
         d["notes"] = {{"a", {1, 2}}};  // last: adding a member to the document moves its entries
       },
       ""},
      {"mmproj null", [](Json&, Json& e) { e["mmproj_filename"] = nullptr; }, ""},
      {"vision null", [](Json&, Json& e) { e["vision"] = nullptr; }, "invalid type: null, expected a boolean"},
      {"shared_assets null", [](Json&, Json& e) { e["shared_assets"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"size zero", [](Json&, Json& e) { e["size_bytes"] = 0; }, ""},
      {"size fraction", [](Json&, Json& e) { e["size_bytes"] = 1.5; }, "expected u64"},
      {"size negative", [](Json&, Json& e) { e["size_bytes"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"size exponent", [](Json&, Json& e) { e["size_bytes"] = 1e9; }, "expected u64"},
      {"boolean as string", [](Json&, Json& e) { e["reasoning_capable"] = "true"; }, "expected a boolean"},
      {"cache_gib 2^32",
       [](Json&, Json& e) {
         // 2^32 is one more than a 32-bit unsigned field can hold.
         e["moe_stream"] = {{"cache_gib", 4294967296ULL}, {"io_threads", 1}, {"decode_tok_s_range", {1, 2}}};
       },
       "expected u32"},
      {"top_k negative",
       [](Json&, Json& e) {
         e["default_sampling"] = {{"temperature", 1}, {"top_p", 1}, {"top_k", -1}};
       },
       "expected u32"},
      {"top_k beyond 32 bits",
       [](Json&, Json& e) {
         // Cut to 32 bits this would become 0, a plausible setting, so it must be refused rather
         // than wrapped.
         e["default_sampling"] = {{"temperature", 1}, {"top_p", 1}, {"top_k", 4294967296ULL}};
       },
       "expected u32"},
      {"range of one",
       [](Json&, Json& e) {
         // A range needs exactly two numbers, low and high; a single value is not widened into a
         // range.
         e["moe_stream"] = {{"cache_gib", 1}, {"io_threads", 1}, {"decode_tok_s_range", {10}}};
       },
       "invalid length 1"},
      {"range of three",
       [](Json&, Json& e) {
         // The first range is valid, so the length error can only come from the optional second
         // one.
         e["moe_stream"] = {{"cache_gib", 1},
                            {"io_threads", 1},
                            {"decode_tok_s_range", {10, 20}},
                            {"decode_tok_s_with_drafter_range", {10, 20, 30}}};
       },
       "invalid length 3"},
      {"storage same dir",
       [](Json&, Json& e) {
         e["drafter"] = rich_entry()["drafter"];
         // This storage variant carries no data and is therefore written as a bare string, unlike
         // own_directory, which needs an object holding the name.
         e["drafter"]["storage"] = "same_dir_as_base_model";
       },
       ""},
      {"storage bare own_directory",
       [](Json&, Json& e) {
         e["drafter"] = rich_entry()["drafter"];
         e["drafter"]["storage"] = "own_directory";
       },
       "invalid type: unit variant, expected newtype variant"},
      {"storage with extra member",
       [](Json&, Json& e) {
         e["drafter"] = rich_entry()["drafter"];
         // The object's single key names the variant, so a second key is an error here, even
         // though unknown members are skipped in ordinary records.
         e["drafter"]["storage"] = {{"own_directory", "abc"}, {"x", 1}};
       },
       "expected map with a single key"},
      {"storage other string",
       [](Json&, Json& e) {
         e["drafter"] = rich_entry()["drafter"];
         e["drafter"]["storage"] = "shared";
       },
       "unknown variant `shared`, expected `own_directory` or `same_dir_as_base_model`"},
      {"storage other member",
       [](Json&, Json& e) {
         e["drafter"] = rich_entry()["drafter"];
         e["drafter"]["storage"] = {{"elsewhere", "abc"}};
       },
       "unknown variant `elsewhere`"},
      {"drafter without kind",
       [](Json&, Json& e) {
         e["drafter"] = rich_entry()["drafter"];
         // The drafter's kind may be left out, while a value that is present must match a known
         // name exactly, as the next case shows.
         e["drafter"].erase("kind");
       },
       ""},
      {"drafter kind wrong case",
       [](Json&, Json& e) {
         e["drafter"] = rich_entry()["drafter"];
         e["drafter"]["kind"] = "DFlash2";
       },
       "unknown variant `DFlash2`"},
      {"engine llama_cpp", [](Json&, Json& e) { e["engine"] = "llama_cpp"; },
       "unknown variant `llama_cpp`, expected `llama` or `mlx`"},
      {"engine MLX", [](Json&, Json& e) { e["engine"] = "MLX"; }, "unknown variant `MLX`"},
      {"role unknown", [](Json&, Json& e) { e["role"] = "Primary"; }, "unknown variant `Primary`"},
      {"both engine members, no engine",
       [](Json&, Json& e) {
         // The fixture already has an engine channel, so this entry carries the members of both
         // engines. Reading accepts it; EngineRule below shows that it then counts as neither
         // llama nor mlx.
         e.erase("engine");
         e["prefill_step_size"] = 1024;
       },
       ""},
      {"capabilities missing", [](Json&, Json& e) { e.erase("required_core_capabilities"); },
       "missing field `required_core_capabilities`"},
      {"asset without digest", [](Json&, Json& e) { e["engine_channel"]["macos_aarch64"].erase("sha256"); },
       "missing field `sha256`"},
      {"channel not an object", [](Json&, Json& e) { e["engine_channel"] = 3; }, "expected struct EngineChannel"},
      {"sampling not an object", [](Json&, Json& e) { e["default_sampling"] = "hot"; },
       "expected struct MlxSamplingDefaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so changes do not add up. The valid neighbours show that one bad
    // entry fails the whole read instead of being dropped.
    Json doc = document({llama_entry("first"), llama_entry("second"), mlx_entry("third")});
    c.change(doc, doc["entries"][1]);
    auto read = parse(doc);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      // The position depends on the serialized layout, so only its presence is checked here;
      // RawBodies checks exact columns.
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
}

TEST(CatalogDocument, ValuesAfterReading) {
  Json doc = document(Json::array({llama_entry("a")}));
  // 4294967295 is 2^32 - 1, the largest top_k that fits, the counterpart of the 2^32 case refused
  // above.
  doc["entries"][0]["default_sampling"] = {{"temperature", 1}, {"top_p", 1}, {"top_k", 4294967295ULL}};
  doc["entries"][0]["mmproj_filename"] = nullptr;
  auto read = parse(doc);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->entries[0].default_sampling->temperature, 1.0);
  EXPECT_EQ(read->entries[0].default_sampling->top_k, 4294967295u);
  EXPECT_FALSE(read->entries[0].mmproj_filename);
}

// Texts whose exact bytes matter: repeated members, what surrounds the document, and where errors point.
TEST(CatalogDocument, RawBodies) {
  const std::string entry = llama_entry("raw").dump();
  // Drops the closing brace and appends a second id, giving an object with a repeated member that
  // a Json value could not hold.
  const std::string twice_id = entry.substr(0, entry.size() - 1) + R"(,"id":"again"})";
  std::string deep = R"({"schema_version":"1","entries":[],"notes":)";
  // 5000 nested arrays under an unknown member must be skipped without hitting a depth limit. The
  // same kind of nesting under entries is refused below at 300 levels.
  deep += std::string(5000, '[') + std::string(5000, ']') + "}";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted; otherwise the exact error text
  };
  const Case cases[] = {
      {"white space around", " \n\t{\"schema_version\":\"1\",\"entries\":[]}\r\n ", ""},
      {"deeply nested skipped member", deep, ""},
      {"schema as number", "{\"schema_version\": 2, \"entries\": []}",
       "invalid type: integer `2`, expected a string at line 1 column 20"},
      {"missing member points at the closing brace",
       "{\n  \"schema_version\": \"1\",\n  \"entries\": [\n    {\"id\": \"x\"}\n  ]\n}",
       "missing field `schema_version` at line 4 column 15"},
      {"document is a string", "\"entries\"",
       "invalid type: string \"entries\", expected struct AdapterManifestDocument at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_adapter_manifest_document(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // White space may surround the document, but a byte order mark, trailing text or a second
  // document may not. Empty input and a cut-off document must also fail with a position, not just
  // with a bare error.
  const std::string refused[] = {
      "",
      "  \n ",
      "\xEF\xBB\xBF{\"schema_version\":\"1\",\"entries\":[]}",
      "{\"schema_version\":\"1\",\"entries\":[]} x",
      "{\"schema_version\":\"1\",\"entries\":[]}{}",
      "{\"schema_version\":\"1\",\"entries\":[" + twice_id + "]}",
      "{\"schema_version\":\"1\",\"entries\":[",
      "null",
      // Too deep where the reader needs the value.
      "{\"schema_version\":\"1\",\"entries\":" + std::string(300, '[') + std::string(300, ']') + "}",
  };
  for (const auto& body : refused) {
    auto read = parse_adapter_manifest_document(body);
    EXPECT_FALSE(read.ok()) << body;
    if (!read.ok()) {
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
  // The same body as in the list above, now checked for its reason: the repeated id itself must be
  // reported, not some other fault in the entry.
  auto twice = parse_adapter_manifest_document("{\"schema_version\":\"1\",\"entries\":[" + twice_id + "]}");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("duplicate field `id`"), std::string::npos) << twice.error();
}

TEST(CatalogDocument, EngineRule) {
  // channel and prefill say whether the entry has engine_channel and prefill_step_size; llama and
  // mlx are the expected answers.
  struct Case {
    std::optional<std::string> engine;
    bool channel;
    bool prefill;
    bool llama;
    bool mlx;
  };
  // A named engine still needs its own member, engine_channel for llama and prefill_step_size for
  // mlx, and the other engine's member is ignored. With no engine named, exactly one of the two
  // members must be present to decide; with both or neither, the entry belongs to no engine.
  const Case cases[] = {
      {"llama", true, false, true, false},      {"llama", true, true, true, false},
      {"llama", false, true, false, false},     {"mlx", false, true, false, true},
      {"mlx", true, true, false, true},         {"mlx", true, false, false, false},
      {std::nullopt, true, false, true, false}, {std::nullopt, false, true, false, true},
      {std::nullopt, true, true, false, false}, {std::nullopt, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.engine.value_or("absent") << " channel=" << c.channel
                                      << " prefill=" << c.prefill);
    Json e = llama_entry("rule");
    if (c.engine) {
      e["engine"] = *c.engine;
    } else {
      // The member is removed rather than set to null, so the case covers a truly absent engine.
      e.erase("engine");
    }
    // The fixture comes with a channel and without a prefill step, so one is taken away and the
    // other added as the case asks.
    if (!c.channel) e.erase("engine_channel");
    if (c.prefill) e["prefill_step_size"] = 512;
    const AdapterManifestEntry entry = zv::testing::read_entry(e);
    // Both predicates are checked each time, since an entry can fail both.
    EXPECT_EQ(is_llama_entry(entry), c.llama);
    EXPECT_EQ(is_mlx_entry(entry), c.mlx);
  }
}

}  // namespace
