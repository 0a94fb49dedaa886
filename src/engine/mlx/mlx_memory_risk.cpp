/*
 * Works out how much memory a prompt will need, sets that against a budget, and logs one warning
 * when the two come close. The coroutine at the end calls the plain functions in order: need,
 * budget, comparison. The need comes first because without an estimate there is no reason to query
 * the machine. The arithmetic saturates, so an overflowing need counts as a risk instead of
 * wrapping to a small number.
 */
#include "engine/mlx/mlx_memory_risk.hpp"

#include <algorithm>
#include <limits>

#include "calibration/capability.hpp"
#include "platform/machine_probe.hpp"
#include "util/saturating.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Overflow replaces the wrapped product with the maximum: 2^63 times 3 yields kMax, not the
// wrapped 2^63.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

std::optional<std::uint64_t> memory_need_bytes(const models::MlxModelSpec& spec, std::uint64_t prompt_tokens) {
  if (!spec.memory_estimate_base_bytes || !spec.memory_estimate_bytes_per_token) return std::nullopt;
  return util::saturating_add(*spec.memory_estimate_base_bytes,
                              saturating_mul(*spec.memory_estimate_bytes_per_token, prompt_tokens));
}

std::optional<std::uint64_t> memory_budget_bytes(const models::MlxModelSpec& spec,
                                                 std::optional<std::uint64_t> working_set) {
  if (spec.memory_limit_bytes && working_set) return std::min(*spec.memory_limit_bytes, *working_set);
  // With neither figure known this returns the empty `working_set`, and the caller then stays
  // silent.
  return spec.memory_limit_bytes ? spec.memory_limit_bytes : working_set;
}

// Multiplies before dividing, to keep precision: a budget of 1,000 gives a threshold of 850. The
// division rounds down, so a budget of 10 warns from 8 on. A zero budget puts any need at risk.
bool memory_at_risk(std::uint64_t need, std::uint64_t budget) { return need >= saturating_mul(budget, 85) / 100; }

asio::awaitable<void> warn_on_memory_risk(platform::MachineProbe& machine, const models::MlxModelSpec& spec,
                                          std::uint64_t prompt_tokens, const road::DispatchLog& log) {
  const auto need = memory_need_bytes(spec, prompt_tokens);
  if (!need) co_return;
  const auto device = co_await machine.metal_device_info();
  std::optional<std::uint64_t> working_set;
  // A reported ceiling of zero counts as unknown; taken as a budget it would flag every request.
  if (device && device->max_recommended_working_set_size > 0) working_set = device->max_recommended_working_set_size;
  const auto budget = memory_budget_bytes(spec, working_set);
  if (!budget || !memory_at_risk(*need, *budget)) co_return;
  std::optional<calibration::MemoryConsumer> top;
  if (auto found = co_await machine.top_external_memory_consumer()) top = {found->name, found->bytes};
  // The ceiling named is the one the need came close to, also where the GPU working set is unknown.
  auto risk = calibration::build_mlx_memory_risk_message(spec.display_name, prompt_tokens, *need, *budget, top);
  log.line(log::LogCategory::Inference, "warn", std::move(risk.message), std::nullopt, std::move(risk.hint));
}

}  // namespace zv::engine::mlx
