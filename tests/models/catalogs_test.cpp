/*
 * Checks what the GGUF and MLX catalogs answer when asked for a model by id, alias or path, first
 * with the built-in rows alone and then with fetched entries in a CatalogIndex. A lookup prefers a
 * usable fetched entry and otherwise falls back to the built-in row, and the tests tell the two
 * apart by comparing addresses. Later tests cover listings, rows for display, directory counts and
 * the comparison of a GGUF file's header values with the catalog. Rows are often addressed by
 * position, so the order of the built-in catalogs matters throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "models/catalog_index.hpp"
#include "models/llama_catalog.hpp"
#include "models/manifest_fixtures.hpp"
#include "models/mlx_catalog.hpp"
#include "util/text.hpp"

using namespace zv::models;

namespace {

using namespace zv;
using zv::models::CatalogIndex;
using zv::testing::Json;
using zv::testing::llama_entry;
using zv::testing::mlx_entry;
using zv::testing::read_entry;

// Applies entries through the real apply step; every one must be accepted.
void apply(CatalogIndex& index, const std::vector<Json>& entries) {
  // The entries go to the index as one batch in the given order, so two of them that clash with
  // each other would fail here as well.
  std::vector<AdapterManifestEntry> read;
  for (const auto& e : entries) read.push_back(read_entry(e));
  for (const auto& outcome : index.apply_entries(std::move(read))) {
    // A fatal failure leaves just this helper, not the test that called it. The test then runs on,
    // and later expectations may fail as a consequence.
    ASSERT_TRUE(outcome.applied()) << *outcome.refusal;
  }
}

// ------------------------------------------------------------------------------------------ built-in rows

TEST(BuiltinCatalogs, GgufRowsAndTheirAliases) {
  struct Row {
    const char* id;
    const char* claude;
    const char* codex;
  };
  // Listed in the catalog's own order, because the loop compares by position. Other tests here use
  // the same positions, such as 4 for the muse row and 6 for qwen3.8 Q4, so inserting a row means
  // adjusting those too.
  const Row rows[] = {
      {"qwen3.6-27b-ud-q4-k-xl-gguf", "claude-qw-en3627b-q4kxl-gg", "qw-en-3627-gg"},
      {"mtp-qwen3.6-35b-a3b-gguf", "claude-qw-en3635a3b-mtp-gg", "mt-pq-we-n-3-gg"},
      {"qwen3.6-27b-q3-k-m-gguf", "claude-qw-en3627b-q3km-gg", "qw-en-3627-gg-9355"},
      {"qwen3.6-27b-mtp-q8-0-gguf", "claude-qw-en3627b-mtp-q80-gg", "qw-en-3627-gg-mtp"},
      {"meta-muse-glimmer-30b-q6-k-l-gguf", "claude-mu-seglimmer30b-q6kl-gg", "me-ta-mu-se-gg"},
      {"qwen3.8-27b-q6-k-gguf", "claude-qw-en3827b-q6k-gg", "qw-en-3827-q6-gg"},
      {"qwen3.8-27b-q4-k-m-gguf", "claude-qw-en3827b-q4km-gg", "qw-en-3827-gg"},
      {"ornith-1.5-9b-q4-k-m-gguf", "claude-or-nith15-9b-q4km-gg", "or-ni-th15-9b-gg"},
      {"ornith-1.5-35b-a3b-q4-k-m-gguf", "claude-or-nith15-35ba3b-q4km-gg", "or-ni-th15-35-gg"},
  };
  // With nothing fetched, the lookups can answer only from the built-in rows.
  const CatalogIndex empty;
  // Fatal, because the loop runs over the catalog's length and would read past the end of rows if
  // the catalog had grown.
  ASSERT_EQ(std::size(rows), LLAMA_CATALOG.size());
  for (std::size_t i = 0; i < LLAMA_CATALOG.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    // Kept as a pointer so that the lookups are compared by address: they must return the
    // catalog's own row and not an equal copy.
    const LlamaModelSpec* row = &LLAMA_CATALOG[i];
    EXPECT_EQ(row->id, rows[i].id);
    EXPECT_EQ(models::llama_catalog::find_spec(empty, rows[i].id), row);
    EXPECT_EQ(models::llama_catalog::find_spec_by_claude_alias(empty, rows[i].claude), row);
    EXPECT_EQ(models::llama_catalog::find_spec_by_codex_alias(rows[i].codex), row);
    EXPECT_EQ(models::llama_catalog::find_spec(rows[i].id), row);  // the process-wide index is empty too
    EXPECT_EQ(models::llama_catalog::find_spec_by_claude_alias(rows[i].claude), row);
    // This separate list of ids has to stay in step with the catalog, position by position.
    EXPECT_EQ(models::BUILTIN_GGUF_IDS[i], row->id);
    EXPECT_NE(row->engine_build, nullptr);
  }
  EXPECT_EQ(LLAMA_CATALOG[4].engine_build->tag, "b10412");
  EXPECT_EQ(LLAMA_CATALOG[0].engine_build->tag, "b10276");
  EXPECT_EQ(LLAMA_CATALOG[0].engine_build->macos_aarch64->filename, "llama-b10276-bin-macos-arm64.tar.gz");
  // Compares the pointers: the first and the last row share one engine build object, while the
  // muse row uses another build.
  EXPECT_EQ(LLAMA_CATALOG[0].engine_build, LLAMA_CATALOG[8].engine_build);
}

// Does for the MLX catalog what the test above does for GGUF, and adds the lookup by path, which
// MLX models have because they live in directories of their own name.
TEST(BuiltinCatalogs, MlxRowsAndTheirAliases) {
  struct Row {
    const char* id;
    const char* claude;
    const char* codex;
  };
  const Row rows[] = {
      {"qwen3.6-35b-a3b-mxfp4", "claude-qw-en3635a3b-mxfp4-zv", "qw-en-3635-zv"},
      {"prism-ml-ternary-bonsai-27b-mlx-2bit", "claude-bo-nsai27-ternary2b-zv", "pr-is-mm-lt-zv"},
      {"qwen3.6-27b-4bit", "claude-qw-en3627b-4bit-zv", "qw-en-3627-zv"},
      {"qwen3-vl-2b-instruct-4bit", "claude-qw-en3vl2b-4bit-zv", "qw-en-3-vl-2-zv"},
      {"qwen3.8-27b-4bit", "claude-qw-en3827b-4bit-zv", "qw-en-3827-zv"},
      {"qwen3.8-27b-oq4e-mtp", "claude-qw-en3827b-oq4e-mtp-zv", "qw-en-3827-oq4e-zv"},
      {"gemma-4-26b-a4b-qat-4bit", "claude-ge-mma426ba4b-qat4bit-zv", "ge-mm-a4-26-zv"},
  };
  const CatalogIndex empty;
  ASSERT_EQ(std::size(rows), MLX_CATALOG.size());
  for (std::size_t i = 0; i < MLX_CATALOG.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    const MlxModelSpec* row = &MLX_CATALOG[i];
    EXPECT_EQ(row->id, rows[i].id);
    EXPECT_EQ(models::mlx_catalog::find_spec(empty, rows[i].id), row);
    EXPECT_EQ(models::mlx_catalog::find_spec_by_claude_alias(empty, rows[i].claude), row);
    EXPECT_EQ(models::mlx_catalog::find_spec_by_codex_alias(rows[i].codex), row);
    // The path is made from dir_name, not from the id. For some rows the two differ, as the next
    // test shows.
    EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(empty, "models/" + row->dir_name), row);
    EXPECT_EQ(models::mlx_catalog::find_spec(rows[i].id), row);
    EXPECT_EQ(row->context_length, 262144u);
  }
  // The oQ4e row's directory is its repository id in lower case with "/" turned into "-".
  std::string dir = util::ascii_lower(MLX_CATALOG[5].repo_id);
  std::replace(dir.begin(), dir.end(), '/', '-');
  EXPECT_EQ(MLX_CATALOG[5].dir_name, dir);
}

// Lookups compare whole strings without tidying them: other letter case, a trailing space, a
// trailing slash or a leading "./" is enough to miss. Each catalog also knows only its own
// engine's ids and aliases. The path with the plain id fails because that row's directory is
// mlx-community-qwen3.6-27b-4bit.
TEST(BuiltinCatalogs, LookupsMatchExactly) {
  const CatalogIndex empty;
  EXPECT_EQ(models::llama_catalog::find_spec(empty, "QWEN3.6-27B-Q3-K-M-GGUF"), nullptr);
  EXPECT_EQ(models::llama_catalog::find_spec(empty, "qwen3.6-27b-q3-k-m-gguf "), nullptr);
  EXPECT_EQ(models::llama_catalog::find_spec(empty, "qwen3.6-27b-4bit"), nullptr);  // an MLX id
  EXPECT_EQ(models::llama_catalog::find_spec_by_codex_alias("qw-en-3627-zv"), nullptr);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_codex_alias("qw-en-3627-gg"), nullptr);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(empty, "models/qwen3.6-27b-4bit"), nullptr);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(empty, "models/mlx-community-qwen3.6-27b-4bit/"), nullptr);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(empty, "./models/mlx-community-qwen3.6-27b-4bit"), nullptr);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(empty, "models/mlx-community-qwen3.6-27b-4bit")->id,
            "qwen3.6-27b-4bit");
}

TEST(BuiltinCatalogs, PresetsAndDrafters) {
  // Must be a reference: the loop below recognises this row by its address, which a copy would not
  // share.
  const LlamaModelSpec& muse = LLAMA_CATALOG[4];
  // Both optionals are dereferenced in the lines that follow, so the test stops here if one is
  // empty.
  ASSERT_TRUE(muse.tuning_override && muse.drafter);
  EXPECT_EQ(muse.tuning_override->llama_spec_type, "draft-dflash,ngram-map-k4v");
  EXPECT_EQ(muse.tuning_override->llama_spec_draft_n_max, 4u);
  EXPECT_FALSE(muse.tuning_override->llama_flash_attn);
  // The drafter comes from the same repository as the model it belongs to.
  EXPECT_EQ(muse.drafter->repo_id, muse.repo_id);
  EXPECT_EQ(muse.drafter->kind, DrafterKind::llama_gguf);
  for (const auto& row : LLAMA_CATALOG) {
    if (&row != &muse) {
      EXPECT_FALSE(row.drafter) << row.id;
    }
  }
  // The count keeps the loop from passing without checking anything if the MLX rows lost their
  // drafters.
  int mlx_drafters = 0;
  for (const auto& row : MLX_CATALOG) {
    if (!row.drafter) continue;
    ++mlx_drafters;
    // Built-in rows follow the rule that the index applies to fetched MLX entries: the drafter has
    // a directory of its own.
    EXPECT_TRUE(row.drafter->storage.is_own_directory()) << row.id;
    EXPECT_EQ(row.drafter->required_ram_bytes, row.drafter->size_bytes) << row.id;
  }
  EXPECT_EQ(mlx_drafters, 3);
  EXPECT_EQ(MLX_CATALOG[0].drafter->kind, DrafterKind::mlx_mtp);
  EXPECT_EQ(MLX_CATALOG[3].role, ModelRole::support_only);
}

// ------------------------------------------------------------------------------------------ fetched entries

TEST(FetchedEntries, UsableGgufEntryShadowsTheBuiltinRow) {
  // A fetched entry with the id of built-in row 6 takes its place in the lookups. The spec is
  // built from the fetched data, but the aliases remain those of the row, so clients using them
  // reach the new version.
  CatalogIndex index;
  Json e = llama_entry("qwen3.8-27b-q4-k-m-gguf", "shadow-v1");
  e["display_name"] = "Fetched Q4";
  e["mmproj_filename"] = "mmproj.gguf";
  e["vision"] = true;
  // No kind is given, which a GGUF entry may do; the spec below reports llama_gguf for it.
  e["drafter"] = {{"display_name", "D"},
                  {"repo_id", "org/d"},
                  {"size_bytes", 1},
                  {"required_ram_bytes", 2},
                  {"storage", "same_dir_as_base_model"},
                  {"risk_tier", "mature"}};
  apply(index, {e});

  const LlamaModelSpec* spec = models::llama_catalog::find_spec(index, "qwen3.8-27b-q4-k-m-gguf");
  ASSERT_NE(spec, nullptr);
  // Guards the checks that follow: getting the built-in row back would mean that the fetched entry
  // was passed over.
  EXPECT_NE(spec, &LLAMA_CATALOG[6]);
  EXPECT_EQ(spec->display_name, "Fetched Q4");
  // It keeps the built-in row's aliases, and both reach it.
  EXPECT_EQ(spec->claude_alias, LLAMA_CATALOG[6].claude_alias);
  EXPECT_EQ(spec->codex_alias, LLAMA_CATALOG[6].codex_alias);
  EXPECT_FALSE(spec->vision);  // the projector is carried but not loaded
  EXPECT_EQ(spec->mmproj_filename, "mmproj.gguf");
  // What follows is how a spec from this entry looks where the entry says nothing: one slot, and
  // no tuning, licence status or architecture.
  EXPECT_EQ(spec->n_slots, 1u);
  EXPECT_FALSE(spec->tuning_override);
  EXPECT_FALSE(spec->license_status);
  EXPECT_FALSE(spec->architecture);
  EXPECT_EQ(spec->measured_under, MeasuredUnder::not_recorded("2026-09-06"));
  EXPECT_EQ(spec->engine_build->tag, "b1");
  EXPECT_EQ(spec->engine_build->macos_aarch64->sha256, zv::testing::kDigest);
  ASSERT_TRUE(spec->drafter);
  EXPECT_EQ(spec->drafter->kind, DrafterKind::llama_gguf);
  // Compared by address with the result of the lookup by id, so the three ways in must lead to the
  // same object.
  EXPECT_EQ(models::llama_catalog::find_spec_by_claude_alias(index, "claude-qw-en3827b-q4km-gg"), spec);
  EXPECT_EQ(models::llama_catalog::find_spec_by_codex_alias(index, "qw-en-3827-gg"), spec);
  EXPECT_EQ(models::llama_catalog::find_spec_by_claude_alias(index, "claude-qw-en-3827-gg-53om"), nullptr);
  // Listed once, in the built-in row's position.
  const auto ids = models::llama_catalog::resolve_llama_catalog_ids(index);
  // Nine built-in rows and one fetched entry give nine ids, not ten, because the entry reuses the
  // id of a row.
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids[6], "qwen3.8-27b-q4-k-m-gguf");
}

// The same replacement for MLX. This row matters because its alias qw-en-3627-zv would be
// contested by other ids that begin with the same eight letters and digits.
TEST(FetchedEntries, UsableMlxEntryShadowsTheBuiltinRowUnderItsAliases) {
  CatalogIndex index;
  apply(index, {mlx_entry("qwen3.6-27b-4bit", "shadow-v1")});
  const MlxModelSpec* spec = models::mlx_catalog::find_spec(index, "qwen3.6-27b-4bit");
  ASSERT_NE(spec, nullptr);
  EXPECT_NE(spec, &MLX_CATALOG[2]);
  EXPECT_EQ(spec->claude_alias, MLX_CATALOG[2].claude_alias);
  EXPECT_EQ(spec->codex_alias, MLX_CATALOG[2].codex_alias);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_claude_alias(index, MLX_CATALOG[2].claude_alias), spec);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_codex_alias(index, MLX_CATALOG[2].codex_alias), spec);
}

// Being stored in the index is not enough to replace a row. Three of these entries are accepted by
// the index but cannot be used as a GGUF model, and the fourth is refused outright; in all four
// cases the lookup must go back to the built-in row.
TEST(FetchedEntries, EntriesThatMayNotShadow) {
  struct Case {
    std::string name;
    Json entry;
    bool stored;  // passes the index's checks
  };
  // The index stores an entry whose capability is unknown to this program; it is the lookup that
  // passes over it.
  Json unknown_capability = llama_entry("qwen3.6-27b-ud-q4-k-xl-gguf", "cap-v1");
  unknown_capability["required_core_capabilities"] = {"teleport"};
  Json mlx_engine = llama_entry("qwen3.6-27b-ud-q4-k-xl-gguf", "mlx-v1");
  mlx_engine["engine"] = "mlx";
  // An entry may leave out its engine. This one then gives a prefill_step_size, and that is enough
  // for the GGUF lookup not to take it.
  Json prefill_without_engine = llama_entry("qwen3.6-27b-ud-q4-k-xl-gguf", "pf-v1");
  prefill_without_engine.erase("engine");
  prefill_without_engine["prefill_step_size"] = 512;
  Json bad_repo = llama_entry("qwen3.6-27b-ud-q4-k-xl-gguf", "repo-v1");
  bad_repo["repo_id"] = "../..";
  const Case cases[] = {
      {"unknown capability", unknown_capability, true},
      {"engine mlx", mlx_engine, true},
      {"no engine but a prefill step", prefill_without_engine, true},
      {"refused by the index", bad_repo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogIndex index;
    auto outcome = index.apply_entries({read_entry(c.entry)}).at(0);
    EXPECT_EQ(outcome.applied(), c.stored);
    // The address shows that it is the built-in row itself and not a spec made from the entry.
    EXPECT_EQ(models::llama_catalog::find_spec(index, "qwen3.6-27b-ud-q4-k-xl-gguf"), &LLAMA_CATALOG[0]);
    // The row's aliases reach the row; an alias the entry derived reaches nothing.
    EXPECT_EQ(models::llama_catalog::find_spec_by_claude_alias(index, LLAMA_CATALOG[0].claude_alias),
              &LLAMA_CATALOG[0]);
    EXPECT_EQ(models::llama_catalog::find_spec_by_codex_alias(index, LLAMA_CATALOG[0].codex_alias), &LLAMA_CATALOG[0]);
    // The outcome may carry the row's own alias, which correctly finds the row, so the check for
    // no result applies only when the alias is a different one.
    if (outcome.claude_alias != LLAMA_CATALOG[0].claude_alias) {
      EXPECT_EQ(models::llama_catalog::find_spec_by_claude_alias(index, outcome.claude_alias), nullptr);
    }
  }
}

// Follows two new MLX entries, one with a dir_name and one without, through lookups by id, alias
// and path and through both listings.
TEST(FetchedEntries, UsableMlxEntry) {
  CatalogIndex index;
  Json with_dir = mlx_entry("acme-vision-mlx", "mv1");
  with_dir["dir_name"] = "acme-dir";
  with_dir["vision"] = true;
  with_dir["default_sampling"] = {{"temperature", 0.6}, {"top_p", 0.9}, {"top_k", 40}};
  with_dir["drafter"] = {{"display_name", "D"},
                         {"repo_id", "org/d"},
                         {"size_bytes", 1},
                         {"required_ram_bytes", 1},
                         {"storage", {{"own_directory", "acme-draft"}}},
                         {"risk_tier", "experimental"},
                         {"kind", "mlx_mtp"}};
  Json without_dir = mlx_entry("plain-mlx-model", "mv1");
  apply(index, {with_dir, without_dir});

  const MlxModelSpec* spec = models::mlx_catalog::find_spec(index, "acme-vision-mlx");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->dir_name, "acme-dir");
  EXPECT_TRUE(spec->vision);
  EXPECT_EQ(spec->prefill_step_size, 2048u);
  // The first eight letters of acme-vision-mlx are acmevisi, cut into pairs and ended with "zv"
  // for the engine.
  EXPECT_EQ(spec->codex_alias, "ac-me-vi-si-zv");
  EXPECT_EQ(spec->default_sampling->top_k, 40u);
  EXPECT_EQ(spec->drafter->kind, DrafterKind::mlx_mtp);
  EXPECT_EQ(spec->pinned_chat_template, nullptr);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_claude_alias(index, spec->claude_alias), spec);
  // Once an entry has a dir_name, its path is made from that alone, so the path with its id finds
  // nothing. The entry without one is found under its id.
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(index, "models/acme-dir"), spec);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(index, "models/acme-vision-mlx"), nullptr);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(index, "models/plain-mlx-model"),
            models::mlx_catalog::find_spec(index, "plain-mlx-model"));
  EXPECT_EQ(models::mlx_catalog::find_spec_by_codex_alias(index, spec->codex_alias), spec);
  EXPECT_EQ(models::llama_catalog::find_spec_by_codex_alias(index, spec->codex_alias), nullptr);
  // GGUF lookups never return an MLX entry, but the listings of both engines name every fetched id.
  EXPECT_EQ(models::llama_catalog::find_spec(index, "acme-vision-mlx"), nullptr);
  const auto gguf_ids = models::llama_catalog::resolve_llama_catalog_ids(index);
  // Nine built-in GGUF rows and two fetched entries make eleven, with the fetched ids after the
  // built-in ones. The size is checked fatally because positions 9 and 10 are read next.
  ASSERT_EQ(gguf_ids.size(), 11u);
  EXPECT_EQ(gguf_ids[9], "acme-vision-mlx");
  EXPECT_EQ(gguf_ids[10], "plain-mlx-model");
  // Seven built-in MLX rows and the same two fetched entries.
  EXPECT_EQ(models::mlx_catalog::resolve_mlx_catalog_ids(index).size(), 9u);
}

// Both entries are stored but unusable, one for want of a prefill_step_size and one for an unknown
// capability beside a known one. Ids and aliases fall back to the built-in rows. The path
// models/qwen3.6-27b-4bit fits just the fetched entry, since the built-in row has another
// directory, so it leads nowhere.
TEST(FetchedEntries, MlxEntryThatMayNotShadow) {
  CatalogIndex index;
  Json no_prefill = mlx_entry("qwen3.6-27b-4bit", "np1");
  no_prefill.erase("prefill_step_size");
  Json unknown = mlx_entry("gemma-4-26b-a4b-qat-4bit", "uc1");
  unknown["required_core_capabilities"] = {"mmproj", "warp"};
  apply(index, {no_prefill, unknown});
  EXPECT_EQ(models::mlx_catalog::find_spec(index, "qwen3.6-27b-4bit"), &MLX_CATALOG[2]);
  EXPECT_EQ(models::mlx_catalog::find_spec(index, "gemma-4-26b-a4b-qat-4bit"), &MLX_CATALOG[6]);
  // The first entry found by path is unusable, so the built-in rows decide.
  EXPECT_EQ(models::mlx_catalog::find_spec_by_relative_path(index, "models/qwen3.6-27b-4bit"), nullptr);
  // The stored entry carries the alias of the row it could not replace, so the alias is found in
  // the index first and must still end at the built-in row.
  EXPECT_EQ(models::mlx_catalog::find_spec_by_claude_alias(index, index.get("gemma-4-26b-a4b-qat-4bit")->claude_alias),
            &MLX_CATALOG[6]);
  EXPECT_EQ(models::mlx_catalog::find_spec_by_codex_alias(index, MLX_CATALOG[6].codex_alias), &MLX_CATALOG[6]);
}

// Specs are handed out as plain pointers, so repeated lookups of one version must return the same
// object, and a new version must get a new one without touching the old.
TEST(FetchedEntries, SpecsAreBuiltOncePerContentVersion) {
  CatalogIndex index;
  apply(index, {llama_entry("versioned-gguf", "cv1")});
  const LlamaModelSpec* first = models::llama_catalog::find_spec(index, "versioned-gguf");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(models::llama_catalog::find_spec(index, "versioned-gguf"), first);
  // Finding the model by alias must not build a second spec for the same version.
  EXPECT_EQ(models::llama_catalog::find_spec_by_codex_alias(index, first->codex_alias), first);

  Json next = llama_entry("versioned-gguf", "cv2");
  next["display_name"] = "Second";
  apply(index, {next});
  const LlamaModelSpec* second = models::llama_catalog::find_spec(index, "versioned-gguf");
  ASSERT_NE(second, nullptr);
  // Were the old object overwritten in place, the address would be the same and callers holding it
  // would see their data change.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->display_name, "Second");
  EXPECT_EQ(first->display_name, "Test GGUF");  // holders of the old spec keep a valid one
  // Both versions derive the same codex alias from the same id, and the alias has to lead to the
  // newer one.
  EXPECT_EQ(models::llama_catalog::find_spec_by_codex_alias(index, second->codex_alias), second);

  apply(index, {mlx_entry("versioned-mlx", "cv1")});
  const MlxModelSpec* mlx_first = models::mlx_catalog::find_spec(index, "versioned-mlx");
  // Repeats the check for MLX: the same address within cv1, a different one after cv2.
  EXPECT_EQ(models::mlx_catalog::find_spec(index, "versioned-mlx"), mlx_first);
  apply(index, {mlx_entry("versioned-mlx", "cv2")});
  EXPECT_NE(models::mlx_catalog::find_spec(index, "versioned-mlx"), mlx_first);
}

// Lookups run on request threads while a catalog check applies new versions.
TEST(FetchedEntries, LookupsDuringApplies) {
  // Declared before the threads and used by them through references, so it must outlive them; the
  // join further down sees to that.
  CatalogIndex index;
  Json first = llama_entry("busy-gguf", "r0");
  first["display_name"] = "Rev 0";
  // Applied before any reader starts, so a lookup that finds nothing is an error at any moment.
  apply(index, {first});
  std::atomic<bool> done{false};
  // The readers only count what goes wrong, and the test thread checks the total at the end, which
  // keeps assertions out of the loops.
  std::atomic<int> missing{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const LlamaModelSpec* spec = models::llama_catalog::find_spec(index, "busy-gguf");
        // Counts two kinds of failure: no spec at all, or a spec whose name is not yet one of the
        // revisions. Which revision a reader sees is left open.
        if (spec == nullptr || !spec->display_name.starts_with("Rev ")) ++missing;
      }
    });
  }
  // Together with r0 this makes 40 versions of one id, which stays below the limit of 50 that the
  // index sets per id.
  for (int v = 1; v < 40; ++v) {
    Json e = llama_entry("busy-gguf", "r" + std::to_string(v));
    e["display_name"] = "Rev " + std::to_string(v);
    apply(index, {e});
  }
  done = true;
  // Must come before the vector is destroyed, since destroying a thread that was not joined ends
  // the program. It also makes the final value of missing reliable.
  for (auto& r : readers) r.join();
  EXPECT_EQ(models::llama_catalog::find_spec(index, "busy-gguf")->display_name, "Rev 39");
  EXPECT_EQ(missing.load(), 0);
}

// The file's place is the data directory, then models, then a directory named after the id, for
// fetched and built-in GGUF models alike. The same layout under another root is not recognised.
TEST(FetchedEntries, ModelPathLookup) {
  CatalogIndex index;
  apply(index, {llama_entry("path-gguf")});
  EXPECT_EQ(models::llama_catalog::find_catalog_id_for_model_path(index, "/data", "/data/models/path-gguf/model.gguf"),
            "path-gguf");
  EXPECT_EQ(models::llama_catalog::find_catalog_id_for_model_path(
                index, "/data", "/data/models/ornith-1.5-9b-q4-k-m-gguf/Ornith-1.5-9B-Q4_K_M.gguf"),
            "ornith-1.5-9b-q4-k-m-gguf");
  EXPECT_FALSE(
      models::llama_catalog::find_catalog_id_for_model_path(index, "/data", "/other/models/path-gguf/model.gguf"));
}

// Counts how many models other than the one asked about use a directory, be it for their drafter
// or for the model itself. A count of 0 means that no other model needs it.
TEST(FetchedEntries, OwnDirectoryReferenceCount) {
  CatalogIndex index;
  Json shared = mlx_entry("second-user", "d1");
  // Puts its drafter into the directory that the built-in qwen3.6-27b-4bit row uses for its own,
  // so two models share it.
  shared["drafter"] = {{"display_name", "D"},
                       {"repo_id", "org/d"},
                       {"size_bytes", 1},
                       {"required_ram_bytes", 1},
                       {"storage", {{"own_directory", "zlab-qwen3.6-27b-dflash"}}},
                       {"risk_tier", "experimental"},
                       {"kind", "dflash2"}};
  Json gguf = llama_entry("gguf-dir-entry", "d1");
  // A GGUF entry is stored under its id, so this name must not be counted, while gguf-dir-entry
  // must.
  gguf["dir_name"] = "ignored-for-gguf";
  apply(index, {shared, gguf});
  struct Case {
    std::string model;
    std::string dir;
    std::uint32_t count;
  };
  // For the shared drafter directory an outsider gets 2, the built-in row and second-user. Either
  // of those two gets 1, because a model does not count itself.
  const Case cases[] = {
      {"qwen3.6-27b-4bit", "zlab-qwen3.6-27b-dflash", 1},  // only the fetched entry besides itself
      {"another-model", "zlab-qwen3.6-27b-dflash", 2},
      {"second-user", "zlab-qwen3.6-27b-dflash", 1},
      {"another-model", "mlx-community-qwen3.6-27b-4bit", 1},  // a built-in MLX model directory
      {"another-model", "ornith-1.5-9b-q4-k-m-gguf", 1},       // a built-in GGUF model directory is its id
      {"another-model", "gguf-dir-entry", 1},                  // a fetched GGUF entry's directory is its id
      {"another-model", "ignored-for-gguf", 0},
      {"another-model", "second-user", 1},  // an MLX entry without dir_name uses its id
      {"another-model", "nowhere", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::mlx_catalog::own_directory_drafter_reference_count(index, c.model, c.dir), c.count)
        << c.model << " " << c.dir;
  }
}

// Checks how a catalog spec and what is known of the installed file are combined into a Model row.
TEST(ModelRows, FilledFromTheCatalog) {
  const LlamaModelSpec& ornith = LLAMA_CATALOG[7];
  struct Case {
    std::optional<std::uint64_t> real_ctx;
    bool projector;
    std::uint64_t context;
    std::string vision;
  };
  // Without a context length from the file the catalog's 262144 is used; a real value, here 32768,
  // wins over it. Vision depends on the projector: "unverified" when there is one, "no" when there
  // is not.
  const Case cases[] = {{std::nullopt, true, 262144, "unverified"}, {32768, false, 32768, "no"}};
  for (const auto& c : cases) {
    const Model row = models::llama_catalog::model_row(ornith, c.real_ctx, c.projector);
    EXPECT_EQ(row.name, "ornith-1.5-9b-q4-k-m-gguf");
    EXPECT_EQ(row.model_id, "ornith-1.5-9b-q4-k-m-gguf");
    EXPECT_EQ(row.context_length, c.context);
    EXPECT_EQ(row.vision, c.vision);
    EXPECT_EQ(row.parameter_size, "");
    EXPECT_EQ(row.license_status, LicenseStatus::unconfirmed("MIT"));
    EXPECT_TRUE(row.supports_thinking && row.supports_tools);
    EXPECT_FALSE(row.thinking_enabled || row.disabled || row.is_embedding);
  }
  // The name of an MLX row starts with "models/", while a GGUF row uses the bare id as its name.
  // It also has a parameter size, which the GGUF row above leaves empty.
  const Model mlx = models::mlx_catalog::model_row(MLX_CATALOG[3]);
  EXPECT_EQ(mlx.name, "models/qwen3-vl-2b-instruct-4bit");
  EXPECT_EQ(mlx.parameter_size, "2B");
  EXPECT_EQ(mlx.vision, "unverified");
  EXPECT_EQ(mlx.role, ModelRole::support_only);
  EXPECT_FALSE(mlx.supports_thinking);
  EXPECT_EQ(mlx.codex_alias, "qw-en-3-vl-2-zv");
}

// ------------------------------------------------------------------------------------------ cross-checks

TEST(GgufChecks, ArchitectureMatches) {
  // A blank declaration claims nothing and so matches any file. Otherwise both sides are compared
  // without outer white space and letter case, but in full: qwen3 does not match qwen35, and a
  // file that states no architecture fails a declared one.
  struct Case {
    const char* declared;
    const char* actual;
    bool matches;
  };
  const Case cases[] = {
      {"", "anything", true},   {"  \t", "qwen3", true},    {" Qwen3 ", "qwen3\n", true},
      {"qwen3", "QWEN3", true}, {"qwen3", "qwen35", false}, {"qwen3", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::llama_catalog::manifest_gguf_architecture_matches(c.declared, c.actual), c.matches)
        << '"' << c.declared << "\" vs \"" << c.actual << '"';
  }
}

// Compares the catalog's dense or MoE label with the expert counts of the real file. The result is
// a warning text, or nothing when the two agree or there is nothing to compare.
TEST(GgufChecks, DenseMoeClassification) {
  // The dereferences rely on rows 0, 8 and 1 having an architecture, and on those positions
  // staying as they are.
  const Architecture dense = *LLAMA_CATALOG[0].architecture;
  const Architecture moe_counts = *LLAMA_CATALOG[8].architecture;    // 256 experts, 8 active
  const Architecture moe_unstated = *LLAMA_CATALOG[1].architecture;  // counts not stated
  struct Case {
    Architecture catalog;
    models::llama_catalog::GgufExpertCounts gguf;
    std::optional<std::string> warning;
  };
  // Counts are given as total, then active. A dense model warns as soon as the file has 128
  // experts, and an MoE model warns if the file has no count at all. Numbers are compared only
  // where both sides state them: 256 with no active count passes against 256 and 8, and any counts
  // pass when the catalog gives none.
  const Case cases[] = {
      {dense,
       {128, std::nullopt},
       "the catalog classifies this model as Dense, but the real GGUF declares expert_count=128 \xE2\x80\x94 this "
       "looks like an MoE artifact"},
      {dense, {}, std::nullopt},
      {moe_counts, {256, 8}, std::nullopt},
      {moe_counts, {256, 10}, "the catalog declares 8 active experts, but the real GGUF's expert_used_count is 10"},
      {moe_counts, {128, 8}, "the catalog declares 256 total experts, but the real GGUF's expert_count is 128"},
      {moe_counts, {256, std::nullopt}, std::nullopt},
      {moe_unstated, {64, 4}, std::nullopt},
      {moe_unstated,
       {},
       "the catalog classifies this model as MoE, but the real GGUF has no expert_count key at all \xE2\x80\x94 "
       "this looks like a dense artifact"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::llama_catalog::dense_moe_classification_mismatch(c.catalog, c.gguf), c.warning);
  }
}

}  // namespace
