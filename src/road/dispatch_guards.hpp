#pragma once
// The checks every engine dispatch runs before it touches its engine: a support-only model is refused, the
// engine's dispatch limits apply, an image request is rerouted to a model that can see (the limits checked again
// for the model that serves), the warning of what the request's user messages lost is written once the request
// passed the limits, and a note the reroute appended to the system prompt moves to the newest user message so that
// the system prompt stays byte-identical across turns (the engine's prefix cache depends on it).

#include <optional>
#include <string>
#include <variant>

#include "context/engine_id.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/vision_reroute.hpp"

namespace zv::road {

// The row that serves and the row's alias before the reroute (the key of a refund).
struct GuardedRow {
  models::Model row;
  std::string asked_alias;
};

std::variant<engine::PipelineOutcome, GuardedRow> guard_dispatch(engine::DispatchArgs& args, context::EngineId engine);

// The two halves of `guard_dispatch`, for an engine that settles its model's vision between them: the support-only
// refusal and the limits; then the reroute of `row` (the requested row, as the engine sees it now; `lack` says why
// a row whose vision is "no" cannot see).
std::optional<engine::PipelineOutcome> refuse_or_limit(engine::DispatchArgs& args, context::EngineId engine);
std::variant<engine::PipelineOutcome, GuardedRow> reroute_for_vision(
    engine::DispatchArgs& args, context::EngineId engine, models::Model row,
    engine::VisionLack lack = engine::VisionLack::no_vision);

}  // namespace zv::road
