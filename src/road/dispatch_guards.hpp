#pragma once
// The checks every engine dispatch runs before it touches its engine: a support-only model is refused, the
// engine's dispatch limits apply, an image request is rerouted to a model that can see (the limits checked again
// for the model that serves), and a note the reroute appended to the system prompt moves to the newest user
// message so that the system prompt stays byte-identical across turns (the engine's prefix cache depends on it).

#include <string>
#include <variant>

#include "context/engine_id.hpp"
#include "engine/engine_runtime.hpp"

namespace zv::road {

// The row that serves and the row's alias before the reroute (the key of a refund).
struct GuardedRow {
  models::Model row;
  std::string asked_alias;
};

std::variant<engine::PipelineOutcome, GuardedRow> guard_dispatch(engine::DispatchArgs& args, context::EngineId engine);

}  // namespace zv::road
