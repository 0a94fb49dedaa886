#pragma once
// The finalizers of both engines. A streamed reply gets its time budgets from the model's calibration, an
// in-flight context-usage row for the first requests after a load, the stream converter of the client's
// protocol with its keep-alive, and an end-of-stream action that writes the request's one Live Log line and
// books it with the trackers and admission's hooks; the admission permit (and for MLX the cached-tokens logger)
// is held until the stream ends. A non-streamed reply is logged, booked and converted at once.

#include <chrono>
#include <memory>

#include "finalize/reasoning_effort_header.hpp"
#include "finalize/reply_finalizer.hpp"

namespace zv::finalize {

struct FinalizerTimings {
  std::chrono::milliseconds keepalive_every{15000};    // quiet time before a keep-alive frame
  std::chrono::milliseconds progress_poll_every{100};  // MLX in-flight row correction: wait between looks
  int progress_poll_attempts = 30;
};

class EngineReplyFinalizer final : public ReplyFinalizer {
 public:
  explicit EngineReplyFinalizer(FinalizerTimings timings = {});

  http::Response finalize_non_streaming(context::AppCtx& ctx, context::EngineId engine, engine::EngineReply reply,
                                        const ReplyInputs& inputs) override;
  http::Response finalize_streaming(context::AppCtx& ctx, context::EngineId engine, engine::EngineStream reply,
                                    const ReplyInputs& inputs) override;
  http::Response aborted_before_response(const engine::AbortedBeforeResponse& aborted,
                                         protocol::ClientProtocol protocol) override;

 private:
  http::Response with_reply_headers(http::Response response, context::AppCtx& ctx, context::EngineId engine,
                                    const engine::ReplyContext& context);

  FinalizerTimings timings_;
  ReasoningEffortHeader reasoning_effort_;
};

// The detail of a request's Live Log line: the dispatch notes joined, none when there are none.
std::optional<std::string> dispatch_notes_detail(const std::vector<std::string>& notes);

}  // namespace zv::finalize
