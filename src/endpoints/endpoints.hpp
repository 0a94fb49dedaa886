#pragma once
// The client endpoints: POST "/v1/messages", "/v1/chat/completions" and "/v1/responses" and GET "/v1/models".
// The three inference endpoints share one road: the authenticated body, the canonical request, dispatch
// preparation, one session observation, and a reply built from the outcome (refusals, aborted requests and
// engine failures here; dispatched engine replies by the finalizer of their engine).
//
// Registration: GatewayConfig::route_registrars gets `client_endpoint_routes(engines)`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/dispatch.hpp"
#include "engine/local_engine.hpp"
#include "gateway/gateway.hpp"
#include "http/http_server.hpp"
#include "json/json.hpp"
#include "models/provider_shared.hpp"
#include "protocol/client_protocol.hpp"

namespace zv::state {
class AppState;
}

namespace zv::endpoints {

// Where the prefix cache takes the served model of a dispatched reply for priming; empty: no priming.
using PrimeOffer = std::function<void(gateway::AppCtx& ctx, engine::EngineId engine, const std::string& native_name)>;

struct ClientEndpoints {
  std::shared_ptr<engine::EngineSet> engines;
  PrimeOffer prime_from_dispatch_tail;
};

// The registrar of the four client routes.
gateway::RouteRegistrar client_endpoint_routes(ClientEndpoints endpoints);
// The shipped program's: no engine runs, nothing is primed.
gateway::RouteRegistrar client_endpoint_routes();

// ------------------------------------------------------------------------------------------------ handlers

boost::asio::awaitable<http::Response> v1_messages(gateway::AppCtx& ctx, const ClientEndpoints& endpoints,
                                                   http::Request& request);
boost::asio::awaitable<http::Response> v1_chat_completions(gateway::AppCtx& ctx, const ClientEndpoints& endpoints,
                                                           http::Request& request);
boost::asio::awaitable<http::Response> v1_responses(gateway::AppCtx& ctx, const ClientEndpoints& endpoints,
                                                    http::Request& request);
boost::asio::awaitable<http::Response> v1_models(gateway::AppCtx& ctx, const engine::EngineSet& engines,
                                                 http::Request& request);

// CodexAlias when the name is the Codex alias of a built-in GGUF or MLX model, else NativeName.
NameScheme openai_name_scheme(std::string_view model);

// ------------------------------------------------------------------------------------------------ model rows

// {"data": [...], "object": "list"}: the running rows (MLX, then GGUF), then every other catalog model of
// either engine, without disabled, embedding and support-only models.
json::Value model_list_body(const state::AppState& state, const std::vector<models::Model>& mlx_running,
                            const std::vector<models::Model>& llama_running);

// The context one request of a GGUF model gets: the native context shared by its slots (0 slots count as 1).
std::uint64_t per_request_context_length(std::uint64_t native_context, std::uint32_t n_slots);

// Fills the disabled and reasoning-effort members of a per-engine model row from the state file.
void complete_model_row(const state::AppState& state, models::Model& row);
// {"models": [rows]}, each row completed; rows are neither dropped nor reordered.
json::Value engine_models_body(const state::AppState& state, std::vector<models::Model> rows);

// ------------------------------------------------------------------------------------------------ stand-ins

// The replies of a request whose kill switch fired before the engine replied, until the streaming area
// provides them: a complete body, or the text of a finite event stream.
namespace stream_standin {
json::Value aborted_before_response_json(std::string_view model);
json::Value aborted_before_response_openai_json(std::string_view model);
json::Value aborted_before_response_openai_responses_json(std::string_view model);
std::string aborted_before_response_sse(std::string_view model);
std::string aborted_before_response_openai_sse(std::string_view model);
std::string aborted_before_response_openai_responses_sse(std::string_view model);
}  // namespace stream_standin

// The least of the finalizers until the finalization area provides them: the reply rendered in the client's
// protocol with the speed-floor and reasoning-effort headers; a stream converted as it arrives.
namespace finalize_standin {
http::Response finalize_non_streaming_response(EngineReply reply, engine::EngineId engine, gateway::AppCtx& ctx,
                                               protocol::ClientProtocol protocol,
                                               const std::optional<std::string>& session_id_raw,
                                               std::string_view client_label, std::uint64_t invariant_fingerprint);
http::Response finalize_streaming_response(EngineStream reply, engine::EngineId engine, gateway::AppCtx& ctx,
                                           protocol::ClientProtocol protocol,
                                           const std::optional<std::string>& session_id_raw,
                                           std::string_view client_label, std::uint64_t invariant_fingerprint);
}  // namespace finalize_standin

}  // namespace zv::endpoints
