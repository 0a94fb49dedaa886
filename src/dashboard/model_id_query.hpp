#pragma once
// The `model_id` query of the set-up routes of both engines, read as those routes read it: a malformed query is
// refused with its reason (400) before the gateway key is checked (401).

#include <optional>
#include <string>
#include <variant>

#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

// Which engine's query: the llama.cpp routes also read an optional unsigned `context_override`.
enum class ModelIdQuery { mlx_model_id, llama_model_id };

// The rejection text of the query, or empty when it reads.
std::string model_id_query_error(ModelIdQuery kind, const std::optional<std::string>& query);

// The query's `model_id` after the query's refusal (400) and the gateway key's (401), in that order.
std::variant<std::string, http::Response> authed_model_id(context::AppCtx& ctx, ModelIdQuery kind,
                                                          const http::Request& request);

}  // namespace zv::dashboard
