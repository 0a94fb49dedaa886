#include "endpoints/endpoints.hpp"

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "gateway/auth.hpp"
#include "gateway/client.hpp"
#include "gateway/session_observations.hpp"
#include "http/router.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "protocol/engine_body.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/openai_responses.hpp"
#include "state/state.hpp"
#include "stream/converter.hpp"
#include "stream/stream_driver.hpp"

namespace zv::endpoints {

namespace asio = boost::asio;

namespace {

gateway::ErrorForm error_form(protocol::ClientProtocol protocol) {
  return protocol == protocol::ClientProtocol::Anthropic ? gateway::ErrorForm::anthropic : gateway::ErrorForm::openai;
}

engine::EngineId engine_of(const PipelineOutcome& outcome) {
  return outcome.is<MlxReply>() || outcome.is<MlxStream>() ? engine::EngineId::Mlx : engine::EngineId::LlamaCpp;
}

const ReplyContext* reply_context(const PipelineOutcome& outcome) {
  if (auto* r = std::get_if<MlxReply>(&outcome.value)) return &r->context;
  if (auto* r = std::get_if<LlamaReply>(&outcome.value)) return &r->context;
  if (auto* s = std::get_if<MlxStream>(&outcome.value)) return &s->context;
  if (auto* s = std::get_if<LlamaStream>(&outcome.value)) return &s->context;
  return nullptr;
}

// What the session observation records of the outcome: the serving engine and model of a dispatched reply.
gateway::session_observations::ObservedOutcome observed(const PipelineOutcome& outcome) {
  gateway::session_observations::ObservedOutcome out;
  const ReplyContext* context = reply_context(outcome);
  if (!context) return out;
  out.backend = std::string(engine_log_name(engine_of(outcome)));
  out.real_model = context->served_native_name;
  out.conversation_fingerprint = context->conversation_fingerprint;
  if (auto* s = std::get_if<MlxStream>(&outcome.value)) out.input_tokens = s->input_tokens;
  if (auto* s = std::get_if<LlamaStream>(&outcome.value)) out.input_tokens = s->input_tokens;
  return out;
}

http::Response event_stream(std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.body = std::move(body);
  return r;
}

http::Response aborted_reply(protocol::ClientProtocol protocol, const AbortedBeforeResponse& aborted) {
  using namespace stream_standin;
  switch (protocol) {
    case protocol::ClientProtocol::Anthropic:
      return aborted.stream ? event_stream(aborted_before_response_sse(aborted.model))
                            : http::Response::json(200, json::dump(aborted_before_response_json(aborted.model)));
    case protocol::ClientProtocol::OpenAiChat:
      return aborted.stream ? event_stream(aborted_before_response_openai_sse(aborted.model))
                            : http::Response::json(200, json::dump(aborted_before_response_openai_json(aborted.model)));
    case protocol::ClientProtocol::OpenAiResponses: break;
  }
  return aborted.stream
             ? event_stream(aborted_before_response_openai_responses_sse(aborted.model))
             : http::Response::json(200, json::dump(aborted_before_response_openai_responses_json(aborted.model)));
}

// Steps 3 to 6 of every inference endpoint: observation, then the reply of the outcome.
http::Response answer(gateway::AppCtx& ctx, const ClientEndpoints& endpoints, protocol::ClientProtocol protocol,
                      const http::HeaderMap& headers, const protocol::AnthropicRequest& request,
                      PipelineOutcome outcome) {
  const auto identity = gateway::client::session_identity(headers);
  spawn_session_observation(ctx, headers, identity, request, observed(outcome));

  const gateway::ErrorForm form = error_form(protocol);
  if (auto* r = std::get_if<Refused>(&outcome.value))
    return gateway::error_response(form, r->status, r->kind, r->message);
  if (auto* r = std::get_if<RateLimited>(&outcome.value)) {
    auto response = gateway::error_response(form, r->status, r->kind, r->message);
    response.with_header("retry-after", std::to_string(r->retry_after_secs));
    return response;
  }
  if (auto* a = std::get_if<AbortedBeforeResponse>(&outcome.value)) return aborted_reply(protocol, *a);
  if (auto* f = std::get_if<EngineFailed>(&outcome.value)) {
    return gateway::error_response(form, 502, protocol::ApiErrorKind::ApiError, f->message);
  }

  const engine::EngineId engine = engine_of(outcome);
  const std::string_view label = gateway::client::detect_client_label(headers);
  const std::uint64_t fingerprint = protocol::invariant_prefix_fingerprint(request.system, request.tools);
  if (endpoints.prime_from_dispatch_tail) {
    endpoints.prime_from_dispatch_tail(ctx, engine, reply_context(outcome)->served_native_name);
  }
  std::optional<std::string> session_id;
  if (identity) session_id = identity->raw_id;

  using namespace finalize_standin;
  if (auto* r = std::get_if<MlxReply>(&outcome.value)) {
    return finalize_non_streaming_response(std::move(*r), engine, ctx, protocol, session_id, label, fingerprint);
  }
  if (auto* r = std::get_if<LlamaReply>(&outcome.value)) {
    return finalize_non_streaming_response(std::move(*r), engine, ctx, protocol, session_id, label, fingerprint);
  }
  if (auto* s = std::get_if<MlxStream>(&outcome.value)) {
    return finalize_streaming_response(std::move(*s), engine, ctx, protocol, session_id, label, fingerprint);
  }
  return finalize_streaming_response(std::move(outcome.as<LlamaStream>()), engine, ctx, protocol, session_id, label,
                                     fingerprint);
}

}  // namespace

NameScheme openai_name_scheme(std::string_view model) {
  if (models::llama_catalog::find_spec_by_codex_alias(model) || models::mlx_catalog::find_spec_by_codex_alias(model)) {
    return NameScheme::CodexAlias;
  }
  return NameScheme::NativeName;
}

asio::awaitable<http::Response> v1_messages(gateway::AppCtx& ctx, const ClientEndpoints& endpoints,
                                            http::Request& request) {
  auto body = co_await gateway::AuthedAnthropicJson::read(ctx, request);
  if (!body) co_return body.take_refusal();
  const http::HeaderMap headers = request.headers;
  protocol::AnthropicRequest canonical = std::move(body->request);
  PipelineOutcome outcome;
  {
    // The raw tool-call inputs are visible to this request's dispatch only, and gone when it returns.
    protocol::RequestContext scope{std::make_shared<const protocol::RawToolInputs>(std::move(body->raw_tool_inputs))};
    outcome =
        co_await prepare_and_dispatch(ctx, *endpoints.engines, headers, canonical, NameScheme::ClaudeAlias, scope);
  }
  co_return answer(ctx, endpoints, protocol::ClientProtocol::Anthropic, headers, canonical, std::move(outcome));
}

asio::awaitable<http::Response> v1_chat_completions(gateway::AppCtx& ctx, const ClientEndpoints& endpoints,
                                                    http::Request& request) {
  auto body = co_await gateway::AuthedJsonOpenAi<protocol::OpenAiChatCompletionsRequest>::read(
      ctx, request, protocol::parse_openai_chat_completions_request);
  if (!body) co_return body.take_refusal();
  const http::HeaderMap headers = request.headers;
  protocol::AnthropicRequest canonical = openai_chat_completions_to_anthropic_request(std::move(body.value()));
  const NameScheme scheme = openai_name_scheme(canonical.model);
  const protocol::RequestContext no_raw_inputs;
  PipelineOutcome outcome =
      co_await prepare_and_dispatch(ctx, *endpoints.engines, headers, canonical, scheme, no_raw_inputs);
  co_return answer(ctx, endpoints, protocol::ClientProtocol::OpenAiChat, headers, canonical, std::move(outcome));
}

asio::awaitable<http::Response> v1_responses(gateway::AppCtx& ctx, const ClientEndpoints& endpoints,
                                             http::Request& request) {
  auto body = co_await gateway::AuthedJsonOpenAi<protocol::OpenAiResponsesRequest>::read(
      ctx, request, protocol::parse_openai_responses_request);
  if (!body) co_return body.take_refusal();
  const http::HeaderMap headers = request.headers;
  protocol::AnthropicRequest canonical = openai_responses_to_anthropic_request(std::move(body.value()));
  const NameScheme scheme = openai_name_scheme(canonical.model);
  const protocol::RequestContext no_raw_inputs;
  PipelineOutcome outcome =
      co_await prepare_and_dispatch(ctx, *endpoints.engines, headers, canonical, scheme, no_raw_inputs);
  co_return answer(ctx, endpoints, protocol::ClientProtocol::OpenAiResponses, headers, canonical, std::move(outcome));
}

asio::awaitable<http::Response> v1_models(gateway::AppCtx& ctx, const engine::EngineSet& engines,
                                          http::Request& request) {
  if (!check_gateway_auth(ctx, request.headers)) co_return gateway::auth_refusal(gateway::ErrorForm::openai);
  auto mlx = co_await engines.mlx.runtime->list_models(ctx);
  auto llama = co_await engines.llama.runtime->list_models(ctx);
  co_return http::Response::json(200, json::dump(model_list_body(*ctx.state, mlx, llama)));
}

gateway::RouteRegistrar client_endpoint_routes(ClientEndpoints endpoints) {
  auto shared = std::make_shared<const ClientEndpoints>(std::move(endpoints));
  return [shared](http::Router& router, const std::shared_ptr<gateway::AppCtx>& ctx) {
    const http::RouteOptions inference{gateway::kInferenceBodyLimit};
    router.post(
        "/v1/messages", [ctx, shared](http::Request& r) { return v1_messages(*ctx, *shared, r); }, inference);
    router.post(
        "/v1/chat/completions", [ctx, shared](http::Request& r) { return v1_chat_completions(*ctx, *shared, r); },
        inference);
    router.post(
        "/v1/responses", [ctx, shared](http::Request& r) { return v1_responses(*ctx, *shared, r); }, inference);
    router.get("/v1/models", [ctx, shared](http::Request& r) { return v1_models(*ctx, *shared->engines, r); });
  };
}

gateway::RouteRegistrar client_endpoint_routes() {
  return client_endpoint_routes(ClientEndpoints{engine::make_idle_engine_set(), {}});
}

// ------------------------------------------------------------------------------------------------ model rows

namespace {

json::Value model_entry(std::string_view claude_alias, std::optional<std::uint64_t> context_length,
                        std::string_view native_id, std::string_view codex_alias, std::string_view owned_by) {
  json::Value entry = json::Value::object();
  entry["codex_alias"] = codex_alias;
  entry["context_length"] = context_length ? json::Value(*context_length) : json::Value(nullptr);
  entry["created"] = 0;
  entry["id"] = claude_alias;
  entry["native_id"] = native_id;
  entry["object"] = "model";
  entry["owned_by"] = owned_by;
  return entry;
}

}  // namespace

std::uint64_t per_request_context_length(std::uint64_t native_context, std::uint32_t n_slots) {
  return native_context / std::max<std::uint32_t>(n_slots, 1);
}

json::Value model_list_body(const state::AppState& state, const std::vector<models::Model>& mlx_running,
                            const std::vector<models::Model>& llama_running) {
  json::Value data = json::Value::array();
  std::set<std::string, std::less<>> listed;

  auto add_running = [&](const std::vector<models::Model>& rows, std::string_view owned_by) {
    for (const auto& row : rows) {
      if (state.is_disabled(row.claude_alias) || row.is_embedding || row.role == models::ModelRole::support_only)
        continue;
      listed.insert(row.name);
      data.push_back(model_entry(row.claude_alias, row.context_length, row.name, row.codex_alias, owned_by));
    }
  };
  add_running(mlx_running, "zorvane-mlx");
  add_running(llama_running, "zorvane-gguf");

  auto skip = [&](const std::string& native, const std::string& claude_alias, models::ModelRole role) {
    return listed.count(native) > 0 || state.is_disabled(claude_alias) || role == models::ModelRole::support_only;
  };
  for (const auto& id : models::mlx_catalog::resolve_mlx_catalog_ids()) {
    const models::MlxModelSpec* spec = models::mlx_catalog::find_spec(id);
    if (!spec) continue;
    std::string native = "models/" + spec->dir_name;
    if (skip(native, spec->claude_alias, spec->role)) continue;
    data.push_back(model_entry(spec->claude_alias, spec->context_length, native, spec->codex_alias, "zorvane-mlx"));
    listed.insert(std::move(native));
  }
  for (const auto& id : models::llama_catalog::resolve_llama_catalog_ids()) {
    const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(id);
    if (!spec || skip(spec->id, spec->claude_alias, spec->role)) continue;
    data.push_back(model_entry(spec->claude_alias, per_request_context_length(spec->context_length, spec->n_slots),
                               spec->id, spec->codex_alias, "zorvane-gguf"));
    listed.insert(spec->id);
  }

  json::Value body = json::Value::object();
  body["data"] = std::move(data);
  body["object"] = "list";
  return body;
}

void complete_model_row(const state::AppState& state, models::Model& row) {
  if (auto entry = state.disabled_entry(row.claude_alias)) {
    row.disabled = true;
    row.disabled_reason = std::string(state::disable_reason_name(entry->reason));
    row.disabled_at_ms = entry->disabled_at_ms;
  } else {
    row.disabled = false;
    row.disabled_reason.reset();
    row.disabled_at_ms.reset();
  }
  row.reasoning_effort_override = state.reasoning_effort_override(row.claude_alias);
}

json::Value engine_models_body(const state::AppState& state, std::vector<models::Model> rows) {
  json::Value models = json::Value::array();
  for (auto& row : rows) {
    complete_model_row(state, row);
    models.push_back(models::to_json(row));
  }
  json::Value body = json::Value::object();
  body["models"] = std::move(models);
  return body;
}

// ------------------------------------------------------------------------------------------------ aborted replies

namespace stream_standin {

namespace {

std::string named_event(std::string_view name, const json::Value& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json::dump(data));
}

std::string data_event(std::string_view payload) { return fmt::format("data: {}\n\n", payload); }

json::Value zero_usage(bool with_total, std::string_view in, std::string_view out) {
  json::Value usage = json::Value::object();
  usage[std::string(in)] = 0;
  usage[std::string(out)] = 0;
  if (with_total) usage["total_tokens"] = 0;
  return usage;
}

}  // namespace

json::Value aborted_before_response_json(std::string_view model) {
  return json::Value{{"content", json::Value::array({json::Value{{"text", ""}, {"type", "text"}}})},
                     {"id", protocol::new_prefixed_id("msg_")},
                     {"model", model},
                     {"role", "assistant"},
                     {"stop_reason", "max_tokens"},
                     {"stop_sequence", nullptr},
                     {"type", "message"},
                     {"usage", zero_usage(false, "input_tokens", "output_tokens")}};
}

json::Value aborted_before_response_openai_json(std::string_view model) {
  json::Value message{{"content", ""}, {"role", "assistant"}};
  json::Value choice{{"finish_reason", "length"}, {"index", 0}, {"message", std::move(message)}};
  return json::Value{{"choices", json::Value::array({std::move(choice)})},
                     {"created", protocol::unix_seconds_now()},
                     {"id", protocol::new_prefixed_id("chatcmpl-")},
                     {"model", model},
                     {"object", "chat.completion"},
                     {"usage", zero_usage(true, "completion_tokens", "prompt_tokens")}};
}

json::Value aborted_before_response_openai_responses_json(std::string_view model) {
  return json::Value{{"created_at", protocol::unix_seconds_now()},
                     {"id", protocol::new_prefixed_id("resp_")},
                     {"incomplete_details", json::Value{{"reason", "aborted before any content"}}},
                     {"model", model},
                     {"object", "response"},
                     {"output", json::Value::array()},
                     {"status", "incomplete"},
                     {"usage", zero_usage(true, "input_tokens", "output_tokens")}};
}

std::string aborted_before_response_sse(std::string_view model) {
  const std::string id = protocol::new_prefixed_id("msg_");
  json::Value message{{"content", json::Value::array()},
                      {"id", id},
                      {"model", model},
                      {"role", "assistant"},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"type", "message"},
                      {"usage", zero_usage(false, "input_tokens", "output_tokens")}};
  std::string out =
      named_event("message_start", json::Value{{"message", std::move(message)}, {"type", "message_start"}});
  out += named_event("content_block_start", json::Value{{"content_block", json::Value{{"text", ""}, {"type", "text"}}},
                                                        {"index", 0},
                                                        {"type", "content_block_start"}});
  out += named_event("content_block_stop", json::Value{{"index", 0}, {"type", "content_block_stop"}});
  out += named_event("message_delta",
                     json::Value{{"delta", json::Value{{"stop_reason", "max_tokens"}, {"stop_sequence", nullptr}}},
                                 {"type", "message_delta"},
                                 {"usage", json::Value{{"output_tokens", 0}}}});
  out += named_event("message_stop", json::Value{{"type", "message_stop"}});
  return out;
}

std::string aborted_before_response_openai_sse(std::string_view model) {
  const std::string id = protocol::new_prefixed_id("chatcmpl-");
  const std::uint64_t created = protocol::unix_seconds_now();
  auto chunk = [&](json::Value choice) {
    return json::Value{{"choices", json::Value::array({std::move(choice)})},
                       {"created", created},
                       {"id", id},
                       {"model", model},
                       {"object", "chat.completion.chunk"}};
  };
  std::string out = data_event(json::dump(chunk(json::Value{
      {"delta", json::Value{{"content", ""}, {"role", "assistant"}}}, {"finish_reason", nullptr}, {"index", 0}})));
  out += data_event(
      json::dump(chunk(json::Value{{"delta", json::Value::object()}, {"finish_reason", "length"}, {"index", 0}})));
  out += data_event("[DONE]");
  return out;
}

std::string aborted_before_response_openai_responses_sse(std::string_view model) {
  const std::string response_id = protocol::new_prefixed_id("resp_");
  const std::string message_id = protocol::new_prefixed_id("msg_");
  auto item = [&](std::string_view status) {
    return json::Value{{"content", json::Value::array()},
                       {"id", message_id},
                       {"role", "assistant"},
                       {"status", status},
                       {"type", "message"}};
  };
  std::string out = data_event(json::dump(json::Value{
      {"response",
       json::Value{{"id", response_id}, {"model", model}, {"object", "response"}, {"status", "in_progress"}}},
      {"type", "response.created"}}));
  out += data_event(json::dump(
      json::Value{{"item", item("in_progress")}, {"output_index", 0}, {"type", "response.output_item.added"}}));
  out += data_event(json::dump(
      json::Value{{"item", item("incomplete")}, {"output_index", 0}, {"type", "response.output_item.done"}}));
  out += data_event(json::dump(json::Value{
      {"response", json::Value{{"id", response_id},
                               {"incomplete_details", json::Value{{"reason", "aborted before any content"}}},
                               {"model", model},
                               {"object", "response"},
                               {"output", json::Value::array()},
                               {"status", "incomplete"},
                               {"usage", zero_usage(true, "input_tokens", "output_tokens")}}},
      {"type", "response.incomplete"}}));
  return out;
}

}  // namespace stream_standin

// ------------------------------------------------------------------------------------------------ finalizers

namespace finalize_standin {

namespace {

http::Response with_reply_headers(http::Response response, const ReplyContext& context, engine::EngineId engine,
                                  gateway::AppCtx& ctx) {
  if (context.reasoning_effort_header)
    response.with_header("x-zorvane-reasoning-effort", *context.reasoning_effort_header);
  return attach_speed_floor(std::move(response), ctx, engine, context.served_native_name, context.served_claude_alias);
}

// The client's side of a converted stream: the body of the server-sent-event response.
class ResponseEventSink final : public stream::EventSink {
 public:
  explicit ResponseEventSink(http::StreamSink& sink) : sink_(sink) {}

  asio::awaitable<bool> write(std::string_view bytes) override {
    const bool ok = co_await sink_.write(bytes);
    if (!ok && !gone_.exchange(true) && on_gone_) on_gone_();
    co_return ok;
  }
  void watch_disconnect(std::function<void()> on_gone) override { on_gone_ = std::move(on_gone); }
  bool disconnected() const override { return gone_.load(); }

 private:
  http::StreamSink& sink_;
  std::atomic<bool> gone_{false};
  std::function<void()> on_gone_;
};

}  // namespace

http::Response finalize_non_streaming_response(EngineReply reply, engine::EngineId engine, gateway::AppCtx& ctx,
                                               protocol::ClientProtocol protocol, const std::optional<std::string>&,
                                               std::string_view, std::uint64_t) {
  auto parsed = json::parse(reply.body);
  if (!parsed) {
    // Answered in the client's own error form, like every other refusal on its route.
    const std::string message = fmt::format("the engine's reply could not be read: {}", parsed.error());
    const json::Value body = protocol == protocol::ClientProtocol::Anthropic
                                 ? protocol::error_body(protocol::ApiErrorKind::ApiError, message)
                                 : protocol::error_body_openai(protocol::ApiErrorKind::ApiError, message);
    return http::Response::json(502, json::dump(body));
  }
  const ReplyContext& c = reply.context;
  json::Value rendered;
  switch (protocol) {
    case protocol::ClientProtocol::Anthropic:
      rendered = protocol::from_openai_compatible_chat_response(c.requested_name, *parsed, c.declared_tool_names, 0, 0);
      break;
    case protocol::ClientProtocol::OpenAiChat:
      rendered =
          protocol::from_openai_compatible_chat_response_openai(c.requested_name, *parsed, c.declared_tool_names, 0, 0);
      break;
    case protocol::ClientProtocol::OpenAiResponses:
      rendered = protocol::from_openai_compatible_chat_response_openai_responses(c.requested_name, *parsed,
                                                                                 c.declared_tool_names);
      break;
  }
  return with_reply_headers(http::Response::json(200, json::dump(rendered)), c, engine, ctx);
}

http::Response finalize_streaming_response(EngineStream reply, engine::EngineId engine, gateway::AppCtx& ctx,
                                           protocol::ClientProtocol protocol, const std::optional<std::string>&,
                                           std::string_view, std::uint64_t) {
  const ReplyContext& c = reply.context;
  auto job = std::make_shared<stream::StreamJob>(stream::make_stream_job(
      protocol, ctx.clock, reply.engine, c.requested_name, c.context_window.value_or(0), c.started,
      stream::OnStreamFinish(
          [](std::string, std::string, std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>) {}),
      c.settings, std::move(reply.kill_switch), std::move(reply.registration), c.declared_tool_names,
      c.prompt_token_estimate, nullptr, nullptr));
  // The admission permit is held until the stream ends.
  auto permit = std::make_shared<AdmissionPermit>(std::move(reply.permit));
  http::Response response = event_stream({});
  response.stream = [job, permit](http::StreamSink& sink) -> asio::awaitable<void> {
    ResponseEventSink events(sink);
    co_await job->run(events);
    permit->hold.release();
  };
  return with_reply_headers(std::move(response), c, engine, ctx);
}

}  // namespace finalize_standin

}  // namespace zv::endpoints
