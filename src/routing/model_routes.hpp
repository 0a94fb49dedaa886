#pragma once
// The per-model routing routes of the dashboard's Manage dialog, each addressed by the model's claude alias:
// POST "/api/models/:alias/{pin,unpin,enable,disable}" and "/api/models/:alias/reasoning-effort". They set and
// clear the persisted per-model marks; disabling also frees the engine that still serves the model. A change
// whose save failed stays in force in memory and is answered 200 with a warning. The gateway key is checked
// before anything the request carries is read.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "context/gateway_config.hpp"
#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::routing {

// True when no engine's running models and no catalog know the alias as a claude alias.
boost::asio::awaitable<bool> alias_is_definitively_unknown(context::AppCtx& ctx, std::string alias);

void register_model_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

// Vadud1's routes and the per-model routing routes.
context::RouteRegistrar routing_routes();

}  // namespace zv::routing
