#pragma once
// The entry points of per-model admission for engine calls: run a call under a permit of its model, or wait for
// a permit that a streamed reply then keeps until its stream ends. Included by the engine dispatches only (it
// brings in Asio's coroutine machinery).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "admission/admission_services.hpp"
#include "context/app_ctx.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"

namespace zv::admission {

// Waits for the permit, then runs `call` under it; the permit is released as soon as the call completes. On a
// time-out the call is never started.
template <class T>
boost::asio::awaitable<std::variant<T, QueueWaitTimedOut>> run_admitted(boost::asio::awaitable<AdmissionResult> waiting,
                                                                        boost::asio::awaitable<T> call) {
  auto admitted = co_await std::move(waiting);
  if (auto* timed_out = std::get_if<QueueWaitTimedOut>(&admitted)) co_return std::move(*timed_out);
  async::AdmissionPermit permit = std::move(std::get<async::AdmissionPermit>(admitted));
  T result = co_await std::move(call);
  permit.release();
  co_return result;
}

// Runs `call` under a GGUF model permit (main or side-call key by `side_call`), with the queue limits of the
// current guard settings.
template <class T>
boost::asio::awaitable<std::variant<T, QueueWaitTimedOut>> admit_llama_call(context::AppCtx& ctx,
                                                                            std::string model_name, std::uint32_t slots,
                                                                            bool side_call,
                                                                            boost::asio::awaitable<T> call) {
  AdmissionServices& guards = *ctx.services.admission;
  const AdmissionKey key = llama_admission_key(model_name, slots, side_call);
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto waiting = guards.admission.acquire_with_witness(
      *ctx.log, key.key, key.permits, queue_wait_limits(ctx.state->get_guard_settings()),
      guards.witnesses->witness_for(context::EngineId::LlamaCpp, model_name),
      llama_call_queue_line(model_name, key, side_call));
  auto run = run_admitted(std::move(waiting), std::move(call));
  co_return co_await std::move(run);
}

// The permit count of an MLX model's calls under `settings`, with this machine's recommended concurrency where
// the setting leaves it open. Every MLX call sizes its admission with it: a key whose count changes gets a fresh
// semaphore, so two counts for one model would let more calls run on it than either allows.
std::uint64_t mlx_call_permits(context::AppCtx& ctx, const models::MlxModelSpec* spec,
                               const settings::GuardSettings& settings);

// The same for an MLX model, with the settings the caller gives.
template <class T>
boost::asio::awaitable<std::variant<T, QueueWaitTimedOut>> admit_mlx_call(context::AppCtx& ctx, std::string model_name,
                                                                          const settings::GuardSettings& settings,
                                                                          boost::asio::awaitable<T> call) {
  AdmissionServices& guards = *ctx.services.admission;
  const models::MlxModelSpec* spec = models::mlx_catalog::find_spec_by_relative_path(model_name);
  const std::uint64_t permits = mlx_call_permits(ctx, spec, settings);
  auto witness = spec != nullptr ? guards.witnesses->witness_for(context::EngineId::Mlx, spec->id) : nullptr;
  auto waiting = guards.admission.acquire_with_witness(*ctx.log, model_name, permits, queue_wait_limits(settings),
                                                       std::move(witness), mlx_queue_line(model_name, permits));
  auto run = run_admitted(std::move(waiting), std::move(call));
  co_return co_await std::move(run);
}

// A permit for a streamed client request: the caller gives key, count, witness, queue line and cap; the slice is
// the current `admission_queue_wait_secs`.
inline boost::asio::awaitable<AdmissionResult> acquire_streaming_admission_permit(
    context::AppCtx& ctx, std::string key, std::uint64_t permits, QueueLine line, std::chrono::nanoseconds cap,
    std::shared_ptr<const stream::PrefillWitness> witness) {
  const auto slice = std::chrono::seconds(ctx.state->get_guard_settings().admission_queue_wait_secs);
  return ctx.services.admission->admission.acquire_with_witness(*ctx.log, std::move(key), permits, {slice, cap},
                                                                std::move(witness), std::move(line));
}

// The dispatch's answer to a queue-wait time-out: the sustained charge of `alias` is given back, the display
// text is logged ("inference", "error") and the reply is 503 "model_busy_error" with a retry-after of the queue
// wait, at least 1 second.
engine::RateLimited queue_wait_refusal(context::AppCtx& ctx, const QueueWaitTimedOut& timed_out,
                                       context::EngineId engine, const std::string& alias,
                                       const std::string& model_name, const settings::GuardSettings& settings);

}  // namespace zv::admission
