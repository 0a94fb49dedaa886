#include "engine/engine_runtime.hpp"

#include <fmt/format.h>

#include "context/app_ctx.hpp"
#include "log/log.hpp"

namespace zv::engine {

namespace asio = boost::asio;

void write_left_out_warning(const DispatchArgs& args) {
  if (!args.facts.left_out_warning) return;
  args.ctx.log->append({.category = log::LogCategory::Inference,
                        .status = "warn",
                        .summary = *args.facts.left_out_warning,
                        .backend = "",
                        .real_model = ""});
}

asio::awaitable<std::vector<models::Model>> IdleEngineRuntime::list_models(context::AppCtx&) {
  co_return std::vector<models::Model>{};
}

bool IdleEngineRuntime::is_provisioned(context::AppCtx&, const std::string&) { return false; }

asio::awaitable<void> IdleEngineRuntime::start(context::AppCtx&, std::string) { co_return; }

asio::awaitable<std::optional<std::string>> EngineRuntime::hardware_refusal(context::AppCtx&, std::string) {
  co_return std::nullopt;
}

asio::awaitable<void> EngineRuntime::stop_all(context::AppCtx&) { co_return; }

asio::awaitable<bool> EngineRuntime::clear_failure(context::AppCtx&, std::string) { co_return false; }

asio::awaitable<void> EngineRuntime::end_dropped_start(context::AppCtx& ctx, std::string model_id) {
  if (co_await clear_failure(ctx, model_id)) co_return;
  auto reading = status(ctx, model_id);
  if ((co_await std::move(reading)).state == settings::ServerState::stopped) co_return;
  co_await stop(ctx, std::move(model_id));
}

asio::awaitable<LoadSetupStop> EngineRuntime::end_called_off_load_setup(context::AppCtx&, std::string) {
  co_return LoadSetupStop::none;
}

asio::awaitable<bool> IdleEngineRuntime::stop(context::AppCtx&, std::string) { co_return true; }

asio::awaitable<std::vector<models::Model>> EngineRuntime::running_models(context::AppCtx& ctx) {
  co_return co_await list_models(ctx);
}

asio::awaitable<std::vector<models::Model>> EngineRuntime::resident_models(context::AppCtx& ctx) {
  co_return co_await running_models(ctx);
}

asio::awaitable<InstanceStatus> IdleEngineRuntime::status(context::AppCtx&, std::string) { co_return InstanceStatus{}; }

asio::awaitable<std::optional<InstanceStatus>> IdleEngineRuntime::any_running(context::AppCtx&) {
  co_return std::nullopt;
}

asio::awaitable<PipelineOutcome> IdleEngineRuntime::dispatch(DispatchArgs& args) {
  co_return PipelineOutcome{EngineFailed{
      fmt::format("{} isn't running, so '{}' can't be served.", context::engine_label(engine_), args.name)}};
}

}  // namespace zv::engine
