/*
 * Builds the model list as JSON from two sources: the models now running and the catalogs. Running
 * rows go first and leave their native names in `listed`, which keeps the catalog loops from
 * adding the same model again. The order of the steps therefore decides which source describes a
 * model.
 */
#include "endpoints/model_list.hpp"

#include <algorithm>
#include <set>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"

namespace zv::endpoints {

namespace {

json::Value model_entry(std::string_view claude_alias, std::optional<std::uint64_t> context_length,
                        std::string_view native_id, std::string_view codex_alias, std::string_view owned_by) {
  json::Value entry = json::Value::object();
  entry["codex_alias"] = codex_alias;
  // An unknown length is sent as null, so the key is there for every entry.
  entry["context_length"] = context_length ? json::Value(*context_length) : json::Value(nullptr);
  entry["created"] = 0;
  entry["id"] = claude_alias;
  entry["native_id"] = native_id;
  entry["object"] = "model";
  entry["owned_by"] = owned_by;
  return entry;
}

}  // namespace

std::uint64_t per_request_context_length(std::uint64_t native_context, std::uint32_t n_slots) {
  // Whole-number division drops the rest: 32768 over 4 slots gives 8192, and 10000 over 3 gives
  // 3333.
  return native_context / std::max<std::uint32_t>(n_slots, 1);
}

json::Value model_list_body(const state::AppState& state, const std::vector<models::Model>& mlx_running,
                            const std::vector<models::Model>& llama_running) {
  json::Value data = json::Value::array();
  std::set<std::string, std::less<>> listed;

  auto add_running = [&](const std::vector<models::Model>& rows, std::string_view owned_by) {
    for (const auto& row : rows) {
      // A row dropped here doesn't enter `listed`, so `skip` tests for disabled and support-only
      // models again.
      if (state.is_disabled(row.claude_alias) || row.is_embedding || row.role == models::ModelRole::support_only)
        continue;
      listed.insert(row.name);
      data.push_back(model_entry(row.claude_alias, row.context_length, row.name, row.codex_alias, owned_by));
    }
  };
  add_running(mlx_running, "zorvane-mlx");
  add_running(llama_running, "zorvane-gguf");

  auto skip = [&](const std::string& native, const std::string& claude_alias, models::ModelRole role) {
    return listed.count(native) > 0 || state.is_disabled(claude_alias) || role == models::ModelRole::support_only;
  };
  for (const auto& id : models::mlx_catalog::resolve_mlx_catalog_ids()) {
    const models::MlxModelSpec* spec = models::mlx_catalog::find_spec(id);
    if (!spec) continue;
    // Must match the form of a running MLX row's name, or the model would appear twice: a
    // `dir_name` of "abc" is looked up as "models/abc".
    std::string native = "models/" + spec->dir_name;
    if (skip(native, spec->claude_alias, spec->role)) continue;
    data.push_back(model_entry(spec->claude_alias, spec->context_length, native, spec->codex_alias, "zorvane-mlx"));
    // Moved only now, as the entry above still reads the name.
    listed.insert(std::move(native));
  }
  for (const auto& id : models::llama_catalog::resolve_llama_catalog_ids()) {
    const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(id);
    if (!spec || skip(spec->id, spec->claude_alias, spec->role)) continue;
    // A GGUF catalog entry shows the share of one slot, while the MLX entry above shows the full
    // length.
    data.push_back(model_entry(spec->claude_alias, per_request_context_length(spec->context_length, spec->n_slots),
                               spec->id, spec->codex_alias, "zorvane-gguf"));
    listed.insert(spec->id);
  }

  json::Value body = json::Value::object();
  body["data"] = std::move(data);
  body["object"] = "list";
  return body;
}

}  // namespace zv::endpoints
