/*
 * Answers what a model start and the idle unloader ask of the rest of the gateway. A capability
 * question runs through three layers: the override forwards to the shared check, which reads the
 * machine's memory, builds the engine lookup from the manager's options, and hands both to the
 * capability code. The busy and idle answers instead come from services held in the context, some
 * of which may be absent. Apart from the priming callback, nothing is kept between calls.
 */
#include "engine/llama/llama_service_neighbours.hpp"

#include "admission/admission_services.hpp"
#include "admission/residency_rules.hpp"
#include "calibration/calibrator.hpp"
#include "context/app_ctx.hpp"
#include "engine/llama/llama_binary_resolution.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "platform/machine_probe.hpp"

namespace zv::engine::llama {

namespace asio = boost::asio;

capability::LlamaEngineLookup llama_engine_lookup(const std::filesystem::path& data_dir,
                                                  const LlamaServerManager& manager,
                                                  const models::LlamaEngineBuild& build) {
  capability::LlamaEngineLookup lookup;
  lookup.managed_binary = managed_engine_binary_path(data_dir, build);
  // Tags alone are compared, so a build with the default's tag counts as the default whatever its
  // other fields say.
  lookup.is_default_build = build.tag == models::default_llama_engine_build().tag;
  lookup.candidates = llama_server_candidates_in(manager.options().binary_search_dirs);
  return lookup;
}

// Needs `ctx.services.machine`, the manager's binary probe and `spec.engine_build` to be set,
// since all three are dereferenced unchecked. The arguments taken by reference must outlive the
// await.
asio::awaitable<calibration::LlamaSystemCapability> check_llama_load_capability(context::AppCtx& ctx,
                                                                                const LlamaServerManager& manager,
                                                                                const models::LlamaModelSpec& spec,
                                                                                std::uint64_t need,
                                                                                std::uint64_t required) {
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto reading = capability::read_machine_memory(*ctx.services.machine);
  const capability::MachineMemory memory = co_await std::move(reading);
  auto checking = capability::check_llama_capability(*manager.options().binary_probe,
                                                     llama_engine_lookup(ctx.app_data_dir, manager, *spec.engine_build),
                                                     memory, need, required);
  co_return co_await std::move(checking);
}

// `spec` is taken by value so that it lives in this coroutine's frame; the inner check only holds
// a reference to it across its suspensions.
asio::awaitable<std::optional<CapabilityVerdict>> ServiceLlamaNeighbours::capability(context::AppCtx& ctx,
                                                                                     const LlamaServerManager& manager,
                                                                                     models::LlamaModelSpec spec,
                                                                                     std::uint64_t model_bytes,
                                                                                     std::uint64_t with_cache_bytes) {
  auto checking = check_llama_load_capability(ctx, manager, spec, model_bytes, with_cache_bytes);
  const auto verdict = co_await std::move(checking);
  // The optional is always filled here, even when the verdict neither blocks nor warns.
  co_return CapabilityVerdict{verdict.hard_blocked, verdict.warning};
}

void ServiceLlamaNeighbours::prime_after_model_load(const std::string& model_id) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (prime_) prime_(model_id);
}

bool ServiceLlamaNeighbours::busy(context::AppCtx& ctx, const std::string& model_id) {
  // A call in flight settles the answer; the calibrator is asked only otherwise. A service that is
  // null counts as not busy.
  if (ctx.services.admission && ctx.services.admission->admission.model_or_side_call_in_flight(model_id)) return true;
  return ctx.llama_calibrator && ctx.llama_calibrator->is_calibrating(model_id);
}

std::optional<IdleUnload> ServiceLlamaNeighbours::idle_unload_reason(
    context::AppCtx& ctx, std::uint64_t idle_unload_secs, const std::string& claude_alias, bool busy,
    std::optional<std::chrono::steady_clock::time_point> running_since) {
  // Checked before any idle time is measured: without a way to reload the model, no reason to
  // unload is given, however long it has been idle.
  if (!admission::reload_path_exists(ctx, claude_alias)) return std::nullopt;
  const auto idle = admission::idle_unload_reason(ctx, idle_unload_secs, claude_alias, busy, running_since);
  if (!idle) return std::nullopt;
  // The cast drops fractions of a second, so 90.9 s idle is reported as 90.
  return IdleUnload{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle->idle).count()),
                    idle->never_dispatched_since_load};
}

}  // namespace zv::engine::llama
