/*
 * Keeps the last model list as text, together with the two revisions and the running rows it was
 * made from, and makes it again when one of them differs. The mutex guards these members but isn't
 * held while the list is made.
 */
#include "endpoints/model_list_cache.hpp"

#include <algorithm>

#include "endpoints/model_list.hpp"
#include "models/catalog_index.hpp"
#include "state/app_state.hpp"

namespace zv::endpoints {

// A row member newly shown in the list must be added here and in `same_rows`, or a change to it
// would go unnoticed.
std::vector<ModelListCache::RunningRow> ModelListCache::running_rows(const std::vector<models::Model>& rows) {
  std::vector<RunningRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({row.name, row.claude_alias, row.codex_alias, row.context_length, row.is_embedding, row.role});
  }
  return out;
}

// Order counts: the same rows in another order make a new list.
bool ModelListCache::same_rows(const std::vector<RunningRow>& kept, const std::vector<models::Model>& rows) {
  return std::ranges::equal(kept, rows, [](const RunningRow& k, const models::Model& r) {
    return k.name == r.name && k.claude_alias == r.claude_alias && k.codex_alias == r.codex_alias &&
           k.context_length == r.context_length && k.is_embedding == r.is_embedding && k.role == r.role;
  });
}

std::shared_ptr<const std::string> ModelListCache::body(const state::AppState& state,
                                                        const std::vector<models::Model>& mlx_running,
                                                        const std::vector<models::Model>& llama_running) {
  // Read before the list is made: a change while it is made leaves a newer revision behind, and the next request
  // makes the list again.
  const std::uint64_t catalog_revision = models::instance().revision();
  const std::uint64_t disabled_revision = state.disabled_models_revision();
  {
    std::lock_guard lock(mutex_);
    // Before the first list, zero revisions and empty rows could match, so the null test comes
    // first.
    if (body_ && catalog_revision == catalog_revision_ && disabled_revision == disabled_revision_ &&
        same_rows(mlx_running_, mlx_running) && same_rows(llama_running_, llama_running)) {
      return body_;
    }
  }
  auto made = std::make_shared<const std::string>(json::dump(model_list_body(state, mlx_running, llama_running)));
  // Two requests may both have made a list; the later store wins, and each caller keeps its own
  // text.
  std::lock_guard lock(mutex_);
  catalog_revision_ = catalog_revision;
  disabled_revision_ = disabled_revision;
  mlx_running_ = running_rows(mlx_running);
  llama_running_ = running_rows(llama_running);
  body_ = made;
  return made;
}

}  // namespace zv::endpoints
