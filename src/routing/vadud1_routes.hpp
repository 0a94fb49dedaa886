#pragma once
// Vadud1's dashboard routes: POST "/api/vadud1/switch", which checks a new pick (refusing one this machine can
// never run), protects a model that is still answering, stops the model the previous pick had loaded and hands the
// load of the new pick to a background task, and GET "/api/vadud1/status", the widget's view of the pick. Switches
// are single-flight: the route takes the switch lock without waiting and the task releases it once it has stored
// its outcome.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::routing {

// The live part of the status of one claude alias.
struct Vadud1LiveStatus {
  std::optional<std::string> display_name;  // none when neither catalog knows the alias
  std::optional<std::string> engine;        // "llama_cpp" or "mlx"
  bool running = false;                     // its engine instance is running
  bool busy = false;                        // a request of it is in flight
  bool stale = false;                       // neither catalog knows the alias
};

boost::asio::awaitable<Vadud1LiveStatus> vadud1_live_status_fields(context::AppCtx& ctx, std::string claude_alias);

void register_vadud1_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::routing
