#include "endpoints/dispatch_preparation.hpp"

#include <fmt/format.h>

#include "context/app_ctx.hpp"
#include "endpoints/auto_load.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace zv::endpoints {

namespace asio = boost::asio;
using engine::NameScheme;
using engine::PipelineOutcome;
using engine::refused;

namespace {

void log_line(context::AppCtx& ctx, log::LogCategory category, std::string_view status, std::string summary,
              std::string_view backend, std::string_view real_model) {
  ctx.log->append({.category = category,
                   .status = status,
                   .summary = std::move(summary),
                   .backend = backend,
                   .real_model = real_model});
}

}  // namespace

std::string disabled_model_message(state::DisableReason reason, std::string_view name) {
  switch (reason) {
    case state::DisableReason::manual:
      return fmt::format(
          "'{}' is turned off in Zorvane \u2014 it was manually disabled from the dashboard. Re-enable it in "
          "Zorvane's Models panel to use it again.",
          name);
    case state::DisableReason::auto_failure_escalation:
      return fmt::format(
          "'{0}' was automatically disabled by Zorvane after repeated dispatch failures \u2014 the backend stopped "
          "responding correctly (this protects you from a stuck client hammering a broken backend). Check that the "
          "backend is running and reachable, then re-enable '{0}' in Zorvane's Models panel.",
          name);
    case state::DisableReason::auto_daily_cap_exceeded: break;
  }
  return fmt::format(
      "'{}' was automatically disabled by Zorvane after reaching its configured daily usage cap. Re-enable it in "
      "Zorvane's Models panel, or wait for the cap to reset.",
      name);
}

namespace {

// The refusal of a request for a disabled model, with its Live Log line.
PipelineOutcome refuse_disabled(context::AppCtx& ctx, std::string_view name, std::string message,
                                state::DisableReason reason, std::string_view backend) {
  log_line(ctx, log::LogCategory::Inference, "warn",
           fmt::format("Blocked request to disabled model {} ({})", name, disable_reason_display(reason)), backend,
           name);
  return refused(protocol::ApiErrorKind::NotFoundError, 404, std::move(message));
}

struct RunningList {
  std::vector<models::Model> dispatchable;
  std::optional<models::Model> disabled_match;  // the first row matching the name, when its alias is disabled
};

RunningList split_running(context::AppCtx& ctx, std::vector<models::Model> rows, NameScheme scheme,
                          std::string_view name) {
  RunningList out;
  bool matched = false;
  for (auto& row : rows) {
    const bool disabled = ctx.state->is_disabled(row.claude_alias);
    if (!matched && scheme_field(row, scheme) == name) {
      matched = true;
      if (disabled) out.disabled_match = row;
    }
    if (!disabled) out.dispatchable.push_back(std::move(row));
  }
  return out;
}

const models::Model* first_matching(const std::vector<models::Model>& rows, NameScheme scheme, std::string_view name) {
  for (const auto& row : rows) {
    if (scheme_field(row, scheme) == name) return &row;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<PipelineOutcome> prepare_and_dispatch(context::AppCtx& ctx, AutoLoader& auto_loader,
                                                      const engine::RequestFacts& facts,
                                                      protocol::AnthropicRequest& request, NameScheme scheme) {
  const engine::EngineSet& engines = *ctx.services.engines;
  const bool is_vadud1 =
      request.model == (scheme == NameScheme::ClaudeAlias ? std::string_view("claude-vadud1") : "vadud1");
  if (is_vadud1) {
    const auto vadud1 = ctx.state->get_vadud1_state();
    if (!vadud1.active_claude_alias)
      co_return refused(protocol::ApiErrorKind::NotFoundError, 404, std::string(kVadud1NoPick));
    auto real = residency::resolve_vadud1_real_alias(scheme, *vadud1.active_claude_alias);
    if (!real) co_return refused(protocol::ApiErrorKind::NotFoundError, 404, real.error());
    request.model = std::move(real).value();
  }
  const std::string name = request.model;

  if (ctx.gateway_paused && ctx.gateway_paused->load()) {
    co_return refused(protocol::ApiErrorKind::GatewayPausedError, 503, std::string(kGatewayPaused));
  }

  if (auto entry = ctx.state->disabled_entry(name)) {
    co_return refuse_disabled(ctx, name, disabled_model_message(entry->reason, name), entry->reason, "");
  }

  const settings::GuardSettings settings = ctx.state->get_guard_settings();

  std::vector<models::Model> mlx_rows = co_await engines.mlx.runtime->running_models(ctx);
  RunningList mlx = split_running(ctx, std::move(mlx_rows), scheme, name);
  std::vector<models::Model> llama_rows = co_await engines.llama.runtime->running_models(ctx);
  RunningList llama = split_running(ctx, std::move(llama_rows), scheme, name);

  std::vector<models::Model> candidates = mlx.dispatchable;
  candidates.insert(candidates.end(), llama.dispatchable.begin(), llama.dispatchable.end());

  // The row to serve and its engine: MLX first.
  std::optional<models::Model> chosen;
  context::EngineId chosen_engine = context::EngineId::Mlx;
  if (const models::Model* row = first_matching(mlx.dispatchable, scheme, name)) {
    chosen = *row;
  } else if (const models::Model* row = first_matching(llama.dispatchable, scheme, name)) {
    chosen = *row;
    chosen_engine = context::EngineId::LlamaCpp;
  } else if (mlx.disabled_match || llama.disabled_match) {
    chosen_engine = mlx.disabled_match ? context::EngineId::Mlx : context::EngineId::LlamaCpp;
    models::Model& match = mlx.disabled_match ? *mlx.disabled_match : *llama.disabled_match;
    if (auto entry = ctx.state->disabled_entry(match.claude_alias)) {
      co_return refuse_disabled(ctx, name, disabled_model_message(entry->reason, name), entry->reason,
                                context::engine_log_name(chosen_engine));
    }
    // Re-enabled since the running lists were read: it may serve.
    chosen = std::move(match);
  }
  if (chosen) {
    engine::DispatchArgs args{std::move(*chosen), settings, name, std::move(candidates), ctx, facts, request};
    co_return co_await dispatch_to_engine(*engines.of(chosen_engine).runtime, args);
  }

  const auto engine = resolve_known_but_not_loaded_engine(scheme, name);
  if (!engine) {
    std::string message = fmt::format("No model registered for {}{}", util::quoted_excerpt(name, '\''),
                                      identity_mismatch_hint(name, scheme));
    log_line(ctx, log::LogCategory::Inference, "error", message, "", "");
    co_return refused(protocol::ApiErrorKind::NotFoundError, 404, std::move(message));
  }
  AutoLoadInputs inputs{ctx, facts, request, scheme, name, is_vadud1, settings, std::move(candidates)};
  co_return co_await auto_loader.auto_load_and_dispatch(*engine, inputs);
}

asio::awaitable<PipelineOutcome> dispatch_to_engine(engine::EngineRuntime& runtime, engine::DispatchArgs& args) {
  co_return co_await runtime.dispatch(args);
}

std::optional<context::EngineId> resolve_known_but_not_loaded_engine(NameScheme scheme, std::string_view name) {
  switch (scheme) {
    case NameScheme::ClaudeAlias:
      if (models::llama_catalog::find_spec_by_claude_alias(name)) return context::EngineId::LlamaCpp;
      if (models::mlx_catalog::find_spec_by_claude_alias(name)) return context::EngineId::Mlx;
      break;
    case NameScheme::NativeName:
      if (models::llama_catalog::find_spec(name)) return context::EngineId::LlamaCpp;
      if (models::mlx_catalog::find_spec_by_relative_path(name)) return context::EngineId::Mlx;
      break;
    case NameScheme::CodexAlias:
      if (models::llama_catalog::find_spec_by_codex_alias(name)) return context::EngineId::LlamaCpp;
      if (models::mlx_catalog::find_spec_by_codex_alias(name)) return context::EngineId::Mlx;
      break;
  }
  return std::nullopt;
}

std::string identity_mismatch_hint(std::string_view name, NameScheme scheme) {
  const bool is_claude_alias =
      models::llama_catalog::find_spec_by_claude_alias(name) || models::mlx_catalog::find_spec_by_claude_alias(name);
  const bool is_codex_alias =
      models::llama_catalog::find_spec_by_codex_alias(name) || models::mlx_catalog::find_spec_by_codex_alias(name);
  const bool is_native =
      models::llama_catalog::find_spec(name) || models::mlx_catalog::find_spec_by_relative_path(name);
  if (scheme == NameScheme::NativeName) {
    if (is_claude_alias || (name.size() >= 7 && name.starts_with("claude-"))) {
      return " \u2014 this route resolves by native model name only; a 'claude-*' alias only works on /v1/messages "
             "(see the Gateway panel's own per-client guidance)";
    }
    return {};
  }
  if (is_codex_alias) {
    return " \u2014 that's this model's Codex alias; this route wants its native model id or 'claude-*' alias (see "
           "the Gateway panel's own per-client guidance)";
  }
  if (scheme == NameScheme::ClaudeAlias && is_native) {
    return " \u2014 this route resolves by 'claude-*' alias only; a native model id only works on "
           "/v1/chat/completions or /v1/responses (see the Gateway panel's own per-client guidance)";
  }
  return {};
}

}  // namespace zv::endpoints
