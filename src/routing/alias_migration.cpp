/*
 * Carries saved settings from old alias names to current ones, through two constant tables and one
 * shared mover. Each table row ends in migrate_one_local_alias, which looks up the state in `ctx`
 * under the old name, writes what it finds under the new one and clears the old entry. The renames
 * run first, then the state's own move onto catalog ids, and the audit last, since an old alias
 * not yet renamed would be reported there as belonging to no model.
 */
#include "routing/alias_migration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "models/provider_shared.hpp"
#include "state/app_state.hpp"

namespace zv::routing {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Aliases that earlier builds computed from a source (the GGUF catalog id, or the MLX weights directory), with
// the curated alias each model has now. The Qwen3.8 27B oq4e MTP directory is the MLX catalog's own.
struct ComputedAlias {
  std::string_view source;  // empty: the directory of the MLX row with `new_alias`
  bool mlx;
  std::string_view suffix;
  // Also the key that finds the weights directory when `source` is empty.
  std::string_view new_alias;
};

// The old alias is not stored but computed again at each run, so these rows match old settings
// only as long as models::readable_alias gives the same result for the same source and suffix.
constexpr std::array<ComputedAlias, 16> kComputedAliases = {{
    {"qwen3.6-35b-a3b-mxfp4", true, "zv", "claude-qw-en3635a3b-mxfp4-zv"},
    {"prism-ml-ternary-bonsai-27b-mlx-2bit", true, "zv", "claude-bo-nsai27-ternary2b-zv"},
    {"mlx-community-qwen3.6-27b-4bit", true, "zv", "claude-qw-en3627b-4bit-zv"},
    {"qwen3-vl-2b-instruct-4bit", true, "zv", "claude-qw-en3vl2b-4bit-zv"},
    {"mlx-community-qwen3.8-27b-4bit", true, "zv", "claude-qw-en3827b-4bit-zv"},
    {"", true, "zv", "claude-qw-en3827b-oq4e-mtp-zv"},
    {"lmstudio-community-gemma-4-26b-a4b-it-qat-mlx-4bit", true, "zv", "claude-ge-mma426ba4b-qat4bit-zv"},
    {"qwen3.6-27b-ud-q4-k-xl-gguf", false, "gg", "claude-qw-en3627b-q4kxl-gg"},
    {"mtp-qwen3.6-35b-a3b-gguf", false, "gg", "claude-qw-en3635a3b-mtp-gg"},
    {"qwen3.6-27b-q3-k-m-gguf", false, "gg", "claude-qw-en3627b-q3km-gg"},
    {"qwen3.6-27b-mtp-q8-0-gguf", false, "gg", "claude-qw-en3627b-mtp-q80-gg"},
    {"meta-muse-glimmer-30b-q6-k-l-gguf", false, "gg", "claude-mu-seglimmer30b-q6kl-gg"},
    {"qwen3.8-27b-q6-k-gguf", false, "gg", "claude-qw-en3827b-q6k-gg"},
    {"qwen3.8-27b-q4-k-m-gguf", false, "gg", "claude-qw-en3827b-q4km-gg"},
    {"ornith-1.5-9b-q4-k-m-gguf", false, "gg", "claude-or-nith15-9b-q4km-gg"},
    {"ornith-1.5-35b-a3b-q4-k-m-gguf", false, "gg", "claude-or-nith15-35ba3b-q4km-gg"},
}};

// Old alias first, current alias second, both literal. Some targets also stand in the table above
// (claude-qw-en3635a3b-mxfp4-zv, for one), so settings can reach one alias from two old names.
constexpr std::array<Pair, 16> kRename20260813 = {{
    {"claude-qw-en35moe-lm-zv", "claude-qw-en3635a3b-q3km-gg"},
    {"claude-de-epseek-v4-lm-zv", "claude-de-epseekv4-flash-iq1s-gg"},
    {"claude-or-nith9-lm-zv", "claude-or-nith10-9b-q4km-gg"},
    {"claude-or-nith35-lm-zv", "claude-or-nith10-35ba3b-q4km-gg"},
    {"claude-qw-en27-lm-zv", "claude-qw-en3627b-q4kxl-gg"},
    {"claude-ge-mma31-lm-zv", "claude-ge-mma431bit-q4kxl-gg"},
    {"claude-qw-en35asym-lm-zv", "claude-qw-en3635a3b-asym2b-gg"},
    {"claude-gl-m45air-lm-zv", "claude-gl-m45airreap-iq4xs-gg"},
    {"claude-mt-pq-we-gg", "claude-qw-en3635a3b-mtp-gg"},
    {"claude-qw-en-36-gg", "claude-qw-en3627b-q3km-gg"},
    {"claude-qw-vl2b-lm-zv", "claude-qw-en3vl2b-q4km-gg"},
    {"claude-qw-en35moe-mx-zv", "claude-qw-en3635a3b-mxfp4-zv"},
    {"claude-bonsai27-mx-zv", "claude-bo-nsai27-ternary2b-zv"},
    {"claude-qw-en27-mx-zv", "claude-qw-en3627b-4bit-zv"},
    {"claude-qw-en35-lms-mx-zv", "claude-qw-en3635a3b-lms4bit-zv"},
    {"claude-qw-vl2b-mx-zv", "claude-qw-en3vl2b-4bit-zv"},
}};

// The mover asks for these kinds only: a flag of a kind missing here would stay under the old
// alias.
constexpr std::array<state::ModelStatusFlagKind, 3> kFlagKinds = {state::ModelStatusFlagKind::plan_restricted,
                                                                  state::ModelStatusFlagKind::removed_from_catalog,
                                                                  state::ModelStatusFlagKind::wrong_task_type};

// The text an old alias was computed from. A GGUF row gives its id unchanged; an MLX row gets a
// prefix, so "qwen3-vl-2b-instruct-4bit" becomes "models/qwen3-vl-2b-instruct-4bit". An empty
// source whose alias the MLX catalog doesn't know leaves just "models/".
std::string computed_source(const ComputedAlias& row) {
  if (!row.mlx) return std::string(row.source);
  std::string dir(row.source);
  if (dir.empty()) {
    if (const auto* spec = models::mlx_catalog::find_spec_by_claude_alias(row.new_alias)) dir = spec->dir_name;
  }
  return "models/" + dir;
}

void log_state(context::AppCtx& ctx, std::string_view status, std::string summary) {
  ctx.log->append({.category = log::LogCategory::State, .status = status, .summary = std::move(summary)});
}

}  // namespace

void migrate_one_local_alias(context::AppCtx& ctx, std::string_view old_alias, std::string_view new_alias) {
  // Equal names must stop here: the pin step below would pin the alias and then unpin it again,
  // losing the setting.
  if (old_alias == new_alias) return;
  // With no catalog model behind the new name, the settings stay where they are and the audit can
  // still report them.
  if (models::llama_catalog::find_spec_by_claude_alias(new_alias) == nullptr &&
      models::mlx_catalog::find_spec_by_claude_alias(new_alias) == nullptr) {
    return;
  }
  state::AppState& s = *ctx.state;
  bool moved = false;
  // The new name is disabled before the old one is enabled, so the model's Disable is on record
  // under one of them throughout. The reason goes along; no context override is passed.
  if (auto entry = s.disabled_entry(old_alias)) {
    (void)s.disable_model_with_llama_context_override(new_alias, entry->reason, std::nullopt);
    (void)s.enable_model(old_alias);
    moved = true;
  }
  if (s.is_pinned(old_alias)) {
    (void)s.pin_model(new_alias);
    (void)s.unpin_model(old_alias);
    moved = true;
  }
  if (auto level = s.reasoning_effort_override(old_alias)) {
    (void)s.set_reasoning_effort_override(old_alias, std::nullopt);
    (void)s.set_reasoning_effort_override(new_alias, *level);
    moved = true;
  }
  if (auto check = s.vision_check_status(old_alias)) {
    (void)s.set_vision_check_status(new_alias, *check);
    (void)s.clear_vision_check_status(old_alias);
    moved = true;
  }
  // Each kind is looked up by itself, so an alias with several flags keeps them all.
  for (const auto kind : kFlagKinds) {
    if (auto flag = s.model_status_flag(old_alias, kind)) {
      (void)s.mark_model_status_flag(new_alias, *flag);
      (void)s.clear_model_status_flag(old_alias, kind);
      moved = true;
    }
  }
  // Old entries are cleared as they move, so a later start finds nothing under the old name and
  // logs no second rename.
  if (!moved) return;
  log_state(ctx, "ok",
            fmt::format("Renamed {0} to {1} \u2014 this local model's routing alias moved from a computed value to a "
                        "hand-curated one. If you've pasted {0} into a client's Model list override, update it to {1}.",
                        old_alias, new_alias));
}

void migrate_2026_08_13_local_alias_rename(context::AppCtx& ctx) {
  for (const auto& [old_alias, new_alias] : kRename20260813) migrate_one_local_alias(ctx, old_alias, new_alias);
}

// Compares each saved key with the id, claude alias and codex alias of every model in both
// catalogs. It only reads the state; the count in the warning is of entries, so a key saved under
// two labels counts twice.
void audit_orphaned_per_model_state(context::AppCtx& ctx) {
  std::set<std::string, std::less<>> known;
  for (const auto& spec : models::LLAMA_CATALOG) known.insert({spec.id, spec.claude_alias, spec.codex_alias});
  for (const auto& spec : models::MLX_CATALOG) known.insert({spec.id, spec.claude_alias, spec.codex_alias});
  std::vector<std::string> orphans;
  for (const auto& entry : ctx.state->per_model_state_keys()) {
    if (!known.contains(entry.key)) orphans.push_back(entry.label + ":" + entry.key);
  }
  if (orphans.empty()) return;
  // Sorted so that the warning reads the same whatever order the state lists its keys in.
  std::sort(orphans.begin(), orphans.end());
  std::string joined;
  for (const auto& text : orphans) {
    if (!joined.empty()) joined += ", ";
    joined += text;
  }
  log_state(ctx, "warn",
            fmt::format("{} saved per-model setting(s) refer to models this build no longer has \u2014 they are kept, "
                        "not deleted, but they do nothing: {}",
                        orphans.size(), joined));
}

void rekey_per_model_settings(context::AppCtx& ctx) {
  for (const auto& row : kComputedAliases) {
    migrate_one_local_alias(ctx, models::readable_alias(computed_source(row), row.suffix), row.new_alias);
  }
  migrate_2026_08_13_local_alias_rename(ctx);
  const auto moved = ctx.state->migrate_per_model_state_to_catalog_ids();
  // A failed move is only logged: the audit below still runs, on the keys as they then stand. A
  // count of zero, as on a start with nothing left to move, logs nothing.
  if (!moved) {
    log_state(ctx, "warn", fmt::format("Couldn't re-key per-model settings: {}", moved.error()));
  } else if (moved.value() > 0) {
    log_state(ctx, "info",
              fmt::format("Moved {} saved per-model setting(s) onto stable model IDs so they survive future alias "
                          "renames.",
                          moved.value()));
  }
  audit_orphaned_per_model_state(ctx);
}

// Returns without waiting for the re-key. The lambda holds its own shared_ptr, which keeps the
// context alive until the task has run.
void start_per_model_settings_rekey(const std::shared_ptr<context::AppCtx>& ctx) {
  boost::asio::post(ctx->blocking_executor, [ctx] { rekey_per_model_settings(*ctx); });
}

}  // namespace zv::routing
