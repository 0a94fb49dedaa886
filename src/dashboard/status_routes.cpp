#include "dashboard/status_routes.hpp"

#include <fmt/format.h>

#include <charconv>

#include "admission/admission_services.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "engine/local_engine.hpp"
#include "engine/vision_events.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/finalize_hooks.hpp"
#include "finalize/throughput_tracker.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "state/state_records.hpp"
#include "stream/stream_registry.hpp"

namespace zv::dashboard {

namespace asio = boost::asio;

namespace {

using context::EngineId;

// The catalog id of a running row's native name (a GGUF id, an MLX "models/" path), or none.
std::optional<std::string> catalog_id_of(context::EngineId engine, const std::string& native_name) {
  if (engine == context::EngineId::LlamaCpp) return native_name;
  auto entry = engine::catalog_entry_for_native_name(engine, native_name);
  if (!entry) return std::nullopt;
  return entry->id;
}

std::optional<finalize::InstanceCounters> instance_counters(context::AppCtx& ctx, const std::string& backend,
                                                            const std::string& real_model) {
  context::EngineId engine;
  if (backend == "llama_cpp") {
    engine = context::EngineId::LlamaCpp;
  } else if (backend == "mlx") {
    engine = context::EngineId::Mlx;
  } else {
    return std::nullopt;
  }
  auto id = catalog_id_of(engine, real_model);
  if (!id) return std::nullopt;
  auto facts = ctx.services.engine_facts->instance(engine, *id);
  // An instance serves the model only while its status names it: a stopped one keeps its counters but no model.
  if (!facts || facts->model_id != *id) return std::nullopt;
  return finalize::InstanceCounters{facts->dispatches_since_load, facts->load_generation};
}

http::Response vision_events(context::AppCtx& ctx) {
  return http::Response::json(200, json::dump(engine::vision_event_json(ctx.services.vision_events->most_recent())));
}

http::Response context_usage(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  const auto lookup = [&ctx](const std::string& backend, const std::string& real_model) {
    return instance_counters(ctx, backend, real_model);
  };
  json::Value rows = finalize::context_usage_rows(*ctx.services.context_usage, lookup, *ctx.services.streams);
  if (!rows.is_array() || rows.empty()) return http::Response::json(200, R"({"has_data":false})");
  // The headline repeats the newest row's figures.
  json::Value body = json::Value::object();
  for (const char* key : {"backend", "client_label", "compaction_threshold_pct", "context_length", "count_basis",
                          "input_tokens", "pct_of_ceiling", "real_model", "updated_at_ms"}) {
    body[key] = rows.front().contains(key) ? rows.front()[key] : json::Value(nullptr);
  }
  body["entries"] = std::move(rows);
  body["has_data"] = true;
  return http::Response::json(200, json::dump(body));
}

// Each engine's first starting or running instance, MLX first: cold while it runs and has handled fewer than three
// requests. An MLX instance that is starting, or running warm, leaves the answer to the llama.cpp one.
asio::awaitable<bool> any_active_stream_is_cold_start(context::AppCtx& ctx) {
  if (ctx.services.streams->total_active_count() == 0) co_return false;
  for (context::EngineId engine : {context::EngineId::Mlx, context::EngineId::LlamaCpp}) {
    const auto first = co_await ctx.services.engines->of(engine).runtime->any_running(ctx);
    if (first && first->state == settings::ServerState::running &&
        first->dispatches_since_load < kColdStartDispatches) {
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<http::Response> throughput_snapshot(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) co_return context::auth_refusal();
  const bool cold = co_await any_active_stream_is_cold_start(ctx);
  auto snapshot = finalize::throughput_status(*ctx.services.throughput, *ctx.services.streams, cold);
  co_return http::Response::json(200, finalize::throughput_json(snapshot));
}

asio::awaitable<http::Response> models_live_status(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) co_return context::auth_refusal();
  auto rows = co_await ctx.services.engines->mlx.runtime->running_models(ctx);
  json::Value body = json::Value::object();
  for (const auto& row : rows) {
    json::Value status = json::Value::object();
    if (auto disabled = ctx.state->disabled_entry(row.claude_alias)) {
      status["detail"] = std::string(state::disable_reason_display(disabled->reason));
      status["status"] = "disabled";
    } else {
      // Verified: the model has completed a dispatch since the gateway started.
      status["detail"] = nullptr;
      status["status"] = ctx.services.admission->verified.is_verified(row.claude_alias) ? "verified" : "not_tested";
    }
    body[row.claude_alias] = std::move(status);
  }
  co_return http::Response::json(200, json::dump(body));
}

http::Response abort_streams(context::AppCtx& ctx, const http::Request& request) {
  const StreamIdQuery query = parse_stream_id_query(request.query);
  if (query.error) return http::rejection(400, *query.error);
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  const std::string alias(request.param("alias"));
  std::size_t aborted = 0;
  std::string summary;
  if (query.stream_id) {
    if (ctx.services.streams->abort_one(alias, *query.stream_id)) {
      aborted = 1;
      summary = fmt::format("Aborted 1 in-flight response for {} (stream {})", alias, *query.stream_id);
    }
  } else {
    aborted = ctx.services.streams->abort_all(alias);
    if (aborted > 0) summary = fmt::format("Aborted {} in-flight response(s) for {}", aborted, alias);
  }
  if (aborted > 0) {
    ctx.log->append(log::LogRecord{
        .category = log::LogCategory::State, .status = "warn", .summary = std::move(summary), .real_model = alias});
  }
  return http::Response::json(200, fmt::format(R"({{"abortedStreams":{}}})", aborted));
}

}  // namespace

StreamIdQuery parse_stream_id_query(const std::optional<std::string>& query) {
  StreamIdQuery out;
  if (!query) return out;
  auto pairs = http::parse_query(*query);
  if (!pairs) {
    out.error = "Failed to deserialize query string: invalid percent-encoding";
    return out;
  }
  bool seen = false;
  for (const auto& [key, value] : *pairs) {
    if (key != "stream_id") continue;
    if (seen) {
      out.error = "Failed to deserialize query string: duplicate field `stream_id`";
      return out;
    }
    seen = true;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) {
      out.error = "Failed to deserialize query string: stream_id: invalid digit found in string";
      return out;
    }
    out.stream_id = id;
  }
  return out;
}

void register_status_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  router.get("/api/vision-events",
             [ctx](http::Request&) -> asio::awaitable<http::Response> { co_return vision_events(*ctx); });
  router.get("/api/context-usage",
             [ctx](http::Request& r) -> asio::awaitable<http::Response> { co_return context_usage(*ctx, r); });
  router.get("/api/throughput", [ctx](http::Request& r) { return throughput_snapshot(*ctx, r); });
  router.get("/api/models/live-status", [ctx](http::Request& r) { return models_live_status(*ctx, r); });
  router.post("/api/models/:alias/abort-streams",
              [ctx](http::Request& r) -> asio::awaitable<http::Response> { co_return abort_streams(*ctx, r); });
}

}  // namespace zv::dashboard
