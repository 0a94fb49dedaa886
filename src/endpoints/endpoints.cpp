/*
 * Turns the client HTTP routes into calls on the local engines and builds each HTTP reply. An
 * inference handler reads its protocol's body, converts it to one canonical request, refuses what
 * can't be served, then awaits `prepare_and_dispatch` and hands the outcome to `answer`.
 * `RequestFacts` travels beside the request with the client label, the pending warning and the
 * conversion context. The canonical request must stay intact until `answer` returns, because its
 * system prompt and tools are hashed after the dispatch.
 */
#include "endpoints/endpoints.hpp"

#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "context/compaction_services.hpp"
#include "endpoints/auto_load.hpp"
#include "endpoints/dispatch_preparation.hpp"
#include "endpoints/model_list.hpp"
#include "endpoints/model_list_cache.hpp"
#include "finalize/reply_finalizer.hpp"
#include "http/router.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"
#include "openai/responses_refusal.hpp"
#include "prompt/fingerprint.hpp"
#include "protocol/anthropic_request.hpp"
#include "protocol/thread_refusal.hpp"
#include "protocol/user_turns.hpp"
#include "sessions/client.hpp"
#include "sessions/session_observations.hpp"
#include "state/app_state.hpp"

namespace zv::endpoints {

namespace asio = boost::asio;

namespace {

// Both OpenAI protocols share one error shape, so whatever isn't Anthropic falls to it.
context::ErrorForm error_form(protocol::ClientProtocol protocol) {
  return protocol == protocol::ClientProtocol::Anthropic ? context::ErrorForm::anthropic : context::ErrorForm::openai;
}

// What the session observation records of the outcome: the serving engine and model of a dispatched reply.
sessions::ObservedOutcome observed(const engine::PipelineOutcome& outcome) {
  sessions::ObservedOutcome out;
  const engine::ReplyContext* context = outcome.reply_context();
  // An outcome without a reply context, such as a refusal, is still observed, with the default
  // fields; `engine()` is read only past this check.
  if (!context) return out;
  out.backend = std::string(context::engine_log_name(outcome.engine()));
  out.real_model = context->served_native_name;
  out.conversation_fingerprint = context->conversation_fingerprint;
  // Only a stream sets the input token count here; for a complete reply the field keeps its
  // default.
  if (const engine::EngineStream* s = outcome.stream()) out.input_tokens = s->input_tokens;
  return out;
}

// The facts of the request the engine dispatch reads.
engine::RequestFacts request_facts(const http::HeaderMap& headers, protocol::RequestContext context = {}) {
  // The label is copied into a string of its own, so the facts don't depend on the lifetime of the
  // headers.
  return engine::RequestFacts{std::string(sessions::detect_client_label(headers)), std::move(context)};
}

// After the dispatch: one session observation, then the reply of the outcome.
http::Response answer(context::AppCtx& ctx, protocol::ClientProtocol protocol, const http::HeaderMap& headers,
                      const engine::RequestFacts& facts, const protocol::AnthropicRequest& request,
                      engine::PipelineOutcome outcome) {
  const auto identity = sessions::session_identity(headers);
  // Hashed once: the observation and the reply's finalizer both carry it.
  const std::uint64_t prefix_fingerprint = prompt::invariant_prefix_fingerprint(request.system, request.tools);
  // Must run before the outcome is moved into the finalizer below. It also comes before the
  // outcome is split by kind, so refused and failed requests leave an observation too.
  sessions::ObservedOutcome seen = observed(outcome);
  seen.invariant_prefix_fingerprint = prefix_fingerprint;
  spawn_session_observation(ctx, headers, identity, request, seen);

  const context::ErrorForm form = error_form(protocol);
  if (auto* r = std::get_if<engine::Refused>(&outcome.value)) {
    return context::error_response(form, r->status, r->kind, r->message);
  }
  if (auto* r = std::get_if<engine::RateLimited>(&outcome.value)) {
    auto response = context::error_response(form, r->status, r->kind, r->message);
    // The wait goes out as plain decimal seconds: `retry_after_secs` of 30 gives the header value
    // "30".
    response.with_header("retry-after", std::to_string(r->retry_after_secs));
    return response;
  }
  finalize::ReplyFinalizer& finalizer = *ctx.services.finalizer;
  if (auto* a = std::get_if<engine::AbortedBeforeResponse>(&outcome.value)) {
    return finalizer.aborted_before_response(*a, protocol);
  }
  if (auto* f = std::get_if<engine::EngineFailed>(&outcome.value)) {
    // Refusals carry their own status; an engine failure has none here and always becomes 502.
    return context::error_response(form, 502, protocol::ApiErrorKind::ApiError, f->message);
  }

  // From here on the outcome has to hold a reply or a stream: the reply context is dereferenced
  // unchecked, and whatever isn't a reply is taken as a stream. A new kind of outcome needs its
  // own branch above.
  const context::EngineId engine = outcome.engine();
  // Reads the served name out of the outcome, so it has to come before the reply or stream is
  // moved away.
  ctx.services.compaction->offer_prefix_after_reply(ctx, engine, outcome.reply_context()->served_native_name);
  // The members are set by position, so this list must follow the order in which `ReplyInputs`
  // takes them. The context is empty for Anthropic requests, whose handler clears it after the
  // dispatch, while a Responses request still brings what its conversion recorded.
  finalize::ReplyInputs inputs{protocol, std::nullopt, facts.client_label, prefix_fingerprint, facts.context};
  if (identity) inputs.session_id = identity->raw_id;

  if (engine::EngineReply* r = outcome.reply())
    return finalizer.finalize_non_streaming(ctx, engine, std::move(*r), inputs);
  return finalizer.finalize_streaming(ctx, engine, std::move(*outcome.stream()), inputs);
}

// A request whose user message would reach the model as nothing, or that holds no message for it, is refused
// before any model is looked up; what a request that passes loses on the way is named in one Live Log warning, kept
// in `facts` until the request is handed to an engine.
std::optional<http::Response> refuse_empty_turns(protocol::ClientProtocol protocol,
                                                 const protocol::AnthropicRequest& request,
                                                 const protocol::UserTurns& turns, engine::RequestFacts& facts) {
  protocol::TurnCheck check = protocol::check_user_turns(request, turns);
  // A refusal wins over a warning: the request goes no further, so its warning is dropped with the
  // check.
  if (check.refusal) {
    return context::error_response(error_form(protocol), 400, protocol::ApiErrorKind::InvalidRequestError,
                                   *check.refusal);
  }
  facts.left_out_warning = std::move(check.warning);
  return std::nullopt;
}

}  // namespace

// Looks only at the two built-in catalogs. A name found in neither isn't an error here: it goes on
// as a native name, and dispatch preparation decides whether to load or refuse it.
engine::NameScheme openai_name_scheme(std::string_view model) {
  if (models::llama_catalog::find_spec_by_codex_alias(model) || models::mlx_catalog::find_spec_by_codex_alias(model)) {
    return engine::NameScheme::CodexAlias;
  }
  return engine::NameScheme::NativeName;
}

asio::awaitable<http::Response> v1_messages(context::AppCtx& ctx, AutoLoader& auto_loader, http::Request& request) {
  auto body = co_await context::AuthedBody<protocol::AnthropicBody>::read(ctx, request, context::ErrorForm::anthropic,
                                                                          protocol::parse_anthropic_body);
  // An empty body means that reading it already produced the response to send, which is passed on
  // unchanged.
  if (!body) co_return body.take_refusal();
  // Refused whether streamed or not, before any model is looked up: a thread's later requests hold only its newest
  // messages.
  if (body->thread) co_return http::Response::json(400, json::dump(protocol::thread_refusal(*body->thread)));
  // Only the `request` member is moved out; `user_turns` and `raw_tool_inputs` are still read from
  // the body below.
  protocol::AnthropicRequest canonical = std::move(body->request);
  engine::RequestFacts facts = request_facts(request.headers);
  if (auto refusal = refuse_empty_turns(protocol::ClientProtocol::Anthropic, canonical, body->user_turns, facts)) {
    co_return std::move(*refusal);
  }
  engine::PipelineOutcome outcome;
  {
    // The raw tool-call inputs are visible to this request's dispatch only, and gone when it returns.
    facts.context.raw_tool_inputs = std::make_shared<const protocol::RawToolInputs>(std::move(body->raw_tool_inputs));
    // This route takes the name as a Claude alias without looking at the catalogs, unlike the two
    // OpenAI routes, which choose the scheme from the name.
    outcome = co_await prepare_and_dispatch(ctx, auto_loader, facts, canonical, engine::NameScheme::ClaudeAlias);
    // `answer` copies this context into the finalizer's inputs, so without the reset the raw tool
    // inputs would live on with the reply.
    facts.context = {};
  }
  co_return answer(ctx, protocol::ClientProtocol::Anthropic, request.headers, facts, canonical, std::move(outcome));
}

asio::awaitable<http::Response> v1_chat_completions(context::AppCtx& ctx, AutoLoader& auto_loader,
                                                    http::Request& request) {
  auto body = co_await context::AuthedBody<openai::OpenAiChatCompletionsRequest>::read(
      ctx, request, context::ErrorForm::openai, openai::parse_openai_chat_completions_request);
  if (!body) co_return body.take_refusal();
  // Filled by the conversion, which sees the messages in the client's own form; the check below
  // needs it together with the canonical request.
  protocol::UserTurns turns;
  // The parsed body is consumed here and must not be read afterwards.
  protocol::AnthropicRequest canonical =
      openai::openai_chat_completions_to_anthropic_request(std::move(body.value()), &turns);
  engine::RequestFacts facts = request_facts(request.headers);
  if (auto refusal = refuse_empty_turns(protocol::ClientProtocol::OpenAiChat, canonical, turns, facts)) {
    co_return std::move(*refusal);
  }
  // The scheme is an argument, so it is worked out from the client's model name before preparation
  // starts and can replace a Vadud1 name.
  engine::PipelineOutcome outcome =
      co_await prepare_and_dispatch(ctx, auto_loader, facts, canonical, openai_name_scheme(canonical.model));
  co_return answer(ctx, protocol::ClientProtocol::OpenAiChat, request.headers, facts, canonical, std::move(outcome));
}

asio::awaitable<http::Response> v1_responses(context::AppCtx& ctx, AutoLoader& auto_loader, http::Request& request) {
  auto body = co_await context::AuthedBody<openai::OpenAiResponsesRequest>::read(
      ctx, request, context::ErrorForm::openai, openai::parse_openai_responses_request);
  if (!body) co_return body.take_refusal();
  // Refused whether streamed or not, before any model is looked up: a chained request's input holds only its newest
  // items, and an item the conversion would drop would be missing from the conversation.
  if (auto refusal = openai::responses_refusal(body.value())) {
    co_return http::Response::json(400, json::dump(*refusal));
  }
  protocol::UserTurns turns;
  // The conversion writes into this context, and the facts then own it. It is kept past the
  // dispatch, since `answer` passes it to the finalizer for building the reply.
  protocol::RequestContext context;
  protocol::AnthropicRequest canonical =
      openai::openai_responses_to_anthropic_request(std::move(body.value()), context, &turns);
  engine::RequestFacts facts = request_facts(request.headers, std::move(context));
  // Runs after the context has moved into `facts`, because a passing check stores its warning
  // there.
  if (auto refusal = refuse_empty_turns(protocol::ClientProtocol::OpenAiResponses, canonical, turns, facts)) {
    co_return std::move(*refusal);
  }
  engine::PipelineOutcome outcome =
      co_await prepare_and_dispatch(ctx, auto_loader, facts, canonical, openai_name_scheme(canonical.model));
  co_return answer(ctx, protocol::ClientProtocol::OpenAiResponses, request.headers, facts, canonical,
                   std::move(outcome));
}

asio::awaitable<http::Response> v1_models(context::AppCtx& ctx, ModelListCache& cache, http::Request& request) {
  // A GET has no body to read, so the key check that `AuthedBody` makes for the other routes is
  // called directly, before either engine is asked for its models.
  if (!check_gateway_auth(ctx, request.headers)) co_return context::auth_refusal(context::ErrorForm::openai);
  const engine::EngineSet& engines = *ctx.services.engines;
  // The engines are asked one after the other, so the two lists can stem from slightly different
  // moments.
  auto mlx = co_await engines.mlx.runtime->running_models(ctx);
  auto llama = co_await engines.llama.runtime->running_models(ctx);
  co_return http::Response::json(200, *cache.body(*ctx.state, mlx, llama));
}

context::RouteRegistrar client_endpoint_routes() {
  return [](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    // Made once per registration and held by the handlers' captures, so loader and list cache last
    // as long as the routes. Creating them inside a handler would give each request its own and
    // lose the sharing.
    auto loader = std::make_shared<AutoLoader>();
    auto model_list = std::make_shared<ModelListCache>();
    const http::RouteOptions inference{context::kInferenceBodyLimit, "inference"};
    // The handler returns the coroutine without awaiting it. The references it passes stay valid
    // through the captured shared pointers, so the router must keep the handler until the
    // coroutine ends.
    router.post(
        "/v1/messages", [ctx, loader](http::Request& r) { return v1_messages(*ctx, *loader, r); }, inference);
    router.post(
        "/v1/chat/completions", [ctx, loader](http::Request& r) { return v1_chat_completions(*ctx, *loader, r); },
        inference);
    router.post(
        "/v1/responses", [ctx, loader](http::Request& r) { return v1_responses(*ctx, *loader, r); }, inference);
    router.get(
        "/v1/models", [ctx, model_list](http::Request& r) { return v1_models(*ctx, *model_list, r); },
        http::RouteOptions{.log_category = "inference"});
  };
}

}  // namespace zv::endpoints
