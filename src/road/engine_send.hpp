#pragma once
// The engine call of one dispatched request: the stream's registration, the model's admission, the POST under a
// prefill-aware time-out, all stopped through one cancellation slot by the time-out, the stream's kill switch or
// the client going away, and every result turned into one outcome with at
// most one Live Log line and, where the model is to blame, one counted failure. The engine supplies what is its
// own: its texts, the finished body and address, its admission key and queue lines, its calibrated time-out and
// cold-start estimate, and its reading of a refusing answer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/per_model_admission.hpp"
#include "async/shared_flights.hpp"
#include "context/engine_id.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_runtime.hpp"
#include "finalize/finalize_hooks.hpp"
#include "json/json.hpp"
#include "prompt/engine_body.hpp"
#include "stream/prefill_witness.hpp"

namespace zv::road {

// An engine's own words on the road.
struct EngineTexts {
  std::string_view backend;     // the Live Log's backend name
  std::string_view product;     // the engine's name in messages
  std::string_view send_label;  // the time-out's name for the call
  // The failure of an engine that could not be reached: {0} is the engine's address, {1} the transport's words.
  std::string_view unreachable;
};

// Everything the engine prepared for its call.
struct SendPlan {
  context::EngineId engine = context::EngineId::LlamaCpp;
  EngineTexts texts;
  models::Model row;
  std::string asked_alias;  // the row's alias before the vision reroute: the refund key
  std::string fingerprint;
  std::uint16_t port = 0;
  std::string target = "/v1/chat/completions";
  std::string api_key;
  json::Value body;
  std::uint64_t window = 0;
  std::uint64_t prompt_estimate = 0;
  std::vector<std::string> tool_names;
  prompt::ResolvedReasoningEffort effort;
  std::optional<std::uint64_t> context_override;  // remembered with an auto-disable
  std::shared_ptr<const stream::PrefillWitness> witness;
  // A non-streamed call waits under `call_key`; a streamed one under the row's name with `stream_permits`.
  admission::AdmissionKey call_key;
  admission::QueueLine call_queue_line;
  std::uint64_t stream_permits = 1;
  admission::QueueLine stream_queue_line;
  // Non-streamed only: the overall time-out the engine's calibration allows, and the cold-start estimate shown
  // while the first calls after a load run.
  std::optional<std::uint64_t> non_streamed_overall_secs;
  bool cold_start = false;
  std::optional<finalize::CalibrationFit> cold_start_fit;
  // The engine's reading of a 400 answer's JSON body: the refusal text of a context overflow, or none.
  std::function<std::optional<std::string>(const json::Value&)> context_overflow;
  // The engine's reading of a 400 answer's JSON body: the failure text when it says the model itself failed (a
  // fault of the model, counted against it), or none.
  std::function<std::optional<std::string>(const json::Value&)> model_fault;
  // The call's presence at its model's starts: a call whose model is stopped on purpose while it waits for a permit,
  // or that the stop cuts off before its answer, is told the stop's note, not a fault of the model or the transport.
  std::optional<async::SharedFlights::Attendance> attendance;
};

boost::asio::awaitable<engine::PipelineOutcome> send_to_engine(engine::DispatchArgs& args, SendPlan& plan,
                                                               engine::EngineClient& client);

// The engine body's "max_tokens"; 0 when absent or not a non-negative integer.
std::uint64_t reply_token_budget(const json::Value& body);

// "<product> returned 503 Service Unavailable"; the bare number for a status without a reason.
std::string engine_status_text(std::string_view product, unsigned status);

}  // namespace zv::road
