#include "endpoints/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/cancellation.hpp"
#include "engine/local_engine.hpp"
#include "gateway/gateway.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "protocol/content.hpp"
#include "protocol/engine_body.hpp"
#include "protocol/token_estimate.hpp"
#include "state/state.hpp"
#include "util/text.hpp"

namespace zv::endpoints {

namespace asio = boost::asio;

namespace {

void log_line(gateway::AppCtx& ctx, log::LogCategory category, std::string_view status, std::string summary,
              std::string_view backend, std::string_view real_model, std::optional<std::string> detail = {}) {
  ctx.log->append({.category = category,
                   .status = status,
                   .summary = std::move(summary),
                   .backend = backend,
                   .real_model = real_model,
                   .detail = std::move(detail)});
}


std::string mlx_native_name(const models::MlxModelSpec& spec) { return "models/" + spec.dir_name; }

}  // namespace

const std::string& scheme_field(const models::Model& row, NameScheme scheme) {
  switch (scheme) {
    case NameScheme::ClaudeAlias: return row.claude_alias;
    case NameScheme::CodexAlias: return row.codex_alias;
    case NameScheme::NativeName: break;
  }
  return row.name;
}

PipelineOutcome refused(protocol::ApiErrorKind kind, std::uint16_t status, std::string message) {
  return PipelineOutcome{Refused{kind, status, std::move(message)}};
}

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

Result<std::string> resolve_vadud1_real_alias(NameScheme scheme, std::string_view active_claude_alias) {
  if (scheme == NameScheme::ClaudeAlias) return std::string(active_claude_alias);
  if (const auto* gguf = models::llama_catalog::find_spec_by_claude_alias(active_claude_alias)) {
    return scheme == NameScheme::NativeName ? gguf->id : gguf->codex_alias;
  }
  if (const auto* mlx = models::mlx_catalog::find_spec_by_claude_alias(active_claude_alias)) {
    return scheme == NameScheme::NativeName ? mlx_native_name(*mlx) : mlx->codex_alias;
  }
  return fail(
      fmt::format("Vadud1's active model ('{}') is no longer available \u2014 pick a new one from the Vadud1 widget.",
                  active_claude_alias));
}

// ------------------------------------------------------------------------------------------------ preparation

namespace {

// The refusal of a request for a disabled model, with its Live Log line.
PipelineOutcome refuse_disabled(gateway::AppCtx& ctx, std::string_view name, std::string message,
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

RunningList split_running(gateway::AppCtx& ctx, std::vector<models::Model> rows, NameScheme scheme,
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

asio::awaitable<PipelineOutcome> prepare_and_dispatch(gateway::AppCtx& ctx, const engine::EngineSet& engines,
                                                      const http::HeaderMap& headers,
                                                      protocol::AnthropicRequest& request, NameScheme scheme,
                                                      const protocol::RequestContext& request_context) {
  const bool is_vadud1 =
      request.model == (scheme == NameScheme::ClaudeAlias ? std::string_view("claude-vadud1") : "vadud1");
  if (is_vadud1) {
    const auto vadud1 = ctx.state->get_vadud1_state();
    if (!vadud1.active_claude_alias)
      co_return refused(protocol::ApiErrorKind::NotFoundError, 404, std::string(kVadud1NoPick));
    auto real = resolve_vadud1_real_alias(scheme, *vadud1.active_claude_alias);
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

  std::vector<models::Model> mlx_rows = co_await engines.mlx.runtime->list_models(ctx);
  RunningList mlx = split_running(ctx, std::move(mlx_rows), scheme, name);
  std::vector<models::Model> llama_rows = co_await engines.llama.runtime->list_models(ctx);
  RunningList llama = split_running(ctx, std::move(llama_rows), scheme, name);

  std::vector<models::Model> candidates = mlx.dispatchable;
  candidates.insert(candidates.end(), llama.dispatchable.begin(), llama.dispatchable.end());

  // The row to serve and its engine: MLX first.
  std::optional<models::Model> chosen;
  engine::EngineId chosen_engine = engine::EngineId::Mlx;
  if (const models::Model* row = first_matching(mlx.dispatchable, scheme, name)) {
    chosen = *row;
  } else if (const models::Model* row = first_matching(llama.dispatchable, scheme, name)) {
    chosen = *row;
    chosen_engine = engine::EngineId::LlamaCpp;
  } else if (mlx.disabled_match || llama.disabled_match) {
    chosen_engine = mlx.disabled_match ? engine::EngineId::Mlx : engine::EngineId::LlamaCpp;
    models::Model& match = mlx.disabled_match ? *mlx.disabled_match : *llama.disabled_match;
    if (auto entry = ctx.state->disabled_entry(match.claude_alias)) {
      co_return refuse_disabled(ctx, name, disabled_model_message(entry->reason, name), entry->reason,
                                engine::engine_log_name(chosen_engine));
    }
    // Re-enabled since the running lists were read: it may serve.
    chosen = std::move(match);
  }
  if (chosen) {
    engine::DispatchArgs args{std::move(*chosen), settings, name, std::move(candidates), ctx, headers, request,
                              request_context};
    co_return co_await engines.of(chosen_engine).runtime->dispatch(args);
  }

  const auto engine = resolve_known_but_not_loaded_engine(scheme, name);
  if (!engine) {
    std::string message = fmt::format("No model registered for '{}'{}", name, identity_mismatch_hint(name, scheme));
    log_line(ctx, log::LogCategory::Inference, "error", message, "", "");
    co_return refused(protocol::ApiErrorKind::NotFoundError, 404, std::move(message));
  }
  AutoLoadInputs inputs{ctx,    engines, headers,   request,  request_context,
                        scheme, name,    is_vadud1, settings, std::move(candidates)};
  co_return co_await local_engine::auto_load_and_dispatch(*engine, inputs);
}

// ------------------------------------------------------------------------------------------------ known models

std::optional<engine::EngineId> resolve_known_but_not_loaded_engine(NameScheme scheme, std::string_view name) {
  switch (scheme) {
    case NameScheme::ClaudeAlias:
      if (models::llama_catalog::find_spec_by_claude_alias(name)) return engine::EngineId::LlamaCpp;
      if (models::mlx_catalog::find_spec_by_claude_alias(name)) return engine::EngineId::Mlx;
      break;
    case NameScheme::NativeName:
      if (models::llama_catalog::find_spec(name)) return engine::EngineId::LlamaCpp;
      if (models::mlx_catalog::find_spec_by_relative_path(name)) return engine::EngineId::Mlx;
      break;
    case NameScheme::CodexAlias:
      if (models::llama_catalog::find_spec_by_codex_alias(name)) return engine::EngineId::LlamaCpp;
      if (models::mlx_catalog::find_spec_by_codex_alias(name)) return engine::EngineId::Mlx;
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

// ------------------------------------------------------------------------------------------------ auto-load

namespace {

// Starts the model in the background and waits for the start to come back, at most `limit`. False on time-out
// (the start goes on; the caller decides whether to stop it).
asio::awaitable<bool> start_within(gateway::AppCtx& ctx, std::shared_ptr<engine::EngineRuntime> runtime,
                                   std::string model_id, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  async::CancellationSignal done;
  asio::co_spawn(executor, runtime->start(ctx, std::move(model_id)), [done](std::exception_ptr) { done.fire(); });
  asio::steady_timer timer(executor, limit);
  auto first = co_await (done.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

namespace local_engine {

asio::awaitable<PipelineOutcome> auto_load_and_dispatch(engine::EngineId engine, AutoLoadInputs& in) {
  gateway::AppCtx& ctx = in.ctx;
  const engine::LocalEngineOps& ops = in.engines.of(engine);
  const std::string& name = in.name;
  const std::string_view label = engine_label(engine);
  const std::string_view backend = engine_log_name(engine);
  auto log = [&](std::string_view status, const std::string& summary) {
    log_line(ctx, log::LogCategory::Inference, status, summary, backend, name);
  };
  auto refuse = [&](std::string_view status, std::string message,
                    protocol::ApiErrorKind kind = protocol::ApiErrorKind::ApiError, std::uint16_t code = 503) {
    log(status, message);
    return refused(kind, code, std::move(message));
  };
  const bool vadud1_flag = in.is_vadud1 && in.settings.vadud1_auto_load_enabled;

  // 1. The switch.
  if (!vadud1_flag && !in.settings.autoload_enabled) {
    co_return refuse("warn", fmt::format("Auto-load is off, so Zorvane will not start a model on your behalf \u2014 "
                                         "open the Local Models panel and load '{}' yourself, then retry. This is "
                                         "deliberate: several large models loading at once can exhaust memory on "
                                         "your machine.",
                                         name));
  }

  // 2. The burst limit: looked at only; the engine dispatch counts the request once.
  const std::uint32_t limit =
      engine == engine::EngineId::Mlx ? in.settings.mlx_dispatch_rate_limit : in.settings.llama_dispatch_rate_limit;
  if (auto left = ops.burst_limiter->peek(name, limit)) {
    co_return PipelineOutcome{engine::burst_limit_refusal(ctx, name, limit, *left, engine)};
  }

  // 3. The catalog entry.
  const auto entry = ops.resolve_catalog_entry(in.scheme, name);
  if (!entry) {
    auto outcome = engine::local_engine::unreachable_catalog_error(engine, name);
    log("error", outcome.as<Refused>().message);
    co_return outcome;
  }

  // 4. Support-only models are never loaded for a client.
  if (entry->support_only) {
    co_return refuse("warn", support_only_message(entry->display_label), protocol::ApiErrorKind::NotFoundError, 404);
  }

  // 5. Set up.
  if (!ops.is_provisioned(ctx, entry->id)) {
    co_return refuse("error", fmt::format("'{}' isn't downloaded yet \u2014 run Set up for {} from the Local Models "
                                          "panel first, then try again.",
                                          name, entry->display_label));
  }

  // 6. Vadud1 starts its pick only on an empty machine.
  std::uint64_t reserved = 0;
  if (vadud1_flag) reserved = co_await engine::local_engine::total_reserved_ram_bytes(ctx, in.engines, entry->id);
  if (reserved != 0) {
    co_return refuse("warn",
                     "Vadud1 auto-load only starts a model when nothing else is currently loaded. Stop the running "
                     "model from the Local Models panel, or load Vadud1's model manually.");
  }

  // 7. One MLX model at a time.
  async::AsyncMutex::Guard same_engine_guard;
  if (ops.auto_load_lock) {
    same_engine_guard = co_await ops.auto_load_lock->lock();
    const std::optional<engine::CatalogEntry> resident = co_await ops.any_resident(ctx);
    if (resident && resident->id != entry->id) {
      co_return refuse("warn",
                       fmt::format("'{0}' won't auto-load on {1} while '{2}' is already resident there \u2014 {1} "
                                   "auto-load only starts a model when none is currently running (single-instance "
                                   "only for now, pending a real dual-instance soak test). Stop '{2}' from the "
                                   "Local Models panel first, then try again.",
                                   name, label, resident->display_label));
    }
  }

  // 8. Memory admission.
  auto admitted =
      co_await in.engines.admission->admit(ctx, entry->id, entry->display_label, entry->memory_bytes, engine);
  if (auto* refusal = std::get_if<engine::AdmissionRefusal>(&admitted)) {
    co_return refuse(refusal->is_error ? "error" : "warn",
                     fmt::format("'{}' won't auto-load \u2014 {}. Stop a model manually from the Local Models panel "
                                 "first, then try again, or load '{}' manually from there if you're confident it's "
                                 "still worth trying.",
                                 name, refusal->reason, entry->display_label));
  }
  engine::AdmissionReservation reservation = std::move(std::get<engine::AdmissionReservation>(admitted));
  log("info", fmt::format("Auto-loading '{}' ({}) for an incoming request \u2014 no one clicked Load", name,
                          entry->display_label));

  // 9. Whether Vadud1's pick was resident before this load.
  bool was_already_resident = false;
  if (vadud1_flag) {
    auto resident = co_await ops.any_resident(ctx);
    was_already_resident = resident && resident->id == entry->id;
  }

  // 10. Start and wait.
  const engine::InstanceStatus before = co_await ops.runtime->status(ctx, entry->id);
  ops.waiters->bind(entry->id,
                    before.state == settings::ServerState::stopped || before.state == settings::ServerState::failed);
  const std::uint64_t wait_secs = in.settings.autoload_wait_secs;
  const bool in_time = co_await start_within(ctx, ops.runtime, entry->id, std::chrono::seconds(wait_secs));
  if (!in_time) {
    if (ops.waiters->unbind_after_timeout(entry->id)) {
      log("warn", fmt::format("'{}' didn't finish loading within {}s \u2014 stopping the half-started attempt so it "
                              "doesn't stay wedged",
                              name, wait_secs));
      co_await ops.runtime->stop(ctx, entry->id);
    }
    co_return refuse("error", fmt::format("'{}' didn't finish loading within {}s \u2014 check the Local Models panel "
                                          "for its real status and try again once it's ready.",
                                          name, wait_secs));
  }
  ops.waiters->unbind(entry->id);

  // 11. The running instance now accounts for its memory.
  if (same_engine_guard) same_engine_guard.unlock();
  reservation.hold.release();
  engine::spawn_config_advisor::MachineFacts facts;
  if (in.engines.machine_facts) facts = co_await in.engines.machine_facts();
  engine::spawn_config_advisor::log_observation(
      *ctx.log, engine::spawn_config_advisor::observe(facts, entry->id, entry->display_label));

  // 12. Vadud1 takes ownership of what it loaded.
  if (vadud1_flag) {
    vadud1_adopt_ownership_after_client_auto_load(ctx, name, entry->id, engine, in.scheme, was_already_resident);
  }

  // 13. Running?
  const engine::InstanceStatus after = co_await ops.runtime->status(ctx, entry->id);
  if (after.state != settings::ServerState::running) {
    co_return refuse("error", after.error ? *after.error
                                          : fmt::format("'{}' failed to load \u2014 check the Local Models panel for "
                                                        "the real error.",
                                                        name));
  }

  // 14. Dispatch.
  std::vector<models::Model> running = co_await ops.runtime->list_models(ctx);
  for (auto& row : running) {
    if (scheme_field(row, in.scheme) != name || ctx.state->is_disabled(row.claude_alias)) continue;
    engine::DispatchArgs args{std::move(row), in.settings,       name, std::move(in.candidates), ctx, in.headers,
                              in.request,     in.request_context};
    co_return co_await ops.runtime->dispatch(args);
  }
  co_return refuse("error", fmt::format("'{}' loaded but didn't resolve as a real dispatchable model afterward \u2014 "
                                        "this should be unreachable, try again",
                                        name));
}

}  // namespace local_engine

// ------------------------------------------------------------------------------------------------ support-only

std::string support_only_message(std::string_view what) {
  return fmt::format(
      "'{}' is a vision-support model. Zorvane uses it automatically, on its own, to answer images for a model "
      "that can't see them \u2014 it isn't meant to be chosen as a chat or coding model, and it won't behave like "
      "one. Pick a general model instead; images will still work.",
      what);
}

std::optional<PipelineOutcome> refuse_if_support_only_dispatched_directly(gateway::AppCtx& ctx,
                                                                          const models::Model& row,
                                                                          std::string_view requested_name,
                                                                          engine::EngineId engine) {
  if (row.role != models::ModelRole::support_only) return std::nullopt;
  std::string message = support_only_message(row.name);
  log_line(ctx, log::LogCategory::Inference, "warn", message, engine_log_name(engine), requested_name);
  return refused(protocol::ApiErrorKind::NotFoundError, 404, std::move(message));
}

// ------------------------------------------------------------------------------------------------ speed floor

namespace {

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F;
  });
}

// Aliases already reported this run.
bool first_speed_warning(std::string_view alias) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> warned;
  std::lock_guard lock(mutex);
  return warned.emplace(alias).second;
}

}  // namespace

http::Response attach_speed_floor(http::Response response, gateway::AppCtx& ctx, engine::EngineId engine,
                                  std::string_view native_name, std::string_view alias) {
  const std::optional<std::string>* rating = nullptr;
  const std::string* display = nullptr;
  if (engine == engine::EngineId::Mlx) {
    if (const auto* spec = models::mlx_catalog::find_spec_by_relative_path(native_name)) {
      rating = &spec->speed_band_floor;
      display = &spec->display_name;
    }
  } else if (const auto* spec = models::llama_catalog::find_spec_by_claude_alias(alias)) {
    rating = &spec->speed_band_floor;
    display = &spec->display_name;
  }
  if (!rating || !rating->has_value()) return response;
  const std::string& value = **rating;
  if (is_header_value(value)) {
    std::erase_if(response.headers, [](const auto& h) { return util::ascii_lower(h.first) == kSpeedFloorHeader; });
    response.headers.emplace_back(std::string(kSpeedFloorHeader), value);
  }
  if (first_speed_warning(alias)) {
    log_line(ctx, log::LogCategory::Inference, "warn",
             fmt::format("{} is rated {} \u2014 a long agentic task may not finish on it.", *display, value),
             engine::engine_log_name(engine), alias);
  }
  return response;
}

// ------------------------------------------------------------------------------------------------ vision

void VisionEventLog::record(VisionEvent event) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(event);
}

std::optional<VisionEvent> VisionEventLog::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

namespace {

bool is_gguf_id(std::string_view name) { return models::llama_catalog::find_spec(name) != nullptr; }
bool is_mlx_path(std::string_view name) { return models::mlx_catalog::find_spec_by_relative_path(name) != nullptr; }

// A candidate of the other engine's catalog cannot serve this engine's request; one neither knows may.
bool belongs_to_engine(const models::Model& candidate, engine::EngineId engine) {
  if (engine == engine::EngineId::Mlx) return !(is_gguf_id(candidate.name) && !is_mlx_path(candidate.name));
  return !(is_mlx_path(candidate.name) && !is_gguf_id(candidate.name));
}

bool vision_verified(gateway::AppCtx& ctx, const models::Model& row) {
  auto check = ctx.state->vision_check_status(row.claude_alias);
  return check && check->ok;
}

void log_vision(gateway::AppCtx& ctx, std::string summary, std::string_view backend,
                std::optional<std::string> detail) {
  log_line(ctx, log::LogCategory::Vision, "warn", std::move(summary), backend, "", std::move(detail));
}

}  // namespace

models::Model apply_vision_reroute(gateway::AppCtx& ctx, VisionEventLog& events, models::Model model,
                                   const std::vector<models::Model>& candidates, std::string_view name,
                                   engine::EngineId engine, protocol::AnthropicRequest& request) {
  if (!request_has_new_images(request)) return model;
  const std::uint64_t now_ms = ctx.clock ? ctx.clock->now_unix_ms() : 0;
  if (model.vision == "unverified") {
    log_vision(ctx,
               fmt::format("Image sent to {} \u2014 vision unverified (self-reported, not independently confirmed), "
                           "proceeding",
                           model.name),
               "", std::nullopt);
    events.record(VisionEvent{std::string(name), model.name, VisionEvent::Outcome::ServedUnverified, {}, now_ms});
    return model;
  }
  if (model.vision != "no") return model;

  std::vector<const models::Model*> kept;
  for (const auto& c : candidates) {
    if (c.claude_alias != model.claude_alias && c.vision != "no" && belongs_to_engine(c, engine)) kept.push_back(&c);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const models::Model* a, const models::Model* b) {
    const bool va = vision_verified(ctx, *a), vb = vision_verified(ctx, *b);
    if (va != vb) return va;
    const bool sa = a->role == models::ModelRole::support_only, sb = b->role == models::ModelRole::support_only;
    return sa && !sb;
  });

  const std::string_view backend = engine_log_name(engine);
  if (!kept.empty()) {
    const models::Model& target = *kept.front();
    const bool verified = vision_verified(ctx, target);
    std::string note = fmt::format(
        "[ZORVANE VISION NOTE: this request included an image, but the configured model for this alias ({}) "
        "doesn't support vision, so it was rerouted to a different underlying model ({}) for this turn.]",
        model.name, target.name);
    log_vision(ctx,
               fmt::format("Image sent to {} (no vision) \u2014 rerouted to {} (vision {})", model.name, target.name,
                           verified ? "verified" : "unverified, best available"),
               backend, note);
    events.record(VisionEvent{std::string(name), model.name, VisionEvent::Outcome::RoutedTo, target.name, now_ms});
    inject_grounding_note(request, note);
    return target;
  }
  std::string note = fmt::format(
      "[ZORVANE VISION NOTE: this request included an image, but the configured model for this alias ({}) doesn't "
      "support vision and no vision-capable model was reachable, so the image was removed from this request for "
      "this turn.]",
      model.name);
  log_vision(
      ctx,
      fmt::format("Image sent to {} (no vision) \u2014 no vision-capable model reachable, image dropped", model.name),
      backend, note);
  events.record(VisionEvent{std::string(name), model.name, VisionEvent::Outcome::Dropped, {}, now_ms});
  inject_grounding_note(request, note);
  strip_images(request);
  return model;
}

void mask_vision_for_separate_process_drafter(gateway::AppCtx& ctx, models::Model& row,
                                              std::optional<bool> running_drafter_less) {
  const auto* spec = models::mlx_catalog::find_spec_by_relative_path(row.name);
  if (!spec) return;
  const settings::GuardSettings settings = ctx.state->get_guard_settings();
  if (!spec->drafter || spec->drafter->kind != models::DrafterKind::dflash2) return;
  if (running_drafter_less == true) return;
  if (!running_drafter_less && !settings.mlx_speculative) return;
  if (row.vision == "no") return;
  log_vision(ctx,
             row.name +
                 "'s currently-resident instance runs via a separate drafter process that can't serve multimodal "
                 "content \u2014 treating this dispatch as vision:\"no\" for rerouting, regardless of its catalog "
                 "capability claim",
             "", std::nullopt);
  row.vision = "no";
}

}  // namespace zv::endpoints
