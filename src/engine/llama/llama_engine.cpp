/*
 * Runs llama-server models for the gateway: it looks catalog entries up by id, answers the
 * dashboard's load, stop, status and model list requests, and hooks the engine into a gateway
 * configuration. A dashboard load is split in two. The route checks the query, key, catalog entry,
 * memory figure and files, and answers 202 at once, while a detached task takes its place among
 * the model's starts, asks for admission and runs the start. Both halves share the manager's start
 * registry, so a load can join a start under way, be called off by a stop, or be refused because
 * of a delete. The wiring function builds the manager first, since the runtime, the facts and the
 * routes hold that same object.
 */
#include "engine/llama/llama_engine.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <limits>

#include "admission/engine_bodies.hpp"
#include "admission/load_admission.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "engine/child_registry.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_engine_facts.hpp"
#include "engine/llama/llama_supervisor.hpp"
#include "engine/local_engine.hpp"
#include "engine/shared_start.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace zv::engine::llama {

namespace asio = boost::asio;
using settings::ServerState;

// ------------------------------------------------------------------------------------------------ runtime

bool LlamaEngineRuntime::is_provisioned(context::AppCtx& ctx, const std::string& model_id) {
  // An id missing from the catalog counts as not provisioned. The step is asked for afresh on each
  // call, so files that have gone since set-up are judged as setup_step sees them now.
  const auto* spec = models::llama_catalog::find_spec(model_id);
  return spec != nullptr && manager_->setup()->setup_step(ctx.app_data_dir, *spec) == "done";
}

// An unknown id returns quietly, without an error, so a caller has to look at the model's status
// to learn whether anything runs. The empty optional means no context override: this start uses
// the global tuning alone.
asio::awaitable<void> LlamaEngineRuntime::start(context::AppCtx& ctx, std::string model_id) {
  const auto* spec = models::llama_catalog::find_spec(model_id);
  if (spec == nullptr) co_return;
  co_await manager_->start(ctx, *spec, ctx.state->get_llama_tuning(), std::nullopt);
}

// Judged for the start above: the global tuning, no context override.
asio::awaitable<std::optional<std::string>> LlamaEngineRuntime::hardware_refusal(context::AppCtx& ctx,
                                                                                 std::string model_id) {
  // No value means no refusal. An unknown id gives that too, which agrees with the start doing
  // nothing for such an id.
  const auto* spec = models::llama_catalog::find_spec(model_id);
  if (spec == nullptr) co_return std::nullopt;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  const auto tuning = ctx.state->get_llama_tuning();
  // The arguments must match those start passes to the manager; otherwise the judgement would be
  // about a different load than the one that follows.
  auto judging = manager_->hardware_refusal(ctx, *spec, tuning, std::nullopt);
  co_return co_await std::move(judging);
}

// The id goes to the manager without a catalog lookup, unlike in start.
asio::awaitable<bool> LlamaEngineRuntime::stop(context::AppCtx& ctx, std::string model_id) {
  co_return co_await manager_->stop(ctx, std::move(model_id));
}

// The arguments are taken by reference and used across suspension points, so the caller has to
// keep them alive until the returned awaitable has finished.
asio::awaitable<PipelineOutcome> LlamaEngineRuntime::dispatch(DispatchArgs& args) {
  co_return co_await dispatch_to_llama_cpp(args, *manager_, *client_);
}

// ------------------------------------------------------------------------------------------------ routes

Result<LlamaModelIdQuery> read_llama_model_id_query(const std::optional<std::string>& query) {
  // No query string is read as an empty one and then fails for the missing model id. Names other
  // than the two known ones are skipped, even when repeated.
  auto pairs = http::parse_query(query.value_or(""));
  if (!pairs) return fail("invalid percent-encoding in the query string");
  LlamaModelIdQuery out;
  // Tracked apart from the value so that an empty id, as in "model_id=", still counts as given: a
  // second one is then a duplicate, and the missing-field error does not appear.
  bool have_id = false;
  for (const auto& [name, value] : *pairs) {
    if (name == "model_id") {
      if (have_id) return fail("duplicate field `model_id`");
      out.model_id = value;
      have_id = true;
    } else if (name == "context_override") {
      if (out.context_override) return fail("duplicate field `context_override`");
      std::uint64_t n = 0;
      // The whole value has to be an unsigned decimal number. "8192" passes, while "8192k" stops
      // before the end, "-1" has no valid digit at its start and a number above 64 bits sets the
      // error code; those three end in the same error text.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
        return fail(fmt::format("context_override: invalid digit found in string"));
      }
      out.context_override = n;
    }
  }
  if (!have_id) return fail("missing field `model_id`");
  return out;
}

// Starts from the catalog's figure, adds the drafter's size, swaps the native context's share for
// the requested one and adds the host cache last. For a base of 10,000,000,000 bytes, 100,000
// bytes per token, a native context of 32,768 and an override of 8,192, that is 10,000,000,000 -
// 3,276,800,000 + 819,200,000 = 7,542,400,000 bytes before the cache.
Result<std::uint64_t> resolve_required_ram_bytes(const models::LlamaModelSpec& spec,
                                                 std::optional<std::uint64_t> context_override,
                                                 std::uint32_t cache_ram_mib) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The cache counts as zero when the mitigation is engaged for this engine build. The setting is
  // widened before the multiplication because 4096 MiB is already 2^32 bytes and would wrap to 0
  // in 32 bits.
  const std::uint64_t host_cache =
      mitigation_engaged_for_tag(kDefect27148, spec.engine_build->tag) ? 0 : std::uint64_t{cache_ram_mib} * 1'048'576;
  std::uint64_t base = spec.required_ram_bytes;
  // Sums stick at the maximum instead of wrapping, because a wrapped total would look like a tiny
  // model and pass admission. The cache is added the same way below.
  if (spec.drafter) base = base > kMax - spec.drafter->size_bytes ? kMax : base + spec.drafter->size_bytes;
  auto add_cache = [&](std::uint64_t bytes) { return bytes > kMax - host_cache ? kMax : bytes + host_cache; };
  if (!context_override) return add_cache(base);
  // Both ends are allowed. An override equal to the catalog length takes the path below and comes
  // out at the same figure as no override.
  if (*context_override < 1 || *context_override > spec.context_length) {
    return fail(fmt::format("context_override must be between 1 and this model's catalog context length ({})",
                            spec.context_length));
  }
  const std::string unknown =
      "This model has no known reduced-context RAM estimate \u2014 its memory scaling with context isn't verified, so "
      "a smaller context can't be safely offered.";
  // Without a per-token figure even an override equal to the native length is refused, as nothing
  // can be computed for it.
  if (!spec.kv_bytes_per_token) return fail(unknown);
  std::uint64_t native = 0;
  std::uint64_t wanted = 0;
  // Guards the unsigned arithmetic of the return below: neither product may overflow, the native
  // share may not exceed the base it is subtracted from, and the final sum has to fit. Catalog
  // figures that break this are treated as an unknown estimate.
  if (__builtin_mul_overflow(*spec.kv_bytes_per_token, spec.context_length, &native) ||
      __builtin_mul_overflow(*spec.kv_bytes_per_token, *context_override, &wanted) || native > base ||
      base - native > kMax - wanted) {
    return fail(unknown);
  }
  return add_cache(base - native + wanted);
}

namespace {

http::Response json_response(unsigned status, const json::Value& value) {
  return http::Response::json(status, json::dump(value));
}

http::Response error_json(unsigned status, std::string text) {
  return json_response(status, json::Value{{"error", std::move(text)}});
}

// Goes through the status's own JSON text, so the fields match those of the single-status route,
// and yields a value that a caller can add fields to.
json::Value status_value(const ServerStatus& status) { return json::parse(json::to_string(status)).value(); }

// The query, the key and the catalog entry, in that order; the finished refusal otherwise.
std::variant<const models::LlamaModelSpec*, http::Response> authed_spec(context::AppCtx& ctx, const http::Request& r,
                                                                        LlamaModelIdQuery& query) {
  // The query is judged before the key, so a malformed one gets its 400 whatever the key is. Past
  // this point the caller's query is filled in, also when a later check refuses.
  auto read = read_llama_model_id_query(r.query);
  if (!read) return http::rejection(400, fmt::format("Failed to deserialize query string: {}", read.error()));
  query = std::move(read).value();
  if (!context::check_gateway_auth(ctx, r.headers)) return context::auth_refusal();
  auto spec = admission::resolve_llama_spec(query.model_id);
  // The catalog lookup brings its own status and text for an id it cannot serve; they are passed
  // on as they are.
  if (auto* refusal = std::get_if<admission::ErrorAnswer>(&spec)) return error_json(refusal->status, refusal->error);
  return std::get<const models::LlamaModelSpec*>(spec);
}

void llama_server_line(context::AppCtx& ctx, const models::LlamaModelSpec& spec, std::string_view status,
                       std::string summary) {
  ctx.log->append({.category = log::LogCategory::LlamaServer,
                   .status = status,
                   .summary = std::move(summary),
                   .backend = "llama_cpp",
                   .real_model = spec.id});
}

bool set_up_done(context::AppCtx& ctx, LlamaServerManager& manager, const models::LlamaModelSpec& spec) {
  return manager.setup()->setup_step(ctx.app_data_dir, spec) == "done";
}

// `set_up_when_clicked`: the model's set-up was done when Load was clicked (otherwise the start's own checks say
// what is missing).
asio::awaitable<void> dashboard_start_task(std::shared_ptr<context::AppCtx> ctx,
                                           std::shared_ptr<LlamaServerManager> manager,
                                           const models::LlamaModelSpec* spec, std::uint64_t required,
                                           std::optional<std::uint64_t> context_override, bool set_up_when_clicked,
                                           LoadArrival arrival) {
  // A Load of a model that is starting joins that start: nothing is reserved or evicted for it a second time. A stop
  // of the model that the Load came after, and another caller's claim on it, are waited for within a bound of their
  // own; the start then ends by its own time-outs.
  const auto limit =
      std::chrono::seconds(std::max<std::uint64_t>(ctx->state->get_guard_settings().autoload_wait_secs, 1));
  // A configured wait of 0 seconds was raised to 1 above, so the bound is never derived from a
  // zero limit.
  const auto wait_bound = stop_wait_bound(limit);
  auto entering = enter_for_load(manager->starts(), spec->id, std::move(arrival), ctx->clock, wait_bound);
  LoadPlace loading = co_await std::move(entering);
  // Stopped on purpose since this Load was sent, before a start of it began (also while it decided): nothing is
  // started, and the Live Log says so.
  const auto called_off = [&] {
    // Asked twice: once after the wait for a place, and again after the start has run, since a
    // stop can arrive during either.
    if (!loading.called_off()) return false;
    llama_server_line(*ctx, *spec, "warn", load_called_off_text(spec->id));
    return true;
  };
  if (called_off()) co_return;
  // Has to be settled before entry() is used below, because a load that gave up waiting holds no
  // place.
  if (!loading.entered()) {
    llama_server_line(*ctx, *spec, "warn", load_gave_up_waiting_text(spec->id, wait_bound));
    co_return;
  }
  auto& place = loading.entry();
  // A joined load only waits for the other start to end and then returns. It skips admission and
  // priming, which belong to the task that owns the start, and its override has no effect, hence
  // the warning.
  if (place.joined()) {
    if (context_override) {
      ctx->log->append({.category = log::LogCategory::LlamaServer,
                        .status = "warn",
                        .summary = fmt::format("Start requested for '{}' with context_override={} while it is "
                                               "already starting \u2014 the override is ignored: the start under way "
                                               "goes on as it began. Stop the model and load it again to use it.",
                                               spec->id, *context_override),
                        .backend = "llama_cpp",
                        .real_model = spec->id});
    }
    (void)co_await place.wait_within(ctx->clock, std::nullopt);
    co_return;
  }
  // Checked again because the wait for a place may have been long and the files may have gone
  // since the click. A model that was not set up at the click skips this and is left to the
  // start's own checks.
  if (set_up_when_clicked && !set_up_done(*ctx, *manager, *spec)) {
    llama_server_line(*ctx, *spec, "error", not_downloaded_text(spec->id, spec->display_name));
    co_return;
  }
  auto admitted = co_await ctx->services.load_admission->admit(*ctx, spec->id, spec->display_name, required,
                                                               context::EngineId::LlamaCpp);
  StartHolds holds;
  // A refusal does not end a load that the user asked for: it is logged as a warning and the start
  // goes ahead with no reservation in its holds.
  if (auto* refusal = std::get_if<admission::AdmissionRefusal>(&admitted)) {
    ctx->log->append(
        {.category = log::LogCategory::State,
         .status = "warn",
         .summary = fmt::format("Loading '{}' anyway \u2014 {}. You clicked Load, so Zorvane is proceeding "
                                "rather than refusing; watch for memory pressure.",
                                spec->display_name, refusal->reason),
         .backend = "llama_cpp",
         .real_model = spec->id});
  } else {
    // Moved out of the admission result into the holds, which then go with the start, so the
    // reserved memory stays tied to the start and not to this local result.
    holds.reservation = std::move(std::get<admission::AdmissionReservation>(admitted).hold);
  }
  // Sampled before the start so that the priming below can tell a fresh load from a model that was
  // running all along.
  const bool was_running = (co_await manager->status(spec->id)).state == ServerState::running;
  auto executor = co_await asio::this_coro::executor;
  // Builds the awaitable without running it; the start proceeds when run_within awaits it. It gets
  // no time limit here, as the start has time-outs of its own.
  auto starting =
      start_keeping(manager->start(*ctx, *spec, ctx->state->get_llama_tuning(), context_override), std::move(holds));
  (void)co_await place.run_within(executor, std::move(starting), ctx->clock, std::nullopt);
  // A stop that came during the start ends the task here, before the model could be primed.
  if (called_off()) co_return;
  const bool running = (co_await manager->status(spec->id)).state == ServerState::running;
  // Primes only on the change from not running to running. A start that failed, or one of a model
  // that was already up, primes nothing.
  if (running && !was_running) manager->options().neighbours->prime_after_model_load(spec->id);
}

}  // namespace

void register_llama_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                           const std::shared_ptr<LlamaServerManager>& manager) {
  router.post("/api/llama/server/start", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    LlamaModelIdQuery query;
    auto authed = authed_spec(*ctx, r, query);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::LlamaModelSpec*>(authed);
    // Worked out before anything is spawned, so an override that cannot be honoured is answered
    // with 400 in this reply and not just in the log.
    auto required =
        resolve_required_ram_bytes(*spec, query.context_override, ctx->state->get_llama_tuning().llama_cache_ram_mib);
    if (!required) co_return error_json(400, required.error());
    if (being_deleted(manager->starts(), spec->id)) co_return error_json(409, being_deleted_load_text());
    const auto step = manager->setup()->setup_step(ctx->app_data_dir, *spec);
    // Only these three steps count as set-up in progress. Other steps pass on to the file check,
    // and a model that has its files but is not "done" is left to the start's own checks.
    if (step == "checking_llama_server_binary" || step == "downloading_model" || step == "verifying") {
      co_return error_json(
          409, "Setup is still in progress \u2014 wait for it to finish (or fail) before loading the model.");
    }
    // A model whose files are gone (deleted, or never set up) starts nothing and leaves no failed row.
    if (!model_files_present(ctx->app_data_dir, *spec)) co_return error_json(412, not_set_up_load_text());
    // A Load of a model that is loading joins its start here, so that the reply can say so. One that a Delete of the
    // model's files came before is refused; a Delete that comes after it is.
    auto arrival = manager->starts().arrive(spec->id);
    if (arrival.holder == kDeleteHolder) co_return error_json(409, being_deleted_load_text());
    // Read now because the arrival is moved into the task below and says nothing reliable
    // afterwards.
    const bool joining = arrival.joined.has_value();
    // Detached, so the reply does not wait for the load: 202 means accepted, and the outcome shows
    // in the status routes and the log. The task owns shared pointers to the context and the
    // manager, but the spec is a raw pointer, so catalog entries have to outlive it.
    asio::co_spawn(
        ctx->executor,
        dashboard_start_task(ctx, manager, spec, *required, query.context_override, step == "done", std::move(arrival)),
        asio::detached);
    if (joining) {
      const auto note = joined_start_note(spec->display_name, query.context_override);
      co_return json_response(202, json::Value{{"joined", true}, {"note", note}, {"started", true}});
    }
    co_return json_response(202, json::Value{{"started", true}});
  });
  router.post("/api/llama/server/stop", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    LlamaModelIdQuery query;
    auto authed = authed_spec(*ctx, r, query);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::LlamaModelSpec*>(authed);
    // Unlike the start route, this one awaits the work and answers with its result.
    co_return json_response(200, co_await admission::engine_server_stop_body(*ctx, context::EngineId::LlamaCpp,
                                                                             spec->id, spec->display_name));
  });
  router.get("/api/llama/server/status", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    // Stays at its default when no instance is starting or running, so the reply is then a default
    // status and not an error. With several live instances the first in the manager's order is
    // shown.
    ServerStatus chosen;
    for (auto& status : co_await manager->status_all_with_rss()) {
      if (status.state == ServerState::starting || status.state == ServerState::running) {
        chosen = std::move(status);
        break;
      }
    }
    co_return http::Response::json(200, json::to_string(chosen));
  });
  router.get("/api/llama/server/status/all", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    json::Value list = json::Value::array();
    for (const auto& status : co_await manager->status_all_with_rss()) {
      auto value = status_value(status);
      // Rows without a model id, or with one the catalog does not know, are reported as unpinned.
      // Pins are looked up by the spec's alias, not by its id.
      bool pinned = false;
      if (status.model_id) {
        if (const auto* spec = models::llama_catalog::find_spec(*status.model_id)) {
          pinned = ctx->state->is_pinned(spec->claude_alias);
        }
      }
      value["pinned"] = pinned;
      list.push_back(std::move(value));
    }
    co_return json_response(200, list);
  });
  router.get("/api/llama/models", [ctx](http::Request& r) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    co_return json_response(200, co_await admission::engine_models_body(*ctx, context::EngineId::LlamaCpp));
  });
}

std::shared_ptr<LlamaServerManager> wire_llama_engine(context::GatewayConfig& config, LlamaEngineOptions options) {
  // A clock given in the options wins, then the configuration's, then the system clock. This has
  // to come before the options are moved into the manager.
  if (!options.clock) options.clock = config.clock ? config.clock : system_clock();
  auto manager = std::make_shared<LlamaServerManager>(std::move(options));
  // An engine set that is already there is kept and only its llama runtime is replaced, so other
  // engines wired into it stay as they are.
  if (!config.services.engines) config.services.engines = make_idle_engine_set();
  config.services.engines->llama.runtime = std::make_shared<LlamaEngineRuntime>(manager);
  // Facts that are already configured are left alone. New ones start without state, since the
  // application context does not exist yet; the start-up task attaches it later, and until then
  // calibration lookups give nothing.
  if (!config.services.engine_facts) {
    auto facts = std::make_shared<LlamaEngineFacts>(manager);
    config.services.engine_facts = facts;
    config.startup_tasks.push_back(
        {"llama.cpp calibration facts",
         [facts](const std::shared_ptr<context::AppCtx>& ctx) { facts->attach(ctx->state, ctx->services.machine); }});
  }
  // Hands over the routes, the orphan scan and the health supervisor as plain functions, each
  // working on the manager built above.
  wire_managed_engine<LlamaServerManager>(config, manager,
                                          {.register_routes = register_llama_routes,
                                           .orphan_scan_name = "llama.cpp orphan scan",
                                           .orphan_scan = reconcile_orphans_at_startup,
                                           .supervisor_name = "llama.cpp health supervisor",
                                           .supervisor = llama_health_supervisor});
  return manager;
}

}  // namespace zv::engine::llama
