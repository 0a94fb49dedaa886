#include "routing/vadud1_routes.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "admission/admission_services.hpp"
#include "admission/load_admission.hpp"
#include "async/async_mutex.hpp"
#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"
#include "async/shielded.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "endpoints/dispatch_preparation.hpp"
#include "engine/local_engine.hpp"
#include "engine/shared_start.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "residency/vadud1_ownership.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"
#include "util/text.hpp"

namespace zv::routing {

namespace asio = boost::asio;

namespace {

struct Vadud1SwitchRequest {
  std::string target_claude_alias;
  bool force = false;

  static constexpr std::string_view json_name = "Vadud1SwitchRequest";
  static Vadud1SwitchRequest from_json(const json::Object& o) {
    Vadud1SwitchRequest r;
    r.target_claude_alias = o.required<std::string>("target_claude_alias");
    r.force = o.optional<bool>("force").value_or(false);
    return r;
  }
};

// The catalog entry a pick names, on the engine whose catalog knows it (GGUF first).
struct PickTarget {
  context::EngineId engine = context::EngineId::LlamaCpp;
  engine::CatalogEntry entry;
  std::string admission_key;  // the GGUF id, or "models/" + the MLX weights directory
};

std::optional<PickTarget> find_pick(std::string_view claude_alias) {
  if (const auto* gguf = models::llama_catalog::find_spec_by_claude_alias(claude_alias)) {
    auto entry = engine::catalog_entry_for_native_name(context::EngineId::LlamaCpp, gguf->id);
    if (entry) return PickTarget{context::EngineId::LlamaCpp, *entry, gguf->id};
  }
  if (const auto* mlx = models::mlx_catalog::find_spec_by_claude_alias(claude_alias)) {
    auto entry = engine::resolve_catalog_entry(context::EngineId::Mlx, engine::NameScheme::ClaudeAlias, claude_alias);
    if (entry) return PickTarget{context::EngineId::Mlx, *entry, "models/" + mlx->dir_name};
  }
  return std::nullopt;
}

// A model's requests in flight, a GGUF model's side-call slot included.
bool admission_key_busy(context::AppCtx& ctx, context::EngineId engine, const std::string& key) {
  const admission::PerModelAdmission& admission = ctx.services.admission->admission;
  return engine == context::EngineId::LlamaCpp ? admission.model_or_side_call_in_flight(key)
                                               : admission.in_flight_count(key) > 0;
}

// A model's display label on its engine's catalog; its id when the catalog no longer knows it.
std::string display_label_of(context::EngineId engine, const std::string& model_id) {
  if (engine == context::EngineId::Mlx) {
    if (const auto* spec = models::mlx_catalog::find_spec(model_id)) return spec->display_name;
  } else if (const auto* spec = models::llama_catalog::find_spec(model_id)) {
    return spec->display_name;
  }
  return model_id;
}

engine::EngineRuntime& runtime_of(context::AppCtx& ctx, context::EngineId engine) {
  return *ctx.services.engines->of(engine).runtime;
}

http::Response json_response(unsigned status, const json::Value& body) {
  return http::Response::json(status, json::dump(body));
}

http::Response confirmation_required(const state::Vadud1State& previous) {
  const std::string alias = previous.active_claude_alias.value_or("");
  const json::Value busy_model = {{"claude_alias", alias},
                                  {"engine", state::vadud1_engine_name(*previous.active_engine)}};
  const std::string message = fmt::format(
      "'{}' is still generating a response right now. Switching claude-vadud1 to a different model may cut that off.",
      alias);
  return json_response(409,
                       {{"error",
                         {{"busy_model", busy_model},
                          {"message", message},
                          {"type", protocol::api_error_kind_name(protocol::ApiErrorKind::Vadud1ConfirmationRequired)}}},
                        {"type", "error"}});
}

// A refusal the page shows as it is: the message carries no product prefix.
http::Response switch_refused(protocol::ApiErrorKind kind, const std::string& message) {
  return json_response(
      409, {{"error", {{"message", message}, {"type", protocol::api_error_kind_name(kind)}}}, {"type", "error"}});
}

// The Live Log keeps why a switch was refused once the page's toast of it has gone.
void log_switch_refused(context::AppCtx& ctx, const std::string& claude_alias, const std::string& reason) {
  ctx.log->append({.category = log::LogCategory::Vadud1,
                   .status = "error",
                   .summary = fmt::format("Vadud1 switch to '{}' refused: {}", claude_alias, reason),
                   .real_model = claude_alias});
}

// Refused as a Load of the model is while a Delete removes its files.
http::Response pick_being_deleted(context::AppCtx& ctx, const std::string& claude_alias) {
  const std::string reason = engine::being_deleted_load_text();
  log_switch_refused(ctx, claude_alias, reason);
  return switch_refused(protocol::ApiErrorKind::InvalidRequestError, reason);
}

http::Response foreign_model_resident(std::string_view display_name) {
  return switch_refused(
      protocol::ApiErrorKind::Vadud1ForeignModelResident,
      fmt::format("'{}' is already loaded and this engine can only run one model at a time. Stop it from the Local "
                  "Models panel first.",
                  display_name));
}

// The admission key of the model the previous pick loaded itself, none when an MLX id is no longer in its catalog.
std::optional<std::string> owned_admission_key(const state::Vadud1State& previous) {
  if (*previous.active_engine == state::Vadud1Engine::llama_cpp) return *previous.owned_local_model_id;
  if (const auto* spec = models::mlx_catalog::find_spec(*previous.owned_local_model_id)) {
    return "models/" + spec->dir_name;
  }
  return std::nullopt;
}

// Loads the new pick and records the outcome; the switch lock is released when this ends.
asio::awaitable<void> vadud1_switch_task(std::shared_ptr<context::AppCtx> ctx, PickTarget target, std::string alias,
                                         state::Vadud1State previous, engine::LoadArrival arrival,
                                         async::AsyncMutex::Guard lock) {
  context::AppCtx& c = *ctx;
  const auto unpin_old = [&](state::AppState& s) { residency::vadud1_unpin_old_pick_if_owned(s, previous); };
  co_await state::change_on_blocking_pool(*c.state, c.blocking_executor, unpin_old);

  const std::string& id = target.entry.id;
  const bool was_running =
      (co_await runtime_of(c, target.engine).status(c, id)).state == settings::ServerState::running;

  // A switch to a model that is starting joins that start: nothing is reserved or evicted for it a second time. The
  // MLX start is bounded as a client's auto-load is, from the moment the switch runs or joins it (none for a GGUF
  // start, which ends by its own time-outs).
  engine::EngineRuntime& runtime = runtime_of(c, target.engine);
  const auto limit = std::chrono::seconds(std::max<std::uint64_t>(c.state->get_guard_settings().autoload_wait_secs, 1));
  std::optional<std::chrono::nanoseconds> bound;
  if (target.engine == context::EngineId::Mlx) bound = limit;
  const auto record_failure = [&](std::string error) -> asio::awaitable<void> {
    const auto failed = [&](state::AppState&) { residency::vadud1_persist_failure(c, error, alias); };
    co_await state::change_on_blocking_pool(*c.state, c.blocking_executor, failed);
  };
  // A stop of the pick's model on purpose (a Stop, a Disable) ended the switch: a warning that names it.
  const auto record_ended_on_purpose = [&](std::string why) -> asio::awaitable<void> {
    const auto ended = [&](state::AppState&) { residency::vadud1_persist_ended_on_purpose(c, why, alias); };
    co_await state::change_on_blocking_pool(*c.state, c.blocking_executor, ended);
  };
  const auto record_called_off = [&]() -> asio::awaitable<void> {
    co_await record_ended_on_purpose(engine::switch_called_off_text(target.entry.display_label));
  };
  // Another caller's claim on the model, and a stop of it that the switch came after, are waited for within a bound
  // of their own, which is not charged to the start.
  const auto wait_bound = engine::stop_wait_bound(limit);
  auto entering = engine::enter_for_load(runtime.starts(), id, std::move(arrival), c.clock, wait_bound);
  engine::LoadPlace loading = co_await std::move(entering);
  if (loading.called_off()) {
    co_await record_called_off();
    co_return;
  }
  if (!loading.entered()) {
    co_await record_failure(engine::switch_gave_up_waiting_text(target.entry.display_label, wait_bound));
    co_return;
  }
  auto& place = loading.entry();
  engine::StartWait waited = engine::StartWait::finished;
  if (place.joined()) {
    auto waiting = place.wait_within(c.clock, bound);
    waited = co_await std::move(waiting);
  } else {
    auto admitted = co_await c.services.load_admission->admit(c, id, target.entry.display_label,
                                                              target.entry.memory_bytes, target.engine);
    engine::StartHolds holds;
    if (auto* refusal = std::get_if<admission::AdmissionRefusal>(&admitted)) {
      c.log->append({.category = log::LogCategory::State,
                     .status = "warn",
                     .summary = fmt::format("Switching to '{}' anyway \u2014 {}. Vadud1 switching is a deliberate "
                                            "action, so Zorvane is proceeding rather than refusing; watch for memory "
                                            "pressure.",
                                            target.entry.display_label, refusal->reason),
                     .backend = context::engine_log_name(target.engine),
                     .real_model = id});
    } else {
      holds.reservation = std::move(std::get<admission::AdmissionReservation>(admitted).hold);
    }
    auto executor = co_await asio::this_coro::executor;
    auto starting = engine::start_keeping(runtime.start(c, id), std::move(holds));
    auto running = place.run_within(executor, std::move(starting), c.clock, bound);
    waited = co_await std::move(running);
  }
  if (waited == engine::StartWait::dropped) {
    const auto ran = engine::start_ran_secs(*c.clock, place, static_cast<std::uint64_t>(limit.count()));
    c.log->append({.category = log::LogCategory::Inference,
                   .status = "warn",
                   .summary = engine::half_started_stop_line(target.entry.display_label, ran),
                   .backend = context::engine_log_name(target.engine),
                   .real_model = id});
    co_await runtime.end_dropped_start(c, id);
  }

  const engine::InstanceStatus after = co_await runtime_of(c, target.engine).status(c, id);
  if (loading.called_off()) {
    co_await record_called_off();
  } else if (waited != engine::StartWait::finished) {
    // Its bound ran out: the start goes on for the others that wait for it, or was stopped (the Live Log says which).
    co_await record_failure(
        engine::switch_not_loaded_within_text(target.entry.display_label, static_cast<std::uint64_t>(limit.count())));
  } else if (const auto tag = place.note_tag()) {
    co_await record_ended_on_purpose(engine::switch_cut_off_text(target.entry.display_label, *tag));
  } else if (after.state == settings::ServerState::running) {
    const auto succeed = [&](state::AppState& s) {
      residency::vadud1_persist_success(s, was_running ? std::nullopt : std::optional<std::string>(id), alias,
                                        residency::vadud1_engine_of(target.engine));
    };
    co_await state::change_on_blocking_pool(*c.state, c.blocking_executor, succeed);
  } else {
    co_await record_failure(after.error.value_or("the model failed to start"));
  }
  lock.unlock();
}

// Stops the model the previous pick loaded itself (`owned_to_stop`), clears the last switch error and hands the new
// pick's load to its task, which lets the switch lock go when it ends.
asio::awaitable<http::Response> switch_pick(std::shared_ptr<context::AppCtx> ctx, PickTarget target, std::string alias,
                                            state::Vadud1State previous, std::optional<std::string> owned_to_stop,
                                            engine::LoadArrival arrival, async::AsyncMutex::Guard lock) {
  context::AppCtx& c = *ctx;
  if (owned_to_stop) {
    const auto prev_engine =
        *previous.active_engine == state::Vadud1Engine::mlx ? context::EngineId::Mlx : context::EngineId::LlamaCpp;
    // Whoever waits for the previous pick's model, or asks for it until it is stopped, is told that Vadud1 switched
    // away from it.
    auto stopping = engine::stop_on_purpose(
        c, runtime_of(c, prev_engine), *owned_to_stop,
        engine::switched_away_note(display_label_of(prev_engine, *owned_to_stop), target.entry.display_label));
    (void)co_await std::move(stopping);
  }

  const auto accept = [](state::AppState& s) {
    (void)s.update_vadud1_state([](state::Vadud1State& v) {
      v.last_switch_error.reset();
      return true;
    });
  };
  co_await state::change_on_blocking_pool(*c.state, c.blocking_executor, accept);

  asio::co_spawn(
      c.executor,
      vadud1_switch_task(ctx, std::move(target), std::move(alias), previous, std::move(arrival), std::move(lock)),
      asio::detached);
  co_return json_response(202, {{"status", "switching"}});
}

// The switch's checks, then the switch itself when none refuses it.
asio::awaitable<http::Response> checked_switch(std::shared_ptr<context::AppCtx> ctx,
                                               std::shared_ptr<async::AsyncMutex> switch_lock,
                                               Vadud1SwitchRequest asked) {
  context::AppCtx& c = *ctx;
  const std::string& alias = asked.target_claude_alias;

  auto lock = switch_lock->try_lock();
  if (!lock) {
    co_return context::error_response(context::ErrorForm::anthropic, 409,
                                      protocol::ApiErrorKind::Vadud1SwitchInProgress,
                                      "Another Vadud1 switch is already in progress \u2014 try again in a moment.");
  }

  if (auto disabled = c.state->disabled_entry(alias)) {
    co_return context::error_response(context::ErrorForm::anthropic, 404, protocol::ApiErrorKind::NotFoundError,
                                      endpoints::disabled_model_message(disabled->reason, alias));
  }
  auto target = find_pick(alias);
  if (!target) {
    co_return context::error_response(
        context::ErrorForm::anthropic, 404, protocol::ApiErrorKind::NotFoundError,
        fmt::format("{} isn't a known onboarded model.", util::quoted_excerpt(alias, '\'')));
  }

  const state::Vadud1State previous = c.state->get_vadud1_state();
  if (previous.active_claude_alias == alias && (co_await vadud1_live_status_fields(c, alias)).running) {
    co_return json_response(200, {{"status", "already_active"}});
  }

  // Every refusal comes before the previous pick's model is stopped: a refused switch leaves it serving.
  // A pick this machine can never run, or whose files are being deleted, is refused first: its start would refuse it
  // whatever was stopped, and no one should be asked to cut off a reply for it.
  if (engine::being_deleted(runtime_of(c, target->engine).starts(), target->entry.id)) {
    co_return pick_being_deleted(c, alias);
  }
  auto judging = runtime_of(c, target->engine).hardware_refusal(c, target->entry.id);
  if (auto refusal = co_await std::move(judging)) {
    log_switch_refused(c, alias, *refusal);
    co_return switch_refused(protocol::ApiErrorKind::Vadud1HardwareBlocked, *refusal);
  }
  // The new pick's own model is never stopped for it: a switch to a pick that is starting joins that start.
  std::optional<std::string> owned_to_stop;
  if (previous.owned_local_model_id && previous.active_engine && previous.owned_local_model_id != target->entry.id) {
    const auto prev_engine =
        *previous.active_engine == state::Vadud1Engine::mlx ? context::EngineId::Mlx : context::EngineId::LlamaCpp;
    const auto key = owned_admission_key(previous);
    if (key && admission_key_busy(c, prev_engine, *key) && !asked.force) co_return confirmation_required(previous);
    owned_to_stop = previous.owned_local_model_id;
  }
  if (target->engine == context::EngineId::Mlx) {
    // The model Vadud1 itself is about to stop does not block the new pick.
    const auto rows = co_await runtime_of(c, context::EngineId::Mlx).resident_models(c);
    for (const auto& row : rows) {
      if (row.model_id == target->entry.id) continue;
      if (owned_to_stop && *previous.active_engine == state::Vadud1Engine::mlx && row.model_id == owned_to_stop) {
        continue;
      }
      const auto* spec = row.model_id ? models::mlx_catalog::find_spec(*row.model_id) : nullptr;
      co_return foreign_model_resident(spec != nullptr ? spec->display_name : std::string("another model"));
    }
  }

  // The switch meets its pick's model here, as a dashboard Load does: a stop of it that comes after calls it off, one
  // under way is waited for, and a Delete of its files that came before refuses it (one that comes after is refused
  // while the switch is pending).
  auto arrival = runtime_of(c, target->engine).starts().arrive(target->entry.id);
  if (arrival.holder == engine::kDeleteHolder) co_return pick_being_deleted(c, alias);
  auto switching = switch_pick(ctx, std::move(*target), alias, previous, std::move(owned_to_stop), std::move(arrival),
                               std::move(*lock));
  co_return co_await std::move(switching);
}

asio::awaitable<http::Response> vadud1_switch(std::shared_ptr<context::AppCtx> ctx,
                                              std::shared_ptr<async::AsyncMutex> switch_lock, http::Request& request) {
  auto body = co_await context::AuthedJson<Vadud1SwitchRequest>::read(*ctx, request);
  if (!body) co_return body.take_refusal();
  // The switch runs to its end once its body has been read, its checks included, also when its client hangs up
  // meanwhile (the checks ask the engines, and the stop of the previous pick may wait for its start).
  auto switching = checked_switch(ctx, std::move(switch_lock), std::move(*body));
  co_return co_await async::shielded(ctx->executor, std::move(switching));
}

asio::awaitable<http::Response> vadud1_status(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  context::AppCtx& c = *ctx;
  if (!context::check_gateway_auth(c, request.headers)) co_return context::auth_refusal();
  const state::Vadud1State vadud1 = c.state->get_vadud1_state();
  const json::Value last_error =
      vadud1.last_switch_error ? json::Value(*vadud1.last_switch_error) : json::Value(nullptr);
  if (!vadud1.active_claude_alias) {
    co_return json_response(200, {{"active_claude_alias", nullptr},
                                  {"busy", false},
                                  {"disabled", false},
                                  {"display_name", nullptr},
                                  {"engine", nullptr},
                                  {"last_switch_error", last_error},
                                  {"owned_by_vadud1", false},
                                  {"running", false},
                                  {"stale", false}});
  }
  const std::string& alias = *vadud1.active_claude_alias;
  const bool disabled = c.state->is_disabled(alias);
  const Vadud1LiveStatus live = co_await vadud1_live_status_fields(c, alias);
  const auto or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  co_return json_response(200, {{"active_claude_alias", alias},
                                {"busy", live.busy},
                                {"disabled", disabled},
                                {"display_name", or_null(live.display_name)},
                                {"engine", or_null(live.engine)},
                                {"last_switch_error", last_error},
                                {"owned_by_vadud1", vadud1.owned_local_model_id.has_value()},
                                {"running", live.running},
                                {"stale", live.stale}});
}

}  // namespace

asio::awaitable<Vadud1LiveStatus> vadud1_live_status_fields(context::AppCtx& ctx, std::string claude_alias) {
  Vadud1LiveStatus out;
  const auto pick = find_pick(claude_alias);
  if (!pick) {
    out.stale = true;
    co_return out;
  }
  const auto status = co_await runtime_of(ctx, pick->engine).status(ctx, pick->entry.id);
  out.running = status.state == settings::ServerState::running;
  out.busy = admission_key_busy(ctx, pick->engine, pick->admission_key);
  out.display_name = pick->entry.display_label;
  out.engine = std::string(context::engine_log_name(pick->engine));
  co_return out;
}

void register_vadud1_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  auto switch_lock = std::make_shared<async::AsyncMutex>();
  router.post("/api/vadud1/switch",
              [ctx, switch_lock](http::Request& r) { return vadud1_switch(ctx, switch_lock, r); });
  router.get("/api/vadud1/status", [ctx](http::Request& r) { return vadud1_status(ctx, r); });
}

}  // namespace zv::routing
