#pragma once
// The client endpoints: POST "/v1/messages", "/v1/chat/completions" and "/v1/responses" and GET "/v1/models".
// The three inference endpoints share one road: the authenticated body, the canonical request, dispatch
// preparation, one session observation, and a reply built from the outcome (refusals and engine failures here;
// dispatched engine replies and aborted requests by the finalizer).
//
// Registration: GatewayConfig::route_registrars gets `client_endpoint_routes()`.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "context/gateway_config.hpp"
#include "engine/local_engine.hpp"
#include "http/http_server.hpp"

namespace zv::endpoints {

class AutoLoader;
class ModelListCache;

// The registrar of the four client routes; the inference routes share one auto-loader, and the model list keeps
// its body made once.
context::RouteRegistrar client_endpoint_routes();

boost::asio::awaitable<http::Response> v1_messages(context::AppCtx& ctx, AutoLoader& auto_loader,
                                                   http::Request& request);
boost::asio::awaitable<http::Response> v1_chat_completions(context::AppCtx& ctx, AutoLoader& auto_loader,
                                                           http::Request& request);
boost::asio::awaitable<http::Response> v1_responses(context::AppCtx& ctx, AutoLoader& auto_loader,
                                                    http::Request& request);
boost::asio::awaitable<http::Response> v1_models(context::AppCtx& ctx, ModelListCache& cache, http::Request& request);

// CodexAlias when the name is the Codex alias of a built-in GGUF or MLX model, else NativeName.
engine::NameScheme openai_name_scheme(std::string_view model);

}  // namespace zv::endpoints
