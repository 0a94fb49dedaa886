/*
 * Reads, changes and resets the guard settings, and answers each success with the full settings
 * object. Changes go through the app state on the blocking pool, since they also write to disk. A
 * change takes effect in memory even when that write fails; the client then gets 200 with a
 * `warning`, and the log a matching line. `settings_reply` is the shared end of these routes and
 * fills in the concurrency limit that applies when none is stored.
 */
#include "dashboard/settings_routes.hpp"

#include <fmt/format.h>

#include <string>

#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "state/blocking_change.hpp"

namespace zv::dashboard {

namespace asio = boost::asio;

namespace {

// What the start-up probe derived from the machine's memory (4 until it has).
std::optional<std::uint32_t> machine_mlx_recommendation(context::AppCtx& ctx) {
  // Without a machine probe there is no recommendation, and `effective_mlx_max_concurrent` falls
  // back to its constant.
  if (!ctx.services.machine) return std::nullopt;
  return ctx.services.machine->recommended_mlx_concurrency();
}

http::Response settings_reply(context::AppCtx& ctx, const settings::GuardSettings& settings,
                              const std::optional<std::string>& warning) {
  json::Value body = settings_object(settings, machine_mlx_recommendation(ctx));
  if (warning) body["warning"] = *warning;
  return http::Response::json(200, json::dump(body));
}

http::Response get_settings(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  return settings_reply(ctx, ctx.state->get_guard_settings(), std::nullopt);
}

http::Response get_settings_defaults(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  // Built from a fresh `GuardSettings`, so the stored ones are neither read nor changed; the
  // concurrency limit is still filled in for this machine.
  return settings_reply(ctx, settings::GuardSettings{}, std::nullopt);
}

asio::awaitable<http::Response> set_settings(context::AppCtx& ctx, http::Request& request) {
  auto patch = co_await context::AuthedJson<settings::GuardSettingsPatch>::read(ctx, request);
  if (!patch) co_return patch.take_refusal();
  const settings::GuardSettingsPatch& change = patch.value();
  // Holds a reference into `patch`, which lives in this coroutine's frame until the awaited change
  // is done.
  const auto apply = [&change](state::AppState& s) { return s.set_guard_settings(change); };
  auto update = co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, apply);
  // A refused change answers all its messages at once and logs nothing. It must return here,
  // because `update.value` is dereferenced below and is relied on only for an accepted change.
  if (!update.accepted()) {
    json::Value errors = json::Value::array();
    for (const auto& message : update.messages) errors.push_back(message);
    co_return http::Response::json(400, json::dump(json::Value{{"errors", errors}}));
  }
  std::optional<std::string> warning;
  if (update.save.ok()) {
    ctx.log->push(log::LogCategory::State, "ok", "Guard settings updated");
  } else {
    ctx.log->push(
        log::LogCategory::State, "warn",
        fmt::format("Guard settings updated in memory, but couldn't persist to disk: {}", update.save.error()));
    warning = fmt::format("applied, but couldn't persist to disk: {}", update.save.error());
  }
  // Answers the settings the change itself produced, not a second read that could already show
  // another request's change.
  co_return settings_reply(ctx, *update.value, warning);
}

asio::awaitable<http::Response> reset_settings(context::AppCtx& ctx, http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) co_return context::auth_refusal();
  // A reset takes no input, so the body isn't read and there is no refusal to handle, only a
  // failed save.
  const auto reset = [](state::AppState& s) { return s.reset_guard_settings(); };
  auto outcome = co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, reset);
  std::optional<std::string> warning;
  if (outcome.save.ok()) {
    ctx.log->push(log::LogCategory::State, "ok", "Guard settings reset to defaults");
  } else {
    ctx.log->push(
        log::LogCategory::State, "warn",
        fmt::format("Guard settings reset in memory, but couldn't persist to disk: {}", outcome.save.error()));
    warning = fmt::format("reset in memory, but couldn't persist to disk: {}", outcome.save.error());
  }
  co_return settings_reply(ctx, outcome.value, warning);
}

}  // namespace

// A stored limit wins over the machine's: stored 2 with a recommendation of 6 gives 2, nothing
// stored gives 6, and with neither it is the fallback constant.
std::uint32_t effective_mlx_max_concurrent(std::optional<std::uint32_t> stored,
                                           std::optional<std::uint32_t> machine_recommendation) {
  if (stored) return *stored;
  return machine_recommendation.value_or(kFallbackMlxMaxConcurrent);
}

json::Value settings_object(const settings::GuardSettings& settings,
                            std::optional<std::uint32_t> machine_recommendation) {
  json::Value object = json::to_value(settings);
  // Overwrites the stored member in the answer only, so the client sees a number even where the
  // user has set none; the settings themselves keep it unset.
  object["mlx_max_concurrent_per_model"] =
      effective_mlx_max_concurrent(settings.mlx_max_concurrent_per_model, machine_recommendation);
  return object;
}

void register_settings_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  router.get("/api/settings",
             [ctx](http::Request& r) -> asio::awaitable<http::Response> { co_return get_settings(*ctx, r); });
  router.post("/api/settings", [ctx](http::Request& r) { return set_settings(*ctx, r); });
  router.post("/api/settings/reset", [ctx](http::Request& r) { return reset_settings(*ctx, r); });
  router.get("/api/settings/defaults",
             [ctx](http::Request& r) -> asio::awaitable<http::Response> { co_return get_settings_defaults(*ctx, r); });
}

}  // namespace zv::dashboard
