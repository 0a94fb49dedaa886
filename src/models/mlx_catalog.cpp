/*
 * Holds the built-in table of MLX models and resolves ids, aliases and weight directories over
 * that table combined with the entries of a fetched index. Helpers fill in sampling defaults,
 * measurement conditions and drafters while the rows are built at program start. Fetched entries
 * are converted to the same spec type and reached through one shared CatalogLookup. A model's
 * weights directory can differ from its id, so several functions work with "models/" plus the
 * directory name. The last pair counts how many other catalog records use a given directory, and
 * for that it reads the GGUF table as well.
 */
#include "models/mlx_catalog.hpp"

#include <memory>

#include "models/catalog_index.hpp"
#include "models/catalog_lookup.hpp"

namespace zv::models {

namespace {

// One constant for the pinned template records further down, so the text they carry cannot differ
// between them.
constexpr std::string_view kThinkingPlaceholder = "ZORVANE_PRESERVE_THINKING_IN_HISTORY";

// The repository of the oQ4e row lives in an individual's account; its directory is that id in lower case
// with "/" replaced by "-".
constexpr std::string_view kQwen38Oq4eRepo = "qwen-community/Qwen3.8-27B-oQ4e-MTP";
// Written out by hand, not computed, so it has to be edited together with the repository above.
// The sixth row uses it as dir_name, which decides the path under which the model is found.
constexpr std::string_view kQwen38Oq4eDir = "qwen-community-qwen3.8-27b-oq4e-mtp";

// The last three parameters are optional, and an empty one is not the same as 0.0: the second row
// leaves presence_penalty unset, while the third sets it to 0.0 explicitly. They are all of one
// type, so their order matters: presence, min_p, repetition. The call sampling(1.0, 0.95, 20, 1.5,
// 0.0, 1.0) sets a presence penalty of 1.5, a min_p of 0.0 and a repetition penalty of 1.0.
MlxSamplingDefaults sampling(double temperature, double top_p, std::uint32_t top_k,
                             std::optional<double> presence_penalty, std::optional<double> min_p,
                             std::optional<double> repetition_penalty) {
  MlxSamplingDefaults s;
  s.temperature = temperature;
  s.top_p = top_p;
  s.top_k = top_k;
  s.presence_penalty = presence_penalty;
  s.min_p = min_p;
  s.repetition_penalty = repetition_penalty;
  return s;
}

// Recorded conditions: "engine decode" on "mlx-vlm 0.6.17".
MeasuredUnder recorded(std::uint32_t depth_tokens, std::string machine, std::optional<std::string> thermal,
                       std::optional<std::string> drafter, std::string date) {
  // The basis and engine tag are the same for each row that uses this helper, so a figure taken
  // with another engine must not be recorded through it. The drafter argument describes the
  // measurement, not the model: the third row has a drafter but passes nullopt, because its
  // recorded conditions name none. Thermal and drafter are neighbouring arguments of the same type
  // and are easy to swap.
  MeasuredUnder m;
  m.kind = MeasuredUnder::Kind::conditions;
  m.basis = "engine decode";
  m.engine_tag = "mlx-vlm 0.6.17";
  m.drafter = std::move(drafter);
  m.machine = std::move(machine);
  m.thermal = std::move(thermal);
  m.depth_tokens = depth_tokens;
  m.date = std::move(date);
  return m;
}

// The built-in drafters: own directory, experimental, no file name, memory equal to their size.
DrafterSpec own_directory_drafter(LicenseStatus license, std::string display_name, std::string repo_id,
                                  std::string directory, std::uint64_t size_bytes, DrafterKind kind) {
  // The directory is given separately because it does not follow from the repository id by one
  // rule: "z-lab/Qwen3.8-27B-DFlash2" is kept in "zlab-qwen3.8-27b-dflash2", without the first
  // hyphen. own_directory_drafter_reference_count compares this exact text, so rows sharing a
  // drafter must spell it identically.
  return DrafterSpec{.license_status = std::move(license),
                     .display_name = std::move(display_name),
                     .repo_id = std::move(repo_id),
                     .filename = std::nullopt,
                     .size_bytes = size_bytes,
                     .required_ram_bytes = size_bytes,
                     .storage = DrafterStorage::own(std::move(directory)),
                     .risk_tier = DrafterRiskTier::experimental,
                     .kind = kind};
}

// Runs after the literal is filled in and overrides these two fields, so a row cannot choose
// another context length or switch vision off. Unlike the GGUF helper it leaves role,
// reasoning_capable and measured_under to the rows, since the fourth row is support_only without
// reasoning and the seventh has no recorded conditions.
MlxModelSpec builtin_row(MlxModelSpec row) {
  row.context_length = 262144;
  row.vision = true;
  return row;
}

// The count 7 also appears in the definition of MLX_CATALOG and has to change with the number of
// rows. Missing rows would be filled with default values without a compile error.
std::array<MlxModelSpec, 7> make_mlx_rows() {
  const auto apache = LicenseStatus::confirmed("Apache-2.0");
  // Two spellings of the machine are in use, a short one and a full one with GPU and memory. Code
  // that compares the recorded machine as text would treat them as different.
  const std::string m1 = "M1 Max";
  const std::string m1_full = "Apple M1 Max, 32-core GPU, 64 GB";
  using P = std::pair<float, float>;
  // The initialisers follow the field order of MlxModelSpec, as C++ requires. Template fields take
  // just the address of objects defined further down, which is valid before those objects are
  // initialised. Optional settings differ from row to row: the first row has memory estimates but
  // no memory_limit_bytes, the second has both, and the others have a limit without estimates.
  return {{
      builtin_row({.id = "qwen3.6-35b-a3b-mxfp4",
                   .claude_alias = "claude-qw-en3635a3b-mxfp4-zv",
                   .codex_alias = "qw-en-3635-zv",
                   .repo_id = "mlx-community/Qwen3.6-35B-A3B-mxfp4",
                   .display_name = "Qwen3.6-35B-A3B (MLX, mxfp4)",
                   .dir_name = "qwen3.6-35b-a3b-mxfp4",
                   .params_string = "35B-A3B",
                   .quantization = "mxfp4",
                   .family = "qwen3.6-35b-a3b",
                   .size_bytes = 19350000000ULL,
                   .required_ram_bytes = 24000000000ULL,
                   .memory_estimate_base_bytes = 21190000000ULL,
                   .memory_estimate_bytes_per_token = 610000,
                   .default_sampling = sampling(1.0, 0.95, 20, 1.5, 0.0, 1.0),
                   .prefill_step_size = 8192,
                   .pinned_chat_template = &QWEN3_6_PINNED_CHAT_TEMPLATE,
                   .venv_dir_name = "mlx-qwen",
                   .role = ModelRole::primary,
                   .reasoning_capable = true,
                   .license_status = apache,
                   .architecture = Architecture::moe(3.0f, 35.0f),
                   .measured_decode_tok_s = P{57.6f, 71.8f},
                   .measured_decode_at_depth_tok_s = 29.8f,
                   .measured_under = recorded(164, m1_full, "thermalmonitord mTPL 0",
                                              "mlx-community/Qwen3.6-35B-A3B-MTP-4bit", "2026-09-14"),
                   .swe_bench_verified = 73.4f,
                   .drafter = own_directory_drafter(
                       LicenseStatus::unconfirmed("Apache-2.0"), "Qwen3.6-35B-A3B MTP head (mlx-community, 4-bit)",
                       "mlx-community/Qwen3.6-35B-A3B-MTP-4bit", "mlx-community-qwen3.6-35b-a3b-mtp-4bit", 494690399ULL,
                       DrafterKind::mlx_mtp)}),
      builtin_row({.id = "prism-ml-ternary-bonsai-27b-mlx-2bit",
                   .claude_alias = "claude-bo-nsai27-ternary2b-zv",
                   .codex_alias = "pr-is-mm-lt-zv",
                   .repo_id = "prism-ml/Ternary-Bonsai-27B-mlx-2bit",
                   .display_name = "Ternary-Bonsai-27B (Prism ML, MLX, 2-bit ternary)",
                   .dir_name = "prism-ml-ternary-bonsai-27b-mlx-2bit",
                   .params_string = "27B",
                   .quantization = "2bit-ternary",
                   .family = "prism-ml-bonsai-27b",
                   .size_bytes = 8521060101ULL,
                   .required_ram_bytes = 27000000000ULL,
                   .memory_limit_bytes = 40000000000ULL,
                   .memory_estimate_base_bytes = 12210000000ULL,
                   .memory_estimate_bytes_per_token = 288000,
                   .default_sampling = sampling(0.7, 0.95, 20, std::nullopt, std::nullopt, std::nullopt),
                   .prefill_step_size = 2048,
                   .pinned_chat_template = &BONSAI_27B_PINNED_CHAT_TEMPLATE,
                   .role = ModelRole::primary,
                   .reasoning_capable = true,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{25.2f, 25.3f},
                   .measured_decode_at_depth_tok_s = 15.1f,
                   .measured_under = recorded(164, m1, "thermalmonitord mTPL 2", std::nullopt, "2026-09-14")}),
      builtin_row({.id = "qwen3.6-27b-4bit",
                   .claude_alias = "claude-qw-en3627b-4bit-zv",
                   .codex_alias = "qw-en-3627-zv",
                   .repo_id = "mlx-community/Qwen3.6-27B-4bit",
                   .display_name = "Qwen3.6-27B (MLX, 4bit)",
                   .dir_name = "mlx-community-qwen3.6-27b-4bit",
                   .params_string = "27B",
                   .quantization = "4bit",
                   .family = "qwen3.6-27b",
                   .size_bytes = 16081494521ULL,
                   .required_ram_bytes = 21000000000ULL,
                   .memory_limit_bytes = 24000000000ULL,
                   .default_sampling = sampling(1.0, 0.95, 20, 0.0, 0.0, 1.0),
                   .prefill_step_size = 2048,
                   .role = ModelRole::primary,
                   .reasoning_capable = true,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{17.1f, 17.2f},
                   .measured_decode_at_depth_tok_s = 15.8f,
                   .measured_under = recorded(10707, m1, "thermalmonitord mTPL 1", std::nullopt, "2026-09-14"),
                   .swe_bench_verified = 77.2f,
                   .drafter = own_directory_drafter(LicenseStatus::unconfirmed("MIT"), "DFlash (z-lab, v1)",
                                                    "z-lab/Qwen3.6-27B-DFlash", "zlab-qwen3.6-27b-dflash",
                                                    3460432504ULL, DrafterKind::dflash2)}),
      builtin_row({.id = "qwen3-vl-2b-instruct-4bit",
                   .claude_alias = "claude-qw-en3vl2b-4bit-zv",
                   .codex_alias = "qw-en-3-vl-2-zv",
                   .repo_id = "mlx-community/Qwen3-VL-2B-Instruct-4bit",
                   .display_name = "Qwen3-VL-2B-Instruct (MLX, 4bit, vision-support only)",
                   .dir_name = "qwen3-vl-2b-instruct-4bit",
                   .params_string = "2B",
                   .quantization = "4bit",
                   .family = "qwen3-vl-2b",
                   .size_bytes = 1798027733ULL,
                   .required_ram_bytes = 3500000000ULL,
                   .memory_limit_bytes = 4000000000ULL,
                   .default_sampling = sampling(0.7, 0.8, 20, 1.5, std::nullopt, 1.0),
                   .prefill_step_size = 2048,
                   .role = ModelRole::support_only,
                   .reasoning_capable = false,
                   .license_status = apache,
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{141.3f, 143.2f},
                   .measured_decode_at_depth_tok_s = 13.6f,
                   .measured_under = recorded(305, m1, "thermalmonitord mTPL 0", std::nullopt, "2026-09-14")}),
      builtin_row(
          {.id = "qwen3.8-27b-4bit",
           .claude_alias = "claude-qw-en3827b-4bit-zv",
           .codex_alias = "qw-en-3827-zv",
           .repo_id = "mlx-community/Qwen3.8-27B-4bit",
           .display_name = "Qwen3.8-27B (MLX, 4bit)",
           .dir_name = "mlx-community-qwen3.8-27b-4bit",
           .params_string = "27B",
           .quantization = "4bit",
           .family = "qwen3.8-27b",
           .size_bytes = 16081490933ULL,
           .required_ram_bytes = 21000000000ULL,
           .memory_limit_bytes = 24000000000ULL,
           .default_sampling = sampling(1.0, 0.95, 20, 0.0, 0.0, 1.0),
           .prefill_step_size = 2048,
           .pinned_chat_template = &QWEN3_8_PINNED_CHAT_TEMPLATE,
           .reasoning_effort_high_remap = "xhigh",
           .role = ModelRole::primary,
           .reasoning_capable = true,
           .license_status = apache,
           .architecture = Architecture::dense(),
           .measured_decode_tok_s = P{20.0f, 20.7f},
           .measured_decode_at_depth_tok_s = 20.75f,
           .measured_under = recorded(164, m1, "thermalmonitord mTPL 2", "z-lab/Qwen3.8-27B-DFlash2", "2026-09-14"),
           .speed_band_floor = "veryslow",
           .drafter = own_directory_drafter(LicenseStatus::unconfirmed("Apache-2.0"), "DFlash2 (z-lab)",
                                            "z-lab/Qwen3.8-27B-DFlash2", "zlab-qwen3.8-27b-dflash2", 3848817896ULL,
                                            DrafterKind::dflash2)}),
      builtin_row({.id = "qwen3.8-27b-oq4e-mtp",
                   .claude_alias = "claude-qw-en3827b-oq4e-mtp-zv",
                   .codex_alias = "qw-en-3827-oq4e-zv",
                   .repo_id = std::string(kQwen38Oq4eRepo),
                   .display_name = "Qwen3.8-27B (MLX, oQ4e + MTP)",
                   .dir_name = std::string(kQwen38Oq4eDir),
                   .params_string = "27B",
                   .quantization = "oQ4e (4/5-bit mixed)",
                   .family = "qwen3.8-27b",
                   .size_bytes = 16994886691ULL,
                   .required_ram_bytes = 30050000000ULL,
                   .memory_limit_bytes = 34000000000ULL,
                   .default_sampling = sampling(1.0, 0.95, 20, 0.0, 0.0, 1.0),
                   .prefill_step_size = 8192,
                   .pinned_chat_template = &QWEN3_8_PINNED_CHAT_TEMPLATE,
                   .reasoning_effort_high_remap = "xhigh",
                   .role = ModelRole::primary,
                   .reasoning_capable = true,
                   .license_status = LicenseStatus::unspecified(),
                   .architecture = Architecture::dense(),
                   .measured_decode_tok_s = P{17.4f, 17.5f},
                   .measured_decode_at_depth_tok_s = 5.1f,
                   .measured_under = recorded(111435, m1_full, std::nullopt, std::nullopt, "2026-09-08")}),
      builtin_row({.id = "gemma-4-26b-a4b-qat-4bit",
                   .claude_alias = "claude-ge-mma426ba4b-qat4bit-zv",
                   .codex_alias = "ge-mm-a4-26-zv",
                   .repo_id = "lmstudio-community/gemma-4-26B-A4B-it-QAT-MLX-4bit",
                   .display_name = "Gemma 4 26B-A4B (MLX, QAT 4bit)",
                   .dir_name = "lmstudio-community-gemma-4-26b-a4b-it-qat-mlx-4bit",
                   .params_string = "26B-A4B",
                   .quantization = "4bit",
                   .family = "gemma-4-26b-a4b",
                   .size_bytes = 15641263625ULL,
                   .required_ram_bytes = 21000000000ULL,
                   .memory_limit_bytes = 24000000000ULL,
                   .default_sampling = sampling(1.0, 0.95, 64, 0.0, 0.0, 1.0),
                   .prefill_step_size = 2048,
                   .role = ModelRole::primary,
                   .reasoning_capable = true,
                   .license_status = apache,
                   .architecture = Architecture::moe(4.0f, 26.0f, 128, 8),
                   .measured_decode_tok_s = P{58.18f, 59.86f},
                   .measured_decode_at_depth_tok_s = 26.0f,
                   .measured_under = MeasuredUnder::not_recorded(std::string(kSpeedFiguresBackfilled))}),
  }};
}

}  // namespace

// The template texts ship with the set-up assets; these records name them and carry their fixed fields.
const PinnedChatTemplate QWEN3_6_PINNED_CHAT_TEMPLATE{"QWEN3_6_PINNED_CHAT_TEMPLATE", "", kThinkingPlaceholder, ""};
// The first field repeats the variable's own name as text, so a renamed variable needs the string
// changed too. Rows refer to the record by address, so it has to remain a single object with
// static lifetime. The second row points here.
const PinnedChatTemplate BONSAI_27B_PINNED_CHAT_TEMPLATE{"BONSAI_27B_PINNED_CHAT_TEMPLATE", "", kThinkingPlaceholder,
                                                         ""};
// The fifth and sixth rows both point at this record, so a change here affects both models.
const PinnedChatTemplate QWEN3_8_PINNED_CHAT_TEMPLATE{"QWEN3_8_PINNED_CHAT_TEMPLATE", "", kThinkingPlaceholder, ""};

// Built at program start, since the rows hold strings. It stands after the template records, and
// definitions within one source file are initialised in order, so those records are complete
// before the table exists.
const std::array<MlxModelSpec, 7> MLX_CATALOG = make_mlx_rows();

}  // namespace zv::models

namespace zv::models::mlx_catalog {

namespace {

// Falls back to the id when the entry names no directory. The spec conversion, the path lookup and
// the reference count all go through this function; if one of them used another rule, a model
// could be stored in one directory and searched for in another.
std::string weights_dir_of(const AdapterManifestEntry& e) { return e.dir_name.value_or(e.id); }

// Converts a fetched entry into a spec. The spec contains no pointer into itself, so it is
// allocated directly, without the wrapper struct the GGUF version needs. What is not assigned here
// keeps its default, including license_status, architecture, pinned_chat_template, venv_dir_name
// and the measured speeds.
std::shared_ptr<const MlxModelSpec> build_manifest_spec(const AdapterManifestEntry& e) {
  auto s = std::make_shared<MlxModelSpec>();
  s->id = e.id;
  s->claude_alias = e.claude_alias;  // as the index checked and stored it
  // A missing codex alias becomes an empty string, because the spec's field is not optional.
  s->codex_alias = entry_aliases(e).codex.value_or("");
  s->repo_id = e.repo_id;
  s->display_name = e.display_name;
  // Resolved once here, so readers of the spec need not know about the fallback to the id.
  s->dir_name = weights_dir_of(e);
  s->params_string = e.params_string;
  s->quantization = e.quantization;
  s->family = e.family;
  s->size_bytes = e.size_bytes;
  s->required_ram_bytes = e.required_ram_bytes;
  // Taken from the entry as it is; the fixed 262144 applies to built-in rows alone.
  s->context_length = e.context_length;
  s->memory_limit_bytes = e.memory_limit_bytes;
  s->default_sampling = e.default_sampling;
  // A missing step size becomes 0 in the spec, so the difference between absent and zero can be
  // seen on the entry but not here.
  s->prefill_step_size = e.prefill_step_size.value_or(0);
  // The entry decides, whereas the GGUF conversion sets vision to false for each fetched model.
  s->vision = e.vision;
  s->role = e.role;
  s->reasoning_capable = e.reasoning_capable;
  s->measured_under = MeasuredUnder::not_recorded(std::string(kSpeedFiguresBackfilled));
  // Copies the drafter field by field because the manifest uses a different type. The licence
  // stays empty, meaning unknown, and a missing kind is read as dflash2, where the GGUF catalog
  // would choose llama_gguf.
  if (e.drafter) {
    const ManifestDrafterSpec& d = *e.drafter;
    s->drafter = DrafterSpec{.license_status = std::nullopt,
                             .display_name = d.display_name,
                             .repo_id = d.repo_id,
                             .filename = d.filename,
                             .size_bytes = d.size_bytes,
                             .required_ram_bytes = d.required_ram_bytes,
                             .storage = d.storage,
                             .risk_tier = d.risk_tier,
                             .kind = d.kind.value_or(DrafterKind::dflash2)};
  }
  return s;
}

// One object for all MLX lookups, separate from the GGUF one, so a fetched entry is judged by the
// rule of the catalog being asked.
CatalogLookup<MlxModelSpec>& mlx_lookup() {
  // Created on first use and not destroyed at exit, so specs made from fetched entries are not
  // freed while other code may still hold pointers to them.
  static auto* lookup = new CatalogLookup<MlxModelSpec>(MLX_CATALOG, &is_usable_mlx_entry, &build_manifest_spec);
  return *lookup;
}

}  // namespace

// The filter for MLX lookups. An entry that is for MLX but fails the capability check is passed
// over, and so is a capable entry for another engine.
bool is_usable_mlx_entry(const AdapterManifestEntry& entry) {
  return passes_capability_check(entry) && is_mlx_entry(entry);
}

// For callers that already have the entry and need no search. It shares its specs with the lookups
// below, since it uses the same lookup object.
const MlxModelSpec* leaked_spec_for_manifest_entry(const AdapterManifestEntry& entry) {
  return mlx_lookup().spec_for_entry(entry);
}

// Searches the given index together with the built-in table. Pass the same index to related calls
// when their answers have to agree with each other.
const MlxModelSpec* find_spec(const CatalogIndex& index, std::string_view id) {
  return mlx_lookup().find_spec(index, id);
}

// Same search against the index returned by instance().
const MlxModelSpec* find_spec(std::string_view id) { return find_spec(instance(), id); }

const MlxModelSpec* find_spec_by_claude_alias(const CatalogIndex& index, std::string_view alias) {
  return mlx_lookup().find_spec_by_claude_alias(index, alias);
}

const MlxModelSpec* find_spec_by_claude_alias(std::string_view alias) {
  return find_spec_by_claude_alias(instance(), alias);
}

// Kept apart from the claude alias search because the two aliases are separate fields, and an
// alias of one kind is not found through the other.
const MlxModelSpec* find_spec_by_codex_alias(const CatalogIndex& index, std::string_view alias) {
  return mlx_lookup().find_spec_by_codex_alias(index, alias);
}

const MlxModelSpec* find_spec_by_codex_alias(std::string_view alias) {
  return find_spec_by_codex_alias(instance(), alias);
}

// Finds a model from the "models/<directory>" form that model_row puts in name. The match is
// exact, including case, and a trailing slash prevents it. "models/qwen3-vl-2b-instruct-4bit"
// finds the fourth row, provided no usable fetched entry claims that directory first.
const MlxModelSpec* find_spec_by_relative_path(const CatalogIndex& index, std::string_view path) {
  for (const auto& entry : index.all_entries()) {
    // Compares against entries of every engine, since all_entries is not filtered. The usability
    // test comes after the path test, so that an entry with a different directory does not end the
    // search.
    if ("models/" + weights_dir_of(entry) != path) continue;
    if (mlx_lookup().is_usable(entry)) return mlx_lookup().spec_for_entry(entry);
    break;  // the first matching entry decides; an unusable one falls back to the built-in rows
  }
  // This is the search member of CatalogLookup, not the helper of the same name that fills in
  // table rows. It compares with the row's dir_name because that may differ from the id, as in the
  // third row.
  return mlx_lookup().builtin_row([&](const MlxModelSpec& row) { return "models/" + row.dir_name == path; });
}

const MlxModelSpec* find_spec_by_relative_path(std::string_view path) {
  return find_spec_by_relative_path(instance(), path);
}

// Returns a copy of the alias held in the spec, whether it came from the table or from the index.
std::string mlx_claude_alias(const MlxModelSpec& spec) { return spec.claude_alias; }

Model model_row(const MlxModelSpec& spec) {
  Model row;
  // Uses the directory path, not the id, so that the name can be passed back to
  // find_spec_by_relative_path. The id is still available in model_id.
  row.name = "models/" + spec.dir_name;
  row.claude_alias = spec.claude_alias;
  row.codex_alias = spec.codex_alias;
  row.context_length = spec.context_length;
  row.size_bytes = spec.size_bytes;
  row.parameter_size = spec.params_string;
  row.quantization = spec.quantization;
  // Depends on the spec alone. The GGUF version also checks for a separate projector file, and no
  // such check is made here.
  row.vision = spec.vision ? "unverified" : "no";
  row.supports_thinking = spec.reasoning_capable;
  row.model_id = spec.id;
  row.role = spec.role;
  row.license_status = spec.license_status;
  return row;
}

// The ids come from the shared lookup object, so the list follows the same table and index as the
// searches above.
std::vector<std::string> resolve_mlx_catalog_ids(const CatalogIndex& index) { return mlx_lookup().catalog_ids(index); }

std::vector<std::string> resolve_mlx_catalog_ids() { return resolve_mlx_catalog_ids(instance()); }

// Counts the records other than model_id that use dir_name, either for their own weights or for a
// drafter with its own directory. For "zlab-qwen3.8-27b-dflash2" and model "qwen3.8-27b-4bit" the
// two built-in tables contribute 0, because the one row using that drafter is the model itself;
// asked on behalf of another model, they contribute 1. Each record adds at most one, but a
// built-in row and a fetched entry with the same id are counted separately.
std::uint32_t own_directory_drafter_reference_count(const CatalogIndex& index, std::string_view model_id,
                                                    std::string_view dir_name) {
  // Generic because built-in rows and manifest entries have different drafter types. The optional
  // is tested first, then the storage kind, so a drafter kept beside its base model does not match
  // by directory name.
  auto drafter_dir_is = [&](const auto& drafter) {
    return drafter && drafter->storage.is_own_directory() && drafter->storage.directory == dir_name;
  };
  std::uint32_t count = 0;
  // GGUF weights are stored in a directory named after the id, as model_path shows, so the id is
  // what gets compared here.
  for (const auto& row : LLAMA_CATALOG) {
    if (row.id != model_id && (row.id == dir_name || drafter_dir_is(row.drafter))) ++count;
  }
  // MLX rows are compared by dir_name, which is not necessarily the id.
  for (const auto& row : MLX_CATALOG) {
    if (row.id != model_id && (row.dir_name == dir_name || drafter_dir_is(row.drafter))) ++count;
  }
  // Entries are counted without asking whether they are usable, so one that no lookup would return
  // still counts as a user of its directory.
  for (const auto& entry : index.all_entries()) {
    if (entry.id == model_id) continue;
    // Stays empty for an entry that is recognised as neither kind. An empty optional is not equal
    // to any string, so such an entry can be counted through its drafter alone.
    std::optional<std::string> model_dir;
    // An engine channel marks a GGUF entry and a prefill step size an MLX one. The order matters
    // for an entry with both: it is treated as GGUF, and its directory is the id even if dir_name
    // is set.
    if (entry.engine_channel) {
      model_dir = entry.id;
    } else if (entry.prefill_step_size) {
      model_dir = weights_dir_of(entry);
    }
    // One condition joined by "or", so an entry whose model and drafter share the directory still
    // adds one.
    if (model_dir == dir_name || drafter_dir_is(entry.drafter)) ++count;
  }
  return count;
}

// Same count with the index returned by instance(); the built-in tables are included either way.
std::uint32_t own_directory_drafter_reference_count(std::string_view model_id, std::string_view dir_name) {
  return own_directory_drafter_reference_count(instance(), model_id, dir_name);
}

}  // namespace zv::models::mlx_catalog
