#pragma once
// The model list of GET "/v1/models".

#include <cstdint>
#include <vector>

#include "json/json.hpp"
#include "models/provider_shared.hpp"

namespace zv::state {
class AppState;
}

namespace zv::endpoints {

// {"data": [...], "object": "list"}: the running rows (MLX, then GGUF), then every other catalog model of
// either engine, without disabled, embedding and support-only models.
json::Value model_list_body(const state::AppState& state, const std::vector<models::Model>& mlx_running,
                            const std::vector<models::Model>& llama_running);

// The context one request of a GGUF model gets: the native context shared by its slots (0 slots count as 1).
std::uint64_t per_request_context_length(std::uint64_t native_context, std::uint32_t n_slots);

}  // namespace zv::endpoints
