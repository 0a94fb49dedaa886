#include "routing/model_routes.hpp"

#include <fmt/format.h>

#include <array>

#include "admission/residency_rules.hpp"
#include "async/shielded.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "engine/local_engine.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "routing/vadud1_routes.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"
#include "stream/stream_registry.hpp"
#include "util/text.hpp"

namespace zv::routing {

namespace asio = boost::asio;

namespace {

struct SetReasoningEffortBody {
  std::optional<std::string> level;

  static constexpr std::string_view json_name = "SetReasoningEffortBody";
  static SetReasoningEffortBody from_json(const json::Object& o) {
    return SetReasoningEffortBody{o.optional<std::string>("level")};
  }
};

constexpr std::string_view kInvalidLevelPrefix = "invalid reasoning effort level";
constexpr std::array kEngines{context::EngineId::Mlx, context::EngineId::LlamaCpp};
// How long a Disable that stopped the model waits for the replies it cut off to be finished before it counts those
// still in flight.
constexpr std::chrono::seconds kCutRepliesEndWithin{2};

using Handler = asio::awaitable<http::Response> (*)(context::AppCtx&, const std::string&, http::Request&);

void log_state(context::AppCtx& ctx, std::string_view status, std::string summary, std::string_view real_model) {
  ctx.log->append({.category = log::LogCategory::State,
                   .status = status,
                   .summary = std::move(summary),
                   .backend = "",
                   .real_model = real_model});
}

http::Response warning(std::string text) {
  return http::Response::json(200, json::dump(json::Value{{"warning", std::move(text)}}));
}

// Runs one state change on the blocking pool and gives back its save outcome.
template <class Change>
asio::awaitable<Status> change_state(context::AppCtx& ctx, Change change) {
  co_return co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, change);
}

asio::awaitable<http::Response> pin_model_route(context::AppCtx& ctx, const std::string& alias, http::Request&) {
  const bool disabled = ctx.state->is_disabled(alias);
  const Status saved = co_await change_state(ctx, [&](state::AppState& s) { return s.pin_model(alias); });
  if (disabled) {
    log_state(ctx, "warn",
              fmt::format("Pinned model {}, but it's currently disabled \u2014 the pin has no effect until it's "
                          "re-enabled",
                          alias),
              alias);
    co_return warning(
        "pinned, but this model is currently disabled \u2014 the pin has no effect until it's re-enabled");
  }
  if (!saved) {
    log_state(ctx, "warn",
              fmt::format("Pinned model {} in memory (exempt from idle-unload now), but couldn't persist to disk: {} "
                          "\u2014 a restart before the next successful save could revert this",
                          alias, saved.error()),
              alias);
    co_return warning(fmt::format("pinned, but couldn't persist to disk: {}", saved.error()));
  }
  log_state(ctx, "ok", fmt::format("Pinned model {} \u2014 exempt from idle-unload", alias), alias);
  co_return http::Response::empty(204);
}

asio::awaitable<http::Response> unpin_model_route(context::AppCtx& ctx, const std::string& alias, http::Request&) {
  const Status saved = co_await change_state(ctx, [&](state::AppState& s) { return s.unpin_model(alias); });
  if (!saved) {
    log_state(ctx, "warn",
              fmt::format("Unpinned model {} in memory, but couldn't persist to disk: {} \u2014 a restart before the "
                          "next successful save could revert this",
                          alias, saved.error()),
              alias);
    co_return warning(fmt::format("unpinned, but couldn't persist to disk: {}", saved.error()));
  }
  log_state(ctx, "ok", fmt::format("Unpinned model {} \u2014 idle-unload applies to it again", alias), alias);
  co_return http::Response::empty(204);
}

asio::awaitable<http::Response> enable_model_route(context::AppCtx& ctx, const std::string& alias, http::Request&) {
  const Status saved = co_await change_state(ctx, [&](state::AppState& s) {
    Status enabled = s.enable_model(alias);
    // With the change, whatever becomes of the caller, and once the alias reads enabled: a start's caller that the
    // revoked note leaves to be served finds the model enabled.
    for (const auto engine : kEngines) admission::revoke_disable_notes(ctx, engine, alias);
    return enabled;
  });
  if (!saved) {
    log_state(ctx, "warn",
              fmt::format("Enabled model {} in memory (reachable now), but couldn't persist to disk: {} \u2014 a "
                          "restart before the next successful save could revert this",
                          alias, saved.error()),
              alias);
    co_return warning(fmt::format("enabled, but couldn't persist to disk: {}", saved.error()));
  }
  log_state(ctx, "ok", fmt::format("Enabled model {} \u2014 reachable again", alias), alias);
  co_return http::Response::empty(204);
}

// The Live Log line of a Disable as it takes effect.
void log_disabled(context::AppCtx& ctx, const std::string& alias, const Status& saved) {
  if (!saved) {
    log_state(ctx, "warn",
              fmt::format("Disabled model {} in memory (enforced immediately), but couldn't persist to disk: {} "
                          "\u2014 a restart before the next successful save could revert this",
                          alias, saved.error()),
              alias);
    return;
  }
  log_state(ctx, "warn",
            fmt::format("Disabled model {} \u2014 no longer reachable via /v1/messages or /v1/models", alias), alias);
}

// The Live Log line of the responses of the alias still in flight once the Disable has freed the engines.
void log_still_in_flight(context::AppCtx& ctx, const std::string& alias, std::size_t in_flight) {
  if (in_flight == 0) return;
  log_state(ctx, "warn",
            fmt::format("{} response(s) of {} still in flight after its Disable, streaming or not \u2014 left running "
                        "until the dashboard's Abort/Wait choice or a direct abort-streams call",
                        in_flight, alias),
            alias);
}

// The responses of the alias that the Disable left in flight once it has freed the engines (`stopped`: it stopped an
// instance serving the alias). The replies that a stop cut off are finished a moment after it; those still in flight
// then were left running. None once an Enable has taken the Disable back: they are an enabled model's, and no choice
// of the Disable's concerns them.
asio::awaitable<std::size_t> left_in_flight(context::AppCtx& ctx, const std::string& alias, bool stopped) {
  std::size_t in_flight = ctx.services.streams->active_count(alias);
  if (stopped && in_flight > 0) {
    auto ending = ctx.services.streams->active_count_once_ended(alias, ctx.clock, kCutRepliesEndWithin);
    in_flight = co_await std::move(ending);
  }
  co_return ctx.state->is_disabled(alias) ? in_flight : 0;
}

asio::awaitable<http::Response> disable_model(context::AppCtx& ctx, std::string alias) {
  const Status saved = co_await change_state(ctx, [&](state::AppState& s) {
    return s.disable_model_with_llama_context_override(alias, state::DisableReason::manual, std::nullopt);
  });
  // Written as the Disable takes effect, before the engines are freed (which may wait for a start of the model): an
  // Enable sent meanwhile is the Live Log's last word about the model, as it is the user's.
  log_disabled(ctx, alias, saved);
  // The MLX engine first, then the llama.cpp one; on each, a start of the model under way, then what runs.
  bool stopped = false;
  for (const auto engine : kEngines) {
    auto freeing = admission::free_disabled_alias(ctx, engine, alias);
    if (co_await std::move(freeing)) stopped = true;
  }
  auto counting = left_in_flight(ctx, alias, stopped);
  const std::size_t in_flight = co_await std::move(counting);
  log_still_in_flight(ctx, alias, in_flight);
  json::Value body = {{"activeStreams", in_flight}};
  if (!saved) body["warning"] = fmt::format("disabled, but couldn't persist to disk: {}", saved.error());
  co_return http::Response::json(200, json::dump(body));
}

asio::awaitable<http::Response> disable_model_route(context::AppCtx& ctx, const std::string& alias, http::Request&) {
  // The Disable runs to its end once begun, also when its client hangs up meanwhile (it may wait for a start).
  auto disabling = disable_model(ctx, alias);
  co_return co_await async::shielded(ctx.executor, std::move(disabling));
}

asio::awaitable<http::Response> set_reasoning_effort_override_route(context::AppCtx& ctx, std::string alias,
                                                                    http::Request& request) {
  auto body = co_await context::AuthedJson<SetReasoningEffortBody>::read(ctx, request);
  if (!body) co_return body.take_refusal();
  if (co_await alias_is_definitively_unknown(ctx, alias)) {
    co_return context::error_response(context::ErrorForm::anthropic, 404, protocol::ApiErrorKind::NotFoundError,
                                      fmt::format("No model registered for {}", util::quoted_excerpt(alias, '\'')));
  }
  const std::optional<std::string> level = body->level;
  const Status saved = co_await change_state(ctx, [&](state::AppState& s) {
    return s.set_reasoning_effort_override(alias, level ? std::optional<std::string_view>(*level) : std::nullopt);
  });
  if (saved) {
    std::string message;
    if (!level) {
      message = fmt::format("Removed {}'s reasoning cap \u2014 each client chooses its own", alias);
    } else if (*level == "off") {
      message = fmt::format("Set {}'s reasoning to off for every client", alias);
    } else {
      message = fmt::format(
          "Capped {}'s reasoning at \"{}\" for every client \u2014 a client can ask for less, never "
          "more",
          alias, *level);
    }
    log_state(ctx, "ok", std::move(message), "");
    co_return http::Response::empty(204);
  }
  if (saved.error().starts_with(kInvalidLevelPrefix)) {
    co_return http::Response::json(400, json::dump(json::Value{{"error", saved.error()}}));
  }
  log_state(ctx, "error", fmt::format("Couldn't persist reasoning-effort override for {}: {}", alias, saved.error()),
            "");
  co_return warning(fmt::format("applied, but couldn't persist to disk: {}", saved.error()));
}

// The key check runs before the router decodes the path, so a stranger learns nothing from a malformed alias.
http::RouteOptions key_first(const std::shared_ptr<context::AppCtx>& ctx) {
  http::RouteOptions options;
  options.pre_check = [ctx](const http::Request& r) -> std::optional<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) return context::auth_refusal();
    return std::nullopt;
  };
  return options;
}

// The routes without a body: the alias check, then the route's own work.
void register_mark_route(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx, std::string_view path,
                         Handler handler) {
  router.post(
      path,
      [ctx, handler](http::Request& r) -> asio::awaitable<http::Response> {
        const std::string alias(r.param("alias"));
        if (co_await alias_is_definitively_unknown(*ctx, alias)) {
          co_return context::error_response(
              context::ErrorForm::anthropic, 404, protocol::ApiErrorKind::NotFoundError,
              fmt::format("No model registered for {}", util::quoted_excerpt(alias, '\'')));
        }
        co_return co_await handler(*ctx, alias, r);
      },
      key_first(ctx));
}

}  // namespace

asio::awaitable<bool> alias_is_definitively_unknown(context::AppCtx& ctx, std::string alias) {
  for (const engine::LocalEngineOps* ops : {&ctx.services.engines->mlx, &ctx.services.engines->llama}) {
    const auto rows = co_await ops->runtime->running_models(ctx);
    for (const auto& row : rows) {
      if (row.claude_alias == alias) co_return false;
    }
  }
  if (models::mlx_catalog::find_spec_by_claude_alias(alias) != nullptr) co_return false;
  co_return models::llama_catalog::find_spec_by_claude_alias(alias) == nullptr;
}

void register_model_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  register_mark_route(router, ctx, "/api/models/:alias/pin", pin_model_route);
  register_mark_route(router, ctx, "/api/models/:alias/unpin", unpin_model_route);
  register_mark_route(router, ctx, "/api/models/:alias/enable", enable_model_route);
  register_mark_route(router, ctx, "/api/models/:alias/disable", disable_model_route);
  router.post(
      "/api/models/:alias/reasoning-effort",
      [ctx](http::Request& r) { return set_reasoning_effort_override_route(*ctx, std::string(r.param("alias")), r); },
      key_first(ctx));
}

context::RouteRegistrar routing_routes() {
  return [](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_vadud1_routes(router, ctx);
    register_model_routes(router, ctx);
  };
}

}  // namespace zv::routing
