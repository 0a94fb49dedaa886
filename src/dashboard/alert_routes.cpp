/*
 * Serves two alert lists held by the app context and lets a client strike one entry from either.
 * The list routes check the gateway key and answer the current entries; the dismiss routes take
 * the parsed body from `read_keyed_plain_json`, pick its members out by name or position, and
 * answer 200 whether or not an entry matched. Reading the orphan list also changes it: the probing
 * pass runs to its end on the blocking pool before the list is taken, so the answer already lacks
 * what that pass cleared.
 */
#include "dashboard/alert_routes.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "async/blocking_pool.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "dashboard/plain_json_body.hpp"
#include "engine/local_engine.hpp"
#include "engine/ports.hpp"
#include "log/log.hpp"

namespace zv::dashboard {

namespace asio = boost::asio;

namespace {

template <class Alert>
http::Response alerts_reply(const std::vector<Alert>& alerts) {
  // Made an array from the start, so an empty list is answered as `"alerts":[]` and not as null.
  json::Value list = json::Value::array();
  for (const auto& alert : alerts) list.push_back(log::to_json_value(alert));
  return http::Response::json(200, json::dump(json::Value{{"alerts", std::move(list)}}));
}

// A dismissal that matched nothing is still a success; only `removed` tells the two apart, so
// dismissing the same alert twice is harmless to the client.
http::Response dismissed(bool removed) {
  return http::Response::json(200,
                              removed ? R"({"removed":true,"success":true})" : R"({"removed":false,"success":true})");
}

// A member of an object body by name, or of an array body by position.
const json::Value* member(const json::Value& root, std::size_t index, const char* name) {
  // An array too short for the position reads as an absent member: with two elements, index 2
  // gives null. The pointer reaches into `root` and is good only while that document lives.
  if (root.is_array()) return index < root.size() ? &root[index] : nullptr;
  if (!root.is_object()) return nullptr;
  auto it = root.find(name);
  return it == root.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Value& root, std::size_t index, const char* name) {
  const json::Value* v = member(root, index, name);
  // A member of another type, JSON null included, counts as missing, so callers have one case to
  // refuse.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

http::Response patch_alerts_status(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  return alerts_reply(ctx.patch_alerts->list());
}

asio::awaitable<http::Response> patch_alerts_dismiss(context::AppCtx& ctx, http::Request& request) {
  auto read = co_await read_keyed_plain_json(ctx, request);
  if (auto* refused = std::get_if<http::Response>(&read)) co_return std::move(*refused);
  const json::Value& root = std::get<json::Document>(read).root;
  auto model_id = text_member(root, 0, "model_id");
  auto module = text_member(root, 1, "module");
  auto detail = text_member(root, 2, "detail");
  // An array must hold exactly the three members in this order, so a fourth element is refused; an
  // object may carry further members, which are ignored.
  if (!model_id || !module || !detail || (root.is_array() && root.size() != 3)) {
    co_return body_does_not_fit("PatchAlertDismissRequest", "model_id, module and detail (strings)");
  }
  co_return dismissed(ctx.patch_alerts->dismiss(*model_id, *module, *detail));
}

// One of our own engines now holds the port: whatever held it before has gone.
bool owned_by_our_engine(context::AppCtx& ctx, std::uint16_t port) {
  const auto& engines = *ctx.services.engines;
  return engines.mlx.runtime->owns_port(port) || engines.llama.runtime->owns_port(port);
}

// Clears every listed alert whose port no longer holds; runs on the blocking pool (each probe may wait).
void reprobe_orphan_alerts(context::AppCtx& ctx) {
  for (const auto& alert : ctx.orphan_alerts->list()) {
    // Our own engines are asked first because their listening also makes the port look in use: the
    // probe alone would keep the alert for good. The probe runs only when neither engine owns the
    // port.
    if (!owned_by_our_engine(ctx, alert.port) && engine::port_already_in_use(alert.port)) continue;
    // False means the entry was already gone, for instance dismissed by another request during the
    // probes; skipping it then keeps the log to one line for each alert cleared.
    if (!ctx.orphan_alerts->dismiss(alert.engine, alert.port)) continue;
    ctx.log->append(log::LogRecord{
        .category = log::LogCategory::MlxServer,
        .status = "ok",
        .summary = fmt::format("Port {} is free again, so the earlier \"{}\" alert has cleared itself \u2014 whatever "
                               "was holding it has gone.",
                               alert.port, alert.engine),
        .backend = "mlx"});
  }
}

asio::awaitable<http::Response> orphan_alerts_status(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) co_return context::auth_refusal();
  // Capturing `ctx` by reference holds because this coroutine stays suspended until the pool has
  // finished the work.
  co_await async::on_blocking_pool(ctx.blocking_executor, [&ctx] { reprobe_orphan_alerts(ctx); });
  co_return alerts_reply(ctx.orphan_alerts->list());
}

asio::awaitable<http::Response> orphan_alerts_dismiss(context::AppCtx& ctx, http::Request& request) {
  auto read = co_await read_keyed_plain_json(ctx, request);
  if (auto* refused = std::get_if<http::Response>(&read)) co_return std::move(*refused);
  const json::Value& root = std::get<json::Document>(read).root;
  auto engine = text_member(root, 0, "engine");
  const json::Value* port = member(root, 1, "port");
  // Read as 64 bits before the range test, so 65536 is refused here instead of wrapping to port 0.
  // Negative and fractional numbers fail the unsigned test.
  const bool port_fits = port != nullptr && port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535;
  if (!engine || !port_fits || (root.is_array() && root.size() != 2)) {
    co_return body_does_not_fit("OrphanAlertDismissRequest", "engine (a string) and port (0 to 65535)");
  }
  co_return dismissed(ctx.orphan_alerts->dismiss(*engine, static_cast<std::uint16_t>(port->get<std::uint64_t>())));
}

}  // namespace

// Each handler keeps its own share of the context, so the references the coroutines take to it
// stay valid as long as the router holds the handler.
void register_alert_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  router.get("/api/patch-alerts",
             [ctx](http::Request& r) -> asio::awaitable<http::Response> { co_return patch_alerts_status(*ctx, r); });
  router.post("/api/patch-alerts/dismiss", [ctx](http::Request& r) { return patch_alerts_dismiss(*ctx, r); });
  router.get("/api/orphan-alerts", [ctx](http::Request& r) { return orphan_alerts_status(*ctx, r); });
  router.post("/api/orphan-alerts/dismiss", [ctx](http::Request& r) { return orphan_alerts_dismiss(*ctx, r); });
}

}  // namespace zv::dashboard
