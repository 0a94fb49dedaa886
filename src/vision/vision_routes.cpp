#include "vision/vision_routes.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"

namespace zv::vision {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotCoherent = "model responded, but not with a coherent vision-grounded answer";

http::Response error_reply(unsigned status, std::string_view text) {
  json::Writer w;
  w.begin_object().key("error").string(text).end_object();
  return http::Response::json(status, w.take());
}

constexpr std::string_view kAutoCoherent =
    "checked automatically after load — the model gave a coherent answer about a real test image";
constexpr std::string_view kAutoNotCoherent =
    "checked automatically after load — the model did not engage with a real test image";

// A Live Log line with no duration, engine, model, detail or token counts.
void log_plain(context::AppCtx& ctx, log::LogCategory category, std::string_view status, std::string summary) {
  ctx.log->append(log::LogRecord{.category = category, .status = status, .summary = std::move(summary)});
}

asio::awaitable<void> automatic_check(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<VisionEngines> engines,
                                      models::MlxModelSpec spec) {
  auto running = probe(*ctx, *engines, MlxTarget{spec.id, "models/" + spec.dir_name});
  const ProbeOutcome outcome = co_await std::move(running);
  if (!outcome.coherent) {
    log_plain(*ctx, log::LogCategory::Vision, "info",
              fmt::format("couldn't auto-check {}'s vision right now ({}) — leaving it unverified rather than "
                          "recording a guess",
                          spec.display_name, outcome.failure));
    co_return;
  }
  const bool ok = *outcome.coherent;
  const Status saved = ctx->state->set_vision_check_status(
      spec.claude_alias,
      state::CredentialCheckResult{ctx->clock->now_unix_ms(), ok, std::string(ok ? kAutoCoherent : kAutoNotCoherent)});
  if (!saved) {
    log_plain(*ctx, log::LogCategory::Vision, "warn",
              fmt::format("couldn't record {}'s automatic vision check: {}", spec.display_name, saved.error()));
  }
}

class LlamaVisionEngines final : public VisionEngines {
 public:
  explicit LlamaVisionEngines(std::shared_ptr<engine::llama::LlamaServerManager> manager)
      : manager_(std::move(manager)) {}

  asio::awaitable<Result<EngineEndpoint>> llama_endpoint(std::string model_id) override {
    auto reading = manager_->status(model_id);
    const engine::llama::ServerStatus status = co_await std::move(reading);
    auto instance = manager_->find_instance(model_id);
    if (status.state != settings::ServerState::running || !instance) co_return fail(std::string(kNotRunning));
    if (!status.port) co_return fail(std::string(kNoPort));
    co_return EngineEndpoint{*status.port, instance->api_key()};
  }
  asio::awaitable<Result<EngineEndpoint>> mlx_endpoint(std::string) override {
    co_return fail(std::string(kNotRunning));
  }

 private:
  std::shared_ptr<engine::llama::LlamaServerManager> manager_;
};

asio::awaitable<http::Response> verify(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<VisionEngines> engines,
                                       const http::Request& request) {
  const std::string alias(request.param("alias"));
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  std::optional<VisionProbeTarget> target;
  if (const auto* spec = models::llama_catalog::find_spec_by_claude_alias(alias)) {
    target = LlamaTarget{spec->id};
  } else if (const auto* mlx = models::mlx_catalog::find_spec_by_claude_alias(alias)) {
    target = MlxTarget{mlx->id, "models/" + mlx->dir_name};
  }
  if (!target) co_return error_reply(404, "unknown model");

  auto running = probe(*ctx, *engines, std::move(*target));
  const ProbeOutcome outcome = co_await std::move(running);
  if (!outcome.coherent) co_return error_reply(503, "couldn't be checked right now: " + outcome.failure);

  const bool ok = *outcome.coherent;
  state::CredentialCheckResult record{ctx->clock->now_unix_ms(), ok,
                                      ok ? std::nullopt : std::optional<std::string>(kNotCoherent)};
  const Status saved = ctx->state->set_vision_check_status(alias, record);
  json::Writer w;
  w.begin_object().key("checked_at_ms").wide_unsigned_integer(record.checked_at_ms).key("message");
  if (record.message) {
    w.string(*record.message);
  } else {
    w.null();
  }
  w.key("ok").boolean(ok);
  if (saved) {
    ctx->log->push(log::LogCategory::Vision, ok ? "ok" : "warn",
                   fmt::format("Real vision probe for {}: {}", alias,
                               ok ? "confirmed working" : "responded, but not with a coherent vision-grounded answer"));
  } else {
    log_plain(*ctx, log::LogCategory::State, "error",
              fmt::format("Couldn't persist vision-check result for {}: {}", alias, saved.error()));
    w.key("warning").string("checked, but couldn't persist result to disk: " + saved.error());
  }
  w.end_object();
  co_return http::Response::json(200, w.take());
}

}  // namespace

context::RouteRegistrar vision_routes(std::shared_ptr<VisionEngines> engines) {
  return [engines](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    router.post("/api/vision/:alias/verify", [ctx, engines](http::Request& r) { return verify(ctx, engines, r); });
  };
}

void verify_after_model_load(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<VisionEngines> engines,
                             const models::MlxModelSpec& spec) {
  if (!spec.vision || ctx->state->vision_check_status(spec.claude_alias)) return;
  asio::co_spawn(ctx->executor, automatic_check(ctx, std::move(engines), spec), asio::detached);
}

std::shared_ptr<VisionEngines> llama_vision_engines(std::shared_ptr<engine::llama::LlamaServerManager> manager) {
  return std::make_shared<LlamaVisionEngines>(std::move(manager));
}

}  // namespace zv::vision
