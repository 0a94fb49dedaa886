/*
 * Answers the log entries as one JSON object, written straight to text by a `json::Writer` without
 * building a value tree first.
 */
#include "dashboard/log_routes.hpp"

#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "log/log.hpp"

namespace zv::dashboard {

namespace asio = boost::asio;

http::Response logs_list(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  json::Writer w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  // Entries keep the order `list()` gives them; an empty log still yields an `entries` array.
  for (const auto& entry : ctx.log->list()) write_json(w, entry);
  w.end_array();
  w.end_object();
  return http::Response::json(200, w.take());
}

void register_log_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  router.get("/api/logs", [ctx](http::Request& r) -> asio::awaitable<http::Response> { co_return logs_list(*ctx, r); });
}

}  // namespace zv::dashboard
