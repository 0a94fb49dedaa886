#pragma once
// What every engine's dispatch preparation holds once a call is ready to go, and the steps that fill and read it
// the same way for each engine: the tail of the preparation (grounding note, prompt estimate, tool names, effort),
// the OpenAI-compatible chat body, and the parts of the summariser's target and of the send plan that come
// straight from the prepared call. Each engine adds its own admission, time-outs and body extras.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/shared_flights.hpp"
#include "context/engine_id.hpp"
#include "engine/engine_runtime.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/provider_shared.hpp"
#include "prompt/engine_body.hpp"
#include "road/compaction_stage.hpp"
#include "road/dispatch_log.hpp"
#include "road/engine_send.hpp"
#include "stream/prefill_witness.hpp"

namespace zv::road {

struct PreparedCall {
  models::Model row;
  std::string asked_alias;  // the row's alias before the vision reroute: the refund key
  std::string fingerprint;
  std::uint16_t port = 0;
  std::string api_key;
  std::uint64_t window = 8192;
  bool note_tells_of_overflow_refusal = true;  // the grounding note's wording
  std::shared_ptr<const stream::PrefillWitness> witness;
  std::uint64_t prompt_estimate = 0;
  std::vector<std::string> tool_names;
  prompt::ResolvedReasoningEffort effort;
  json::Value body;
  // The call's presence at its model's starts, from the moment the dispatch found the model running: a stop of the
  // model on purpose meanwhile leaves its note here.
  std::optional<async::SharedFlights::Attendance> attendance;
};

// Grounds the request and records its estimate, tool names and resolved effort on `call`; returns the model's
// reasoning-effort override.
std::optional<std::string> finish_preparation(engine::DispatchArgs& args, context::EngineId engine, PreparedCall& call,
                                              const DispatchLog& log);

// How an engine wants its chat body: the window it is told, whether images go along, where a refusal is logged.
struct ChatBodyShape {
  std::optional<std::uint64_t> context_window;
  bool forward_images = true;
  log::LogCategory refusal_category = log::LogCategory::Inference;
};

// Builds `call.body` with usage in the stream; the 413 refusal when the request does not fit.
std::optional<engine::PipelineOutcome> build_chat_body(engine::DispatchArgs& args, PreparedCall& call,
                                                       const ChatBodyShape& shape,
                                                       std::optional<std::string> effort_override,
                                                       const DispatchLog& log);

// The summariser's engine as far as the prepared call names it: address, model, witness, key and window.
CompactionTarget compaction_target_of(const PreparedCall& call);

// The send plan as far as the prepared call names it; the call's attendance moves to it.
SendPlan send_plan_of(context::EngineId engine, EngineTexts texts, PreparedCall& call);

}  // namespace zv::road
