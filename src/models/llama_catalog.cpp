/*
 * Holds the built-in table of GGUF models and answers lookups over that table combined with the
 * entries of a fetched catalog index. The table is filled once during static initialisation, and
 * each row points to one of two engine builds kept in function-local statics. Fetched entries are
 * turned into the same spec type by build_manifest_spec, so callers handle one type whatever the
 * origin. Lookups go through one shared CatalogLookup object, and overloads without an index
 * argument pass in instance(). The remaining functions derive file paths and model-list rows from
 * a spec, or compare catalog claims with a GGUF header.
 */
#include "models/llama_catalog.hpp"

#include <fmt/format.h>

#include <memory>

#include "models/catalog_index.hpp"
#include "models/catalog_lookup.hpp"
#include "util/text.hpp"

namespace zv::models {

namespace {

// Per-row settings whose values are ours to choose: the repositories of rows that live in individual
// accounts (the drafter of the Muse Glimmer row sits in the same repository as its model).
constexpr std::string_view kMuseGlimmerRepo = "muse-community/Muse-Glimmer-30B-GGUF";
// The sixth and seventh rows both download from this repository, so a new value has to offer both
// of their GGUF files as well as the projector file they share.
constexpr std::string_view kQwen38GgufRepo = "qwen-community/Qwen3.8-27B-GGUF";

// The content digest of "mmproj-F16.gguf" shared by the first and third rows. While it is empty the two rows
// keep their projector in the model's own directory instead of "shared-assets".
constexpr std::string_view kQwen36MmprojF16Sha256 = "";

// Turns an unset digest constant into an empty optional, so that a row holds a digest value only
// when one has been configured. Readers can then test mmproj_sha256 for presence instead of
// comparing text.
std::optional<std::string> configured_digest(std::string_view digest) {
  if (digest.empty()) return std::nullopt;
  return std::string(digest);
}

// The tag becomes the last path segment and no slash follows it, because the archive URL is formed
// by adding "/" and the file name to this base.
std::string release_download_base(std::string_view tag) {
  return fmt::format("https://github.com/ggml-org/llama.cpp/releases/download/{}", tag);
}

// The archives' digests are part of each build's configuration; an empty digest is never accepted by the
// installer, which verifies every archive before it unpacks it.
LlamaEngineBuild make_release_build(std::string_view tag, std::uint64_t arm64_bytes, std::uint64_t x64_bytes) {
  // The tag goes into the build's name, its download base and both archive names, so the three
  // cannot drift apart. For "b10276" the arm64 archive is "llama-b10276-bin-macos-arm64.tar.gz".
  // The two sizes have the same type and the compiler will not notice a swap: arm64 comes first,
  // x64 second.
  return LlamaEngineBuild{
      .tag = std::string(tag),
      .download_base = release_download_base(tag),
      .macos_aarch64 = EngineAsset{fmt::format("llama-{}-bin-macos-arm64.tar.gz", tag), "", arm64_bytes},
      .macos_x86_64 = EngineAsset{fmt::format("llama-{}-bin-macos-x64.tar.gz", tag), "", x64_bytes},
  };
}

// Builds an override that sets just the speculative-decoding fields and leaves the rest of
// TuningOverride at its defaults. Without a second argument the draft limit stays empty, which is
// different from a limit of 0. The second row, for example, passes "draft-mtp,ngram-map-k4v" with
// 2, while the first passes a type alone.
TuningOverride spec_preset(std::string spec_type, std::optional<std::uint32_t> draft_n_max = std::nullopt) {
  TuningOverride preset;
  preset.llama_spec_type = std::move(spec_type);
  preset.llama_spec_draft_n_max = draft_n_max;
  return preset;
}

// Values every built-in GGUF row shares.
LlamaModelSpec builtin_row(LlamaModelSpec row) {
  // These assignments run after the row literal has been filled in, so they replace whatever the
  // literal says. Writing .vision = false or another role in a row has no effect; a model that
  // differs in one of these fields needs the assignment moved out of this helper and into the
  // rows.
  row.n_slots = 1;
  row.vision = true;
  row.role = ModelRole::primary;
  row.reasoning_capable = true;
  // The rows do carry decode speeds, but not the conditions they were measured under, and this
  // marks that gap explicitly instead of leaving the field empty.
  row.measured_under = MeasuredUnder::not_recorded(std::string(kSpeedFiguresBackfilled));
  return row;
}

// Builds the rows in listing order. The size 9 is repeated in the declaration and definition of
// LLAMA_CATALOG, so adding a row means changing all of them. Too many rows fail to compile, but
// too few would silently leave default rows at the end, with an empty id and a null engine_build.
std::array<LlamaModelSpec, 9> make_llama_rows() {
  // Rows store the address of the build rather than a copy. Calling the accessor here constructs
  // the build if it does not exist yet, so the pointer is valid even though this runs during
  // static initialisation.
  const LlamaEngineBuild* def = &default_llama_engine_build();
  const LlamaEngineBuild* second = &second_llama_engine_build();
  // Passed to the rows by value, so each row owns its own status. The fifth row also uses it for
  // its drafter.
  const auto apache = LicenseStatus::confirmed("Apache-2.0");
  // Used by the last two rows. The status keeps the licence name but marks it as unconfirmed,
  // unlike the one above.
  const auto mit = LicenseStatus::unconfirmed("MIT");
  using P = std::pair<float, float>;
  // Designated initialisers have to follow the declaration order of LlamaModelSpec, so a new field
  // goes into the rows at the same place as in the struct. Fields a row leaves out keep their
  // struct defaults: the second and fifth rows have no kv_bytes_per_token, which reads as unknown
  // and not as 0. The first and third rows share a repository and a family but have different ids,
  // and that keeps their weights in separate directories.
  return {{
      builtin_row({.id = "qwen3.6-27b-ud-q4-k-xl-gguf",
                   .claude_alias = "claude-qw-en3627b-q4kxl-gg",
                   .codex_alias = "qw-en-3627-gg",
                   .repo_id = "unsloth/Qwen3.6-27B-GGUF",
                   .display_name = "Qwen3.6-27B (RIZE Viraro, UD-Q4_K_XL)",
                   .gguf_filename = "Qwen3.6-27B-UD-Q4_K_XL.gguf",
                   .quantization = "UD-Q4_K_XL",
                   .params_string = "27B",
                   .family = "qwen3.6-27b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-F16.gguf",
                   .mmproj_sha256 = configured_digest(kQwen36MmprojF16Sha256),
                   .size_bytes = 17612564704ULL,
                   .required_ram_bytes = 40000000000ULL,
                   .context_length = 262144,
                   .kv_bytes_per_token = 65536,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{15.41f, 15.41f},
                   .swe_bench_verified = 77.2f,
                   .tuning_override = spec_preset("ngram-map-k4v")}),
      builtin_row({.id = "mtp-qwen3.6-35b-a3b-gguf",
                   .claude_alias = "claude-qw-en3635a3b-mtp-gg",
                   .codex_alias = "mt-pq-we-n-3-gg",
                   .repo_id = "unsloth/Qwen3.6-35B-A3B-MTP-GGUF",
                   .display_name = "Qwen3.6-35B-A3B (RIZE Viraro, MTP UD-Q3_K_M)",
                   .gguf_filename = "Qwen3.6-35B-A3B-UD-Q3_K_M.gguf",
                   .quantization = "UD-Q3_K_M",
                   .params_string = "35B-A3B",
                   .family = "qwen3.6-35b-a3b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-F16.gguf",
                   .size_bytes = 17104402720ULL,
                   .required_ram_bytes = 27000000000ULL,
                   .context_length = 262144,
                   .license_status = apache,
                   .architecture = Architecture::moe(3.0f, 35.0f),
                   .measured_decode_tok_s = P{55.59f, 63.13f},
                   .measured_decode_at_depth_tok_s = 35.0f,
                   .tuning_override = spec_preset("draft-mtp,ngram-map-k4v", 2)}),
      builtin_row({.id = "qwen3.6-27b-q3-k-m-gguf",
                   .claude_alias = "claude-qw-en3627b-q3km-gg",
                   .codex_alias = "qw-en-3627-gg-9355",
                   .repo_id = "unsloth/Qwen3.6-27B-GGUF",
                   .display_name = "Qwen3.6-27B (RIZE Viraro, Q3_K_M)",
                   .gguf_filename = "Qwen3.6-27B-Q3_K_M.gguf",
                   .quantization = "Q3_K_M",
                   .params_string = "27B",
                   .family = "qwen3.6-27b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-F16.gguf",
                   .mmproj_sha256 = configured_digest(kQwen36MmprojF16Sha256),
                   .size_bytes = 13586217184ULL,
                   .required_ram_bytes = 36000000000ULL,
                   .context_length = 262144,
                   .kv_bytes_per_token = 65536,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{12.16f, 13.43f},
                   .tuning_override = spec_preset("none")}),
      builtin_row({.id = "qwen3.6-27b-mtp-q8-0-gguf",
                   .claude_alias = "claude-qw-en3627b-mtp-q80-gg",
                   .codex_alias = "qw-en-3627-gg-mtp",
                   .repo_id = "ggml-org/Qwen3.6-27B-MTP-GGUF",
                   .display_name = "Qwen3.6-27B (RIZE Viraro, MTP Q8_0)",
                   .gguf_filename = "Qwen3.6-27B-MTP-Q8_0.gguf",
                   .quantization = "Q8_0",
                   .params_string = "27B",
                   .family = "qwen3.6-27b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-Qwen3.6-27B-Q8_0.gguf",
                   .size_bytes = 29047083264ULL,
                   .required_ram_bytes = 50000000000ULL,
                   .context_length = 262144,
                   .kv_bytes_per_token = 65536,
                   .license_status = LicenseStatus::unspecified(),
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{19.96f, 19.96f},
                   .swe_bench_verified = 77.2f,
                   .tuning_override = spec_preset("draft-mtp")}),
      builtin_row({.id = "meta-muse-glimmer-30b-q6-k-l-gguf",
                   .claude_alias = "claude-mu-seglimmer30b-q6kl-gg",
                   .codex_alias = "me-ta-mu-se-gg",
                   .repo_id = std::string(kMuseGlimmerRepo),
                   .display_name = "Muse Glimmer 30B (RIZE Viraro, Q6_K_L)",
                   .gguf_filename = "Muse-Glimmer-30B-Q6_K_L.gguf",
                   .quantization = "Q6_K_L",
                   .params_string = "30B",
                   .family = "muse-glimmer-30b",
                   .engine_build = second,
                   .mmproj_filename = "mmproj-Muse-Glimmer-30B-bf16.gguf",
                   .size_bytes = 24065821472ULL,
                   .required_ram_bytes = 38000000000ULL,
                   .context_length = 131072,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{21.78f, 25.9f},
                   .swe_bench_verified = 76.0f,
                   .tuning_override = spec_preset("draft-dflash,ngram-map-k4v", 4),
                   .drafter = DrafterSpec{.license_status = apache,
                                          .display_name = "DFlash",
                                          .repo_id = std::string(kMuseGlimmerRepo),
                                          .filename = "dflash-Muse-Glimmer-30B-Q8_0.gguf",
                                          .size_bytes = 2729046176ULL,
                                          .required_ram_bytes = 0,
                                          .storage = DrafterStorage::same_dir_as_base_model(),
                                          .risk_tier = DrafterRiskTier::mature,
                                          .kind = DrafterKind::llama_gguf}}),
      builtin_row({.id = "qwen3.8-27b-q6-k-gguf",
                   .claude_alias = "claude-qw-en3827b-q6k-gg",
                   .codex_alias = "qw-en-3827-q6-gg",
                   .repo_id = std::string(kQwen38GgufRepo),
                   .display_name = "Qwen3.8-27B (RIZE Viraro, Q6_K)",
                   .gguf_filename = "Qwen3.8-27B-Q6_K.gguf",
                   .quantization = "Q6_K",
                   .params_string = "27B",
                   .family = "qwen3.8-27b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-Qwen3.8-27B-bf16.gguf",
                   .size_bytes = 23463130720ULL,
                   .required_ram_bytes = 56000000000ULL,
                   .context_length = 262144,
                   .kv_bytes_per_token = 65536,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{12.29f, 12.62f},
                   .tuning_override = spec_preset("draft-mtp,ngram-map-k4v")}),
      builtin_row({.id = "qwen3.8-27b-q4-k-m-gguf",
                   .claude_alias = "claude-qw-en3827b-q4km-gg",
                   .codex_alias = "qw-en-3827-gg",
                   .repo_id = std::string(kQwen38GgufRepo),
                   .display_name = "Qwen3.8-27B (RIZE Viraro, Q4_K_M)",
                   .gguf_filename = "Qwen3.8-27B-Q4_K_M.gguf",
                   .quantization = "Q4_K_M",
                   .params_string = "27B",
                   .family = "qwen3.8-27b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-Qwen3.8-27B-bf16.gguf",
                   .size_bytes = 17772537440ULL,
                   .required_ram_bytes = 50000000000ULL,
                   .context_length = 262144,
                   .kv_bytes_per_token = 65536,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{9.5f, 15.82f},
                   .measured_decode_at_depth_tok_s = 11.2f,
                   .tuning_override = spec_preset("draft-mtp,ngram-map-k4v", 3)}),
      builtin_row({.id = "ornith-1.5-9b-q4-k-m-gguf",
                   .claude_alias = "claude-or-nith15-9b-q4km-gg",
                   .codex_alias = "or-ni-th15-9b-gg",
                   .repo_id = "ornith-ai/Ornith-1.5-9B-GGUF",
                   .display_name = "Ornith-1.5-9B (RIZE Viraro, Q4_K_M)",
                   .gguf_filename = "Ornith-1.5-9B-Q4_K_M.gguf",
                   .quantization = "Q4_K_M",
                   .params_string = "9B",
                   .family = "ornith-1.5-9b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-Ornith-1.5-9B-BF16.gguf",
                   .size_bytes = 5629108992ULL,
                   .required_ram_bytes = 17000000000ULL,
                   .context_length = 262144,
                   .kv_bytes_per_token = 32768,
                   .license_status = mit,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{41.97f, 44.59f},
                   .measured_decode_at_depth_tok_s = 28.1f,
                   .swe_bench_verified = 70.6f,
                   .tuning_override = spec_preset("ngram-map-k4v")}),
      builtin_row({.id = "ornith-1.5-35b-a3b-q4-k-m-gguf",
                   .claude_alias = "claude-or-nith15-35ba3b-q4km-gg",
                   .codex_alias = "or-ni-th15-35-gg",
                   .repo_id = "ornith-ai/Ornith-1.5-35B-A3B-GGUF",
                   .display_name = "Ornith-1.5-35B-A3B (RIZE Viraro, Q4_K_M)",
                   .gguf_filename = "Ornith-1.5-35B-Q4_K_M.gguf",
                   .quantization = "Q4_K_M",
                   .params_string = "35B-A3B",
                   .family = "ornith-1.5-35b-a3b",
                   .engine_build = def,
                   .mmproj_filename = "mmproj-Ornith-1.5-35B-BF16.gguf",
                   .size_bytes = 21713462848ULL,
                   .required_ram_bytes = 29000000000ULL,
                   .context_length = 262144,
                   .kv_bytes_per_token = 20480,
                   .license_status = mit,
                   .architecture = Architecture::moe(3.0f, 35.0f, 256, 8),
                   .measured_decode_tok_s = P{61.5f, 70.1f},
                   .swe_bench_verified = 79.0f,
                   .tuning_override = spec_preset("ngram-map-k4v")}),
  }};
}

}  // namespace

// A function-local static is constructed on the first call, which lets make_llama_rows use it
// while the namespace-level constants are still being initialised. Each call returns the same
// object, so the address stored in a spec stays the same throughout the run.
const LlamaEngineBuild& default_llama_engine_build() {
  // The sizes belong to this exact tag, 10971089 bytes for arm64 and 11238757 for x64. Changing
  // the tag means replacing both of them along with the digests.
  static const LlamaEngineBuild build = make_release_build("b10276", 10971089, 11238757);
  return build;
}

// Works like the default build and exists beside it, so one row can move to another release while
// the others stay where they are. In the table it is the fifth row that points here.
const LlamaEngineBuild& second_llama_engine_build() {
  static const LlamaEngineBuild build = make_release_build("b10412", 11078109, 11357753);
  return build;
}

// The rows hold strings and are therefore built at program start, not at compile time. The order
// relative to other source files is not fixed by the language, which is why code running in their
// static initialisers must not read the table.
const std::array<LlamaModelSpec, 9> LLAMA_CATALOG = make_llama_rows();

}  // namespace zv::models

namespace zv::models::llama_catalog {

namespace {

// A spec built from a fetched entry, with the engine build it refers to.
struct ManifestSpec {
  // Lives in the same heap object as the spec because spec.engine_build points at it. Copying or
  // moving a ManifestSpec would leave the new spec pointing into the old object.
  LlamaEngineBuild build;
  // Handed out through a pointer to this member, while the ownership covers the whole struct.
  LlamaModelSpec spec;
};

// Converts a fetched entry into a spec of the same shape as a built-in row. The entry must have an
// engine_channel, since it is dereferenced without a test; callers are expected to pass entries
// accepted by is_usable_llama_entry. Fields not assigned here stay empty, among them
// mmproj_sha256, license_status, architecture, the measured speeds and tuning_override, so readers
// of a spec must cope with their absence.
std::shared_ptr<const LlamaModelSpec> build_manifest_spec(const AdapterManifestEntry& e) {
  auto made = std::make_shared<ManifestSpec>();
  const EngineChannel& channel = *e.engine_channel;
  // The channel is copied, so the spec does not depend on the entry after this function returns.
  made->build = LlamaEngineBuild{channel.tag, channel.download_base, channel.macos_aarch64, channel.macos_x86_64};

  LlamaModelSpec& s = made->spec;
  s.id = e.id;
  s.claude_alias = e.claude_alias;  // as the index checked and stored it
  // The spec has a plain string here, so an entry without a codex alias ends up with an empty one.
  s.codex_alias = entry_aliases(e).codex.value_or("");
  s.repo_id = e.repo_id;
  s.display_name = e.display_name;
  s.gguf_filename = e.gguf_filename;
  s.quantization = e.quantization;
  s.params_string = e.params_string;
  s.family = e.family;
  // Points at the build inside the same allocation, whose address no longer changes once
  // make_shared has created it. This is what keeps engine_build non-null for fetched specs too.
  s.engine_build = &made->build;
  // Kept even though vision is switched off below. As a result model_row reports "no" for these
  // specs, whether or not the projector file has been downloaded.
  s.mmproj_filename = e.mmproj_filename;
  s.size_bytes = e.size_bytes;
  s.required_ram_bytes = e.required_ram_bytes;
  s.context_length = e.context_length;
  s.kv_bytes_per_token = e.kv_bytes_per_token;
  s.n_slots = 1;
  s.vision = false;  // the projector is downloaded but not loaded for fetched entries
  s.role = e.role;
  s.reasoning_capable = e.reasoning_capable;
  s.measured_under = MeasuredUnder::not_recorded(std::string(kSpeedFiguresBackfilled));
  s.moe_stream = e.moe_stream;
  // An entry without a drafter leaves the spec's optional empty.
  if (e.drafter) {
    const ManifestDrafterSpec& d = *e.drafter;
    // The licence of a fetched drafter is left empty, meaning unknown. A missing kind is read as
    // llama_gguf here, whereas the MLX catalog reads it as dflash2, so the two conversions cannot
    // share this block unchanged.
    s.drafter = DrafterSpec{.license_status = std::nullopt,
                            .display_name = d.display_name,
                            .repo_id = d.repo_id,
                            .filename = d.filename,
                            .size_bytes = d.size_bytes,
                            .required_ram_bytes = d.required_ram_bytes,
                            .storage = d.storage,
                            .risk_tier = d.risk_tier,
                            .kind = d.kind.value_or(DrafterKind::llama_gguf)};
  }
  // This is the aliasing constructor of shared_ptr: the result points to the spec but shares
  // ownership of the whole ManifestSpec. A separately allocated copy of the spec would lose the
  // build as soon as "made" went out of scope and leave engine_build dangling.
  return std::shared_ptr<const LlamaModelSpec>(made, &made->spec);
}

// Gives every lookup in this file the same object, so specs built from fetched entries are shared
// between them.
CatalogLookup<LlamaModelSpec>& llama_lookup() {
  // Allocated with new and not deleted, so no destructor runs at exit and spec pointers held by
  // late-running code are not invalidated by it. Initialisation of a local static happens once,
  // even when several threads make the first call together.
  static auto* lookup = new CatalogLookup<LlamaModelSpec>(LLAMA_CATALOG, &is_usable_llama_entry, &build_manifest_spec);
  return *lookup;
}

}  // namespace

// Serves as the filter given to CatalogLookup. An entry has to pass both tests; one that fails is
// treated as if it were absent, so a built-in row with the same id can still be found.
bool is_usable_llama_entry(const AdapterManifestEntry& entry) {
  return passes_capability_check(entry) && is_llama_entry(entry);
}

// Skips the search by id or alias for callers that already hold an entry. It goes through the same
// lookup object as find_spec, so both yield the same spec for the same id and content version.
const LlamaModelSpec* leaked_spec_for_manifest_entry(const AdapterManifestEntry& entry) {
  return llama_lookup().spec_for_entry(entry);
}

// Takes the index explicitly, which lets a caller resolve several ids against one index rather
// than fetching instance() each time.
const LlamaModelSpec* find_spec(const CatalogIndex& index, std::string_view id) {
  return llama_lookup().find_spec(index, id);
}

// Same search against the index returned by instance().
const LlamaModelSpec* find_spec(std::string_view id) { return find_spec(instance(), id); }

// Fetched entries take precedence here as they do for ids, so an entry can replace a built-in row
// under the alias clients already use.
const LlamaModelSpec* find_spec_by_claude_alias(const CatalogIndex& index, std::string_view alias) {
  return llama_lookup().find_spec_by_claude_alias(index, alias);
}

const LlamaModelSpec* find_spec_by_claude_alias(std::string_view alias) {
  return find_spec_by_claude_alias(instance(), alias);
}

// The precedence is the reverse of the two lookups above: built-in rows come first, so a fetched
// entry cannot take a codex alias away from one of them.
const LlamaModelSpec* find_spec_by_codex_alias(const CatalogIndex& index, std::string_view alias) {
  return llama_lookup().find_spec_by_codex_alias(index, alias);
}

const LlamaModelSpec* find_spec_by_codex_alias(std::string_view alias) {
  return find_spec_by_codex_alias(instance(), alias);
}

// Returns a copy of the stored alias. For a fetched spec this is the text the index checked, so
// nothing is derived again here.
std::string llama_claude_alias(const LlamaModelSpec& spec) { return spec.claude_alias; }

// The result may contain ids of fetched entries for other engines. A caller that goes on to
// find_spec with such an id must expect nullptr.
std::vector<std::string> resolve_llama_catalog_ids(const CatalogIndex& index) {
  return llama_lookup().catalog_ids(index);
}

std::vector<std::string> resolve_llama_catalog_ids() { return resolve_llama_catalog_ids(instance()); }

// Composes the path without touching the disk, so the file need not exist, and a relative data_dir
// gives a relative result. The directory is named after the id, not the repository: with "/data"
// the eighth row gives "/data/models/ornith-1.5-9b-q4-k-m-gguf/Ornith-1.5-9B-Q4_K_M.gguf".
// Changing an id therefore also changes where its weights are looked for.
std::filesystem::path model_path(const std::filesystem::path& data_dir, const LlamaModelSpec& spec) {
  return data_dir / "models" / spec.id / spec.gguf_filename;
}

std::optional<std::string> find_catalog_id_for_model_path(const CatalogIndex& index,
                                                          const std::filesystem::path& data_dir,
                                                          std::string_view path) {
  // Works backwards by computing the path of each catalog model and comparing it with the
  // argument. The cost grows with the catalog, and the first match in listing order is returned.
  for (const auto& id : resolve_llama_catalog_ids(index)) {
    const LlamaModelSpec* spec = find_spec(index, id);
    // Expected for ids that belong to another engine, because the id list is not limited to GGUF
    // models.
    if (spec == nullptr) continue;
    // The comparison is on text and nothing is normalised. "./data/models/x/y.gguf" does not match
    // "data/models/x/y.gguf", and symbolic links are not followed, so the path has to be spelled
    // from the same data_dir.
    if (model_path(data_dir, *spec).string() == path) return spec->id;
  }
  return std::nullopt;
}

std::optional<std::string> find_catalog_id_for_model_path(const std::filesystem::path& data_dir,
                                                          std::string_view path) {
  return find_catalog_id_for_model_path(instance(), data_dir, path);
}

Model model_row(const LlamaModelSpec& spec, std::optional<std::uint64_t> real_n_ctx_per_slot,
                bool projector_file_present) {
  // The id fills both name and model_id, whereas the MLX version puts a directory path in name.
  Model row;
  row.name = spec.id;
  row.claude_alias = spec.claude_alias;
  row.codex_alias = spec.codex_alias;
  // value_or replaces just a missing value; a reported 0 would be passed on as 0.
  row.context_length = real_n_ctx_per_slot.value_or(spec.context_length);
  row.size_bytes = spec.size_bytes;
  row.quantization = spec.quantization;
  // All three conditions are needed. A built-in row whose projector is not on disk yet gives "no"
  // and changes to "unverified" once the file is present. A fetched spec gives "no" in either case
  // because its vision flag is false.
  row.vision = (spec.vision && spec.mmproj_filename && projector_file_present) ? "unverified" : "no";
  row.supports_thinking = spec.reasoning_capable;
  row.model_id = spec.id;
  row.role = spec.role;
  row.license_status = spec.license_status;
  return row;
}

bool manifest_gguf_architecture_matches(std::string_view declared, std::string_view actual) {
  const std::string_view d = util::trim_ascii_ws(declared);
  // Only the declared side may be blank. Declared " Qwen3 " matches actual "qwen3", and a declared
  // value of spaces matches anything, but a real declared name does not match an empty actual one.
  return d.empty() || util::ascii_iequals(d, util::trim_ascii_ws(actual));
}

std::optional<std::string> dense_moe_classification_mismatch(const Architecture& catalog,
                                                             const GgufExpertCounts& gguf) {
  // A dense model should have no expert_count key at all, so the presence of the key is tested and
  // not its value. expert_used_count plays no part in this branch.
  if (catalog.kind == Architecture::Kind::dense) {
    if (gguf.expert_count) {
      return fmt::format(
          "the catalog classifies this model as Dense, but the real GGUF declares expert_count={} — this looks like "
          "an MoE artifact",
          *gguf.expert_count);
    }
    return std::nullopt;
  }
  // Must come before the comparisons below, which dereference expert_count.
  if (!gguf.expert_count) {
    return std::string(
        "the catalog classifies this model as MoE, but the real GGUF has no expert_count key at all — this looks "
        "like a dense artifact");
  }
  // Compared only when the catalog states a total, so an MoE row without expert counts passes with
  // any number in the header. A catalog total of 256 against a header value of 128 produces this
  // warning.
  if (catalog.total_experts && *gguf.expert_count != *catalog.total_experts) {
    return fmt::format("the catalog declares {} total experts, but the real GGUF's expert_count is {}",
                       *catalog.total_experts, *gguf.expert_count);
  }
  // Both sides must be known. A header without expert_used_count gives no warning, unlike a
  // missing expert_count. Since the first mismatch returns, a wrong total hides a wrong active
  // count until the total has been corrected.
  if (catalog.active_experts && gguf.expert_used_count && *gguf.expert_used_count != *catalog.active_experts) {
    return fmt::format("the catalog declares {} active experts, but the real GGUF's expert_used_count is {}",
                       *catalog.active_experts, *gguf.expert_used_count);
  }
  return std::nullopt;
}

}  // namespace zv::models::llama_catalog
