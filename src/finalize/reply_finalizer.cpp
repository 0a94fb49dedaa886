/*
 * Converts engine replies into the client's protocol without logging or booking them. A
 * non-streamed body is parsed, rendered for the protocol and returned at once. A streamed one
 * becomes a StreamJob that starts only when the server runs the response's stream function,
 * writing through ResponseEventSink, which also tells the job when the client has gone. Both
 * successful paths end in with_reply_headers.
 */
#include "finalize/reply_finalizer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>

#include "finalize/aborted_replies.hpp"
#include "finalize/speed_floor.hpp"
#include "gateway/app_ctx.hpp"
#include "json/json.hpp"
#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"
#include "protocol/anthropic_reply.hpp"
#include "protocol/error_body.hpp"
#include "stream/stream_driver.hpp"

namespace zv::finalize {

namespace asio = boost::asio;

namespace {

// The effort header is added only when dispatch put one in the context. The speed floor is looked
// up by the served names, which can differ from the name the client requested.
http::Response with_reply_headers(http::Response response, const engine::ReplyContext& context, engine::EngineId engine,
                                  gateway::AppCtx& ctx) {
  if (context.reasoning_effort_header)
    response.with_header("x-zorvane-reasoning-effort", *context.reasoning_effort_header);
  return attach_speed_floor(std::move(response), ctx, engine, context.served_native_name, context.served_claude_alias);
}

// The client's side of a converted stream: the body of the server-sent-event response.
class ResponseEventSink final : public stream::EventSink {
 public:
  // Holds only a reference, so the server's sink must outlive this object.
  explicit ResponseEventSink(http::StreamSink& sink) : sink_(sink) {}

  asio::awaitable<bool> write(std::string_view bytes) override {
    const bool ok = co_await sink_.write(bytes);
    // The first failed write marks the client as gone and runs the callback; exchange returns true
    // for later failures, so it runs at most once.
    if (!ok && !gone_.exchange(true) && on_gone_) on_gone_();
    co_return ok;
  }
  // Must be set before the first failed write, because a callback registered afterwards is not
  // run. disconnected() still reports the loss then.
  void watch_disconnect(std::function<void()> on_gone) override { on_gone_ = std::move(on_gone); }
  bool disconnected() const override { return gone_.load(); }

 private:
  http::StreamSink& sink_;
  std::atomic<bool> gone_{false};
  std::function<void()> on_gone_;
};

}  // namespace

http::Response BasicReplyFinalizer::finalize_non_streaming(gateway::AppCtx& ctx, engine::EngineId engine,
                                                           engine::EngineReply reply, const ReplyInputs& inputs) {
  const protocol::ClientProtocol protocol = inputs.protocol;
  auto parsed = json::parse(reply.body);
  // An unreadable engine body becomes a 502, and no reply headers are attached to it.
  if (!parsed) {
    // Answered in the client's own error form, like every other refusal on its route.
    const std::string message = fmt::format("the engine's reply could not be read: {}", parsed.error());
    const json::Value body = protocol == protocol::ClientProtocol::Anthropic
                                 ? protocol::error_body(protocol::ApiErrorKind::ApiError, message)
                                 : protocol::error_body_openai(protocol::ApiErrorKind::ApiError, message);
    return http::Response::json(502, json::dump(body));
  }
  const engine::ReplyContext& c = reply.context;
  json::Value rendered;
  // Each form is rendered under the name the client asked for, not the served model's name, and
  // receives the declared tool names.
  switch (protocol) {
    case protocol::ClientProtocol::Anthropic:
      rendered = protocol::from_openai_compatible_chat_response(c.requested_name, *parsed, c.declared_tool_names, 0, 0);
      break;
    case protocol::ClientProtocol::OpenAiChat:
      rendered =
          openai::from_openai_compatible_chat_response_openai(c.requested_name, *parsed, c.declared_tool_names, 0, 0);
      break;
    case protocol::ClientProtocol::OpenAiResponses:
      rendered = openai::from_openai_compatible_chat_response_openai_responses(c.requested_name, *parsed,
                                                                               c.declared_tool_names);
      break;
  }
  return with_reply_headers(http::Response::json(200, json::dump(rendered)), c, engine, ctx);
}

http::Response BasicReplyFinalizer::finalize_streaming(gateway::AppCtx& ctx, engine::EngineId engine,
                                                       engine::EngineStream reply, const ReplyInputs& inputs) {
  // A reference into reply, which stays valid while other members are moved out below; the headers
  // at the end still read it.
  const engine::ReplyContext& c = reply.context;
  // The finish callback is empty, so the end of the stream books nothing here. A missing context
  // window is passed as 0.
  auto job = std::make_shared<stream::StreamJob>(stream::make_stream_job(
      inputs.protocol, ctx.clock, reply.engine, c.requested_name, c.context_window.value_or(0), c.started,
      stream::OnStreamFinish(
          [](std::string, std::string, std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>) {}),
      c.settings, std::move(reply.kill_switch), std::move(reply.registration), c.declared_tool_names,
      c.prompt_token_estimate, nullptr, nullptr));
  // The admission permit is held until the stream ends.
  auto permit = std::make_shared<admission::AdmissionPermit>(std::move(reply.permit));
  http::Response response;
  response.headers.emplace_back("content-type", "text/event-stream");
  response.headers.emplace_back("cache-control", "no-cache");
  // The stream runs after this function has returned, so the lambda shares ownership of the job
  // and the permit. A coroutine lambda's captures live in the lambda object, not in the coroutine
  // frame, so response.stream must stay alive until the coroutine completes.
  response.stream = [job, permit](http::StreamSink& sink) -> asio::awaitable<void> {
    // Lives in the coroutine frame, and so outlasts the awaited run that writes to it.
    ResponseEventSink events(sink);
    co_await job->run(events);
    // Released as soon as the run returns, rather than when the last copy of the stream function
    // is destroyed.
    permit->hold.release();
  };
  return with_reply_headers(std::move(response), c, engine, ctx);
}

http::Response BasicReplyFinalizer::aborted_before_response(const engine::AbortedBeforeResponse& aborted,
                                                            protocol::ClientProtocol protocol) {
  return aborted_before_response_reply(aborted, protocol);
}

}  // namespace zv::finalize
