#pragma once
// The serialised body of GET "/v1/models", made once and served again for as long as what it is made from stays
// the same: the fetched catalog entries, the set of disabled models and the running rows of both engines.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/provider_shared.hpp"

namespace zv::state {
class AppState;
}

namespace zv::endpoints {

class ModelListCache {
 public:
  // The body for these running rows: the one made before while nothing it depends on has changed, a new one
  // otherwise.
  std::shared_ptr<const std::string> body(const state::AppState& state, const std::vector<models::Model>& mlx_running,
                                          const std::vector<models::Model>& llama_running);

 private:
  // The members of a running row that its list entry shows or that decide whether it is listed.
  struct RunningRow {
    std::string name;
    std::string claude_alias;
    std::string codex_alias;
    std::optional<std::uint64_t> context_length;
    bool is_embedding = false;
    models::ModelRole role = models::ModelRole::primary;
  };
  static std::vector<RunningRow> running_rows(const std::vector<models::Model>& rows);
  static bool same_rows(const std::vector<RunningRow>& kept, const std::vector<models::Model>& rows);

  std::mutex mutex_;
  std::uint64_t catalog_revision_ = 0;
  std::uint64_t disabled_revision_ = 0;
  std::vector<RunningRow> mlx_running_;
  std::vector<RunningRow> llama_running_;
  std::shared_ptr<const std::string> body_;
};

}  // namespace zv::endpoints
