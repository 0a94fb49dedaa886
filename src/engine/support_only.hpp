#pragma once
// Support-only models (vision helpers) are never a client's chat model.

#include <optional>
#include <string>
#include <string_view>

#include "context/engine_id.hpp"
#include "engine/pipeline_outcome.hpp"
#include "models/provider_shared.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine {

// The vision-support refusal text for a model named `what` (a native name or a display label).
std::string support_only_message(std::string_view what);

// A refusal (404, with its Live Log line) when the row is a support-only model; none otherwise.
std::optional<PipelineOutcome> refuse_if_support_only_dispatched_directly(context::AppCtx& ctx,
                                                                          const models::Model& row,
                                                                          std::string_view requested_name,
                                                                          context::EngineId engine);

}  // namespace zv::engine
