/*
 * Clears the port block of leftover engines at start-up, then looks after the manager's instances
 * on a repeating tick. The scan asks whatever holds a port what it serves, reads the process's
 * identity, and then kills it or leaves it with an alert. A tick first takes a snapshot of the
 * statuses and works through it: stuck start, missing catalog entry, disabled alias, idle unload,
 * health probe, restart. A step that acts ends that instance's turn. Failure counts belong to the
 * loop that calls the tick, so they outlast a single pass.
 */
#include "engine/llama/llama_supervisor.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"
#include "context/app_ctx.hpp"
#include "engine/child_registry.hpp"
#include "engine/engine_ownership.hpp"
#include "engine/loopback_http.hpp"
#include "engine/orphan_sweep.hpp"
#include "engine/ports.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "platform/process_table.hpp"
#include "residency/vadud1_ownership.hpp"
#include "state/app_state.hpp"
#include "util/utf8.hpp"

namespace zv::engine::llama {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using settings::ServerState;

// ------------------------------------------------------------------------------------------------ orphans

// The catalog model whose file the engine on `port` serves, from its "/props"; an engine of an earlier run is
// asked with the key it still answers to.
asio::awaitable<std::optional<std::string>> served_catalog_id(const fs::path& data_dir, std::uint16_t port,
                                                              const std::optional<std::string>& key) {
  // Without a key the request is made with an empty one. Any failure on the way gives no id, which
  // costs little: the caller uses the id in its messages, not to decide on a kill.
  auto asking = loopback_get(port, "/props", std::chrono::seconds(10), key.value_or(""));
  auto reply = co_await std::move(asking);
  if (!reply || reply->status / 100 != 2) co_return std::nullopt;
  auto props = json::parse(reply->body);
  if (!props || !props->is_object()) co_return std::nullopt;
  auto path = props->find("model_path");
  if (path == props->end() || !path->is_string()) co_return std::nullopt;
  co_return models::llama_catalog::find_catalog_id_for_model_path(data_dir, path->get<std::string>());
}

// Ends in one of four ways: the port is free and nothing happens; the listener has no known PID
// and is reported; it is judged our own engine and killed; or it is someone else's, or its
// identity can't be read, and it is reported and left running.
asio::awaitable<void> reconcile_orphan_against_port(std::shared_ptr<context::AppCtx> ctx,
                                                    std::shared_ptr<LlamaServerManager> manager, std::uint16_t port) {
  (void)manager;
  if (!port_already_in_use(port)) co_return;
  const auto pid = platform::find_pid_listening_on(port);
  // Read before the identity: the kill reaches the process that was judged, not one that took its PID since.
  const auto started = pid ? platform::process_start_ticks(*pid) : std::nullopt;
  const auto identity = pid ? read_process_identity(*pid) : std::nullopt;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  const std::optional<std::string> key = identity ? identity->engine_key : std::nullopt;
  // Asked before the kill below, since a dead engine can no longer say which model it served.
  auto asking = served_catalog_id(ctx->app_data_dir, port, key);
  const auto catalog_id = co_await std::move(asking);
  // The two cases that leave a process in place raise an alert besides their log line; a killed
  // orphan is only logged.
  auto alert = [&](std::string message) {
    ctx->orphan_alerts->push({std::string(log::kOrphanEngineLlama), port, message, ctx->clock->now_unix_ms()});
  };
  if (!pid) {
    auto text = fmt::format(
        "Port {} is in Zorvane's RIZE Viraro port range{} and something is listening on it, but its OS process id "
        "could not be determined, so Zorvane could not identify it or act on it. It may be an orphaned Zorvane engine "
        "still holding memory, or unrelated software \u2014 Zorvane cannot tell, and has left it alone. Zorvane will "
        "use "
        "a different port. Check `sudo ss -ltnp` if you want to know what it is.",
        port, catalog_id ? fmt::format(" (appears to be '{}')", *catalog_id) : std::string());
    ctx->log->push(log::LogCategory::LlamaServer, "error", text);
    alert(text);
    co_return;
  }
  // The judgement takes this data directory and the current user id, and an unreadable identity
  // counts as foreign, so doubt leads to leaving the process alone.
  if (identity && is_own_engine_process(*identity, ctx->app_data_dir, ::getuid())) {
    kill_judged_orphan(fmt::format("llama_server_orphan:{}", port), *pid, started);
    ctx->log->push(log::LogCategory::LlamaServer, "warn",
                   fmt::format("Found and terminated an orphaned RIZE Viraro{} on port {} left running from a previous "
                               "gateway restart or crash \u2014 starting clean, as if it were never there.",
                               catalog_id ? fmt::format(" (was serving '{}')", *catalog_id) : std::string(), port));
    co_return;
  }
  // Stays empty when the identity is unreadable, so the sentence still reads well; a long command
  // line is cut to 120 characters.
  std::string running;
  if (identity) running = fmt::format(" (running `{}`)", util::first_chars(identity->command_line, 120));
  auto text = fmt::format(
      "Port {} is in Zorvane's RIZE Viraro range but is held by a process Zorvane did not start{} \u2014 it was left "
      "untouched. Zorvane will use a different port. If this is a leftover Zorvane process, quit it manually.",
      port, running);
  ctx->log->push(log::LogCategory::LlamaServer, "warn", text);
  alert(text);
}

asio::awaitable<void> reconcile_orphans_at_startup(std::shared_ptr<context::AppCtx> ctx,
                                                   std::shared_ptr<LlamaServerManager> manager) {
  // Held until the whole block is checked, so a start that needs this lock can't launch an engine
  // between the listing of our own children's ports and the checks that rely on that list.
  auto guard = co_await manager->start_lock().lock();
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto collecting = ports_of_running_children(manager->all_instances());
  const auto own = co_await std::move(collecting);
  // Captures both pointers by value, so a port's check keeps the context and the manager alive
  // while it is suspended.
  PortCheck check = [ctx, manager](std::uint16_t port) { return reconcile_orphan_against_port(ctx, manager, port); };
  auto checking = check_block_ports_at_once(ctx->executor, manager->options().port_block_start, own, std::move(check));
  co_await std::move(checking);
}

// ------------------------------------------------------------------------------------------------ supervisor

namespace {

constexpr std::uint32_t kRestartAfterFailures = 3;
// The log text for a stuck start spells out 600 itself, so the two must change together.
constexpr auto kStuckStartLimit = std::chrono::seconds(600);

void supervisor_log(context::AppCtx& ctx, std::string_view status, std::string text, std::string_view model = {}) {
  ctx.log->append({.category = log::LogCategory::LlamaHealthSupervisor,
                   .status = status,
                   .summary = std::move(text),
                   .backend = "llama_cpp",
                   .real_model = model});
}

}  // namespace

asio::awaitable<void> supervisor_tick(context::AppCtx& ctx, LlamaServerManager& manager, HealthFailures& failures) {
  const auto now = manager.options().clock->now_monotonic();
  // The shared pointers keep the instances alive across the awaits below. The statuses are a
  // snapshot and may be out of date by the time they are used, which is why the steps that stop
  // something check again.
  std::vector<std::pair<std::shared_ptr<LlamaInstance>, ServerStatus>> seen;
  for (auto& instance : manager.all_instances())
    seen.emplace_back(instance, co_await manager.status_for_instance(instance));
  // Drops the counts of models that are no longer running, so that a model loaded again later
  // starts from zero instead of inheriting old failures.
  for (auto it = failures.begin(); it != failures.end();) {
    bool running = false;
    for (const auto& [instance, status] : seen)
      running = running || (status.state == ServerState::running && status.model_id == it->first);
    it = running ? std::next(it) : failures.erase(it);
  }
  for (const auto& [instance, status] : seen) {
    if (!status.model_id) continue;
    const auto& model_id = *status.model_id;
    if (status.state == ServerState::starting && status.starting_since &&
        now - *status.starting_since > kStuckStartLimit) {
      // Never wait on a start in progress: its child is killed, which ends its readiness wait, and the start
      // records its own failure. A start that finished meanwhile (another generation) is left alone.
      supervisor_log(ctx, "error",
                     fmt::format("RIZE Viraro server for '{}' has been stuck in Starting for over {}s with no progress "
                                 "\u2014 force-stopping the wedged attempt",
                                 model_id, 600));
      // A free lock means that nobody is working on the instance, so a normal stop can be used;
      // the lock is released first, as stop runs without it. A taken lock may belong to the wedged
      // start itself, and waiting for it would block the whole tick, so the recorded child is
      // killed directly. Both ways first compare the generation: if the snapshot saw attempt 7 and
      // attempt 8 is now starting, nothing is touched.
      if (auto held = instance->process_lock().try_lock()) {
        if (instance->is_still_starting_attempt(status.load_generation)) {
          held->unlock();
          (void)co_await manager.stop(ctx, model_id);
        }
      } else if (instance->is_still_starting_attempt(status.load_generation)) {
        instance->child_slot()->kill_recorded();
      }
      continue;
    }
    if (status.state != ServerState::running) continue;
    const auto* spec = models::llama_catalog::find_spec(model_id);
    // The alias, the memory need and the slot count used below come from the spec, so without one
    // the server is reported and left running.
    if (spec == nullptr) {
      supervisor_log(ctx, "error",
                     fmt::format("llama.cpp server is Running for '{}', but it's no longer a real catalog entry \u2014 "
                                 "skipping all health/idle-unload/disabled checks for it this tick",
                                 model_id));
      continue;
    }
    // Unlike the idle unload, this doesn't ask whether the model is busy: a disabled alias is
    // stopped at the first tick that finds it running.
    if (ctx.state->is_disabled(spec->claude_alias)) {
      supervisor_log(
          ctx, "warn",
          fmt::format("Freeing the {} server process for '{}' ({}) \u2014 its alias is disabled, so the underlying "
                      "process is freed within a bounded time rather than left resident, holding memory with "
                      "nothing routing to it",
                      "RIZE Viraro", model_id, spec->claude_alias),
          spec->claude_alias);
      (void)co_await manager.stop(ctx, model_id);
      failures.erase(model_id);
      continue;
    }
    auto& neighbours = *manager.options().neighbours;
    const auto idle_unload_secs = ctx.state->get_guard_settings().idle_unload_secs;
    if (auto idle = neighbours.idle_unload_reason(ctx, idle_unload_secs, spec->claude_alias,
                                                  neighbours.busy(ctx, model_id), status.running_since)) {
      // Being idle isn't enough by itself at first: up to four times the limit, the model stays
      // while the available memory could hold its weights and drafter once more. With a limit of
      // 900s the grace is 3600s: at 1000s idle it stays if memory is ample, at 3600s it goes
      // regardless. Unknown memory counts as too little, and a product that overflows becomes the
      // largest value.
      bool unload = true;
      std::uint64_t grace = 0;
      if (__builtin_mul_overflow(idle_unload_secs, std::uint64_t{4}, &grace)) grace = ~std::uint64_t{0};
      if (idle->idle_secs < grace) {
        const auto available = co_await ctx.services.machine->available_memory_bytes();
        std::uint64_t need = spec->required_ram_bytes + (spec->drafter ? spec->drafter->size_bytes : 0);
        if (available && *available >= need) unload = false;
      }
      // The memory query above may suspend, and a request can arrive in that time, so the earlier
      // busy answer is asked for again right before the stop. An aborted unload goes on to the
      // health probe.
      if (unload && neighbours.busy(ctx, model_id)) {
        supervisor_log(ctx, "info",
                       fmt::format("Idle-unload for '{}' aborted at the last moment \u2014 a real request started "
                                   "dispatching to it between the idle check and the stop",
                                   spec->claude_alias),
                       spec->claude_alias);
        unload = false;
      }
      if (unload) {
        supervisor_log(
            ctx, "warn",
            fmt::format("Freeing the {} server process for '{}' ({}) \u2014 genuinely idle for {}s{} (past the "
                        "configured {}s idle_unload_secs), so a loaded-but-idle model doesn't stay resident, "
                        "holding memory with nothing routing to it",
                        "RIZE Viraro", model_id, spec->claude_alias, idle->idle_secs,
                        idle->never_dispatched ? ", never dispatched to since it loaded" : "", idle_unload_secs),
            spec->claude_alias);
        (void)co_await manager.stop(ctx, model_id);
        // Done here and not for a disabled alias or a restart, which leave the pin as it is.
        residency::release_vadud1_auto_pin(ctx, spec->claude_alias);
        failures.erase(model_id);
        continue;
      }
    }
    if (!status.port) continue;
    // One good answer within five seconds clears the count, which is what makes the failures
    // consecutive.
    if (co_await probe_health(*status.port, std::chrono::seconds(5))) {
      failures.erase(model_id);
      continue;
    }
    // A model without an entry starts at zero, so its first failure counts as 1. Failures 1 and 2
    // only warn; the third goes on to the restart.
    const auto count = ++failures[model_id];
    supervisor_log(
        ctx, "warn",
        fmt::format("RIZE Viraro server for '{}' /health check failed ({}/{} consecutive) \u2014 {}", model_id, count,
                    kRestartAfterFailures, fmt::format("http://127.0.0.1:{}/health", *status.port)));
    if (count < kRestartAfterFailures) continue;
    supervisor_log(ctx, "error",
                   fmt::format("RIZE Viraro server for '{}' failed {} consecutive /health checks (~{}s unresponsive) "
                               "\u2014 auto-restarting",
                               spec->display_name, count, count * 15));
    std::optional<std::uint64_t> context_override;
    // Keeps a server that runs with less context than its catalog entry at that smaller size. With
    // 4 slots of 32768 tokens and a catalog length of 262144, the total of 131072 is passed on; 4
    // slots of 65536 reach the full length and need no override. An overflowing product gives none
    // either.
    if (status.real_n_ctx_per_slot) {
      std::uint64_t total = 0;
      if (!__builtin_mul_overflow(std::uint64_t{spec->n_slots}, *status.real_n_ctx_per_slot, &total) &&
          total < spec->context_length) {
        context_override = total;
      }
    }
    // The restart is the model's start for a request that asks for it meanwhile, and joins one under way.
    auto entering = manager.starts().enter(model_id);
    auto place = co_await std::move(entering);
    // Someone else is already starting this model, so the tick waits for that attempt; stopping
    // the model here would cut it off.
    if (place.joined()) {
      (void)co_await place.wait_within(ctx.clock, std::nullopt);
    } else {
      (void)co_await manager.stop(ctx, model_id);
      auto executor = co_await asio::this_coro::executor;
      auto starting = manager.start(ctx, *spec, ctx.state->get_llama_tuning(), context_override);
      (void)co_await place.run_within(executor, std::move(starting), ctx.clock, std::nullopt);
    }
    // Cleared whatever the outcome, so a restarted server gets three fresh probes before it is
    // restarted again.
    failures.erase(model_id);
  }
}

asio::awaitable<void> llama_health_supervisor(std::shared_ptr<context::AppCtx> ctx,
                                              std::shared_ptr<LlamaServerManager> manager) {
  // Lives in this coroutine's frame, which outlasts the loop awaited below; that is why the lambda
  // may capture it by reference.
  HealthFailures failures;
  auto ticking = run_every_tick(manager->options().clock, manager->options().supervisor_tick,
                                [&] { return supervisor_tick(*ctx, *manager, failures); });
  co_await std::move(ticking);
}

}  // namespace zv::engine::llama
