#pragma once
// The warning of a request whose estimated memory use comes close to what the machine lets the model have: the
// model's fixed need plus its per-token need for the prompt, against the smaller of the model's memory limit and
// the GPU working-set ceiling. It only warns, naming the biggest other memory user; it never refuses.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "models/mlx_catalog.hpp"
#include "road/dispatch_log.hpp"

namespace zv::platform {
class MachineProbe;
}

namespace zv::engine::mlx {

// The bytes the model needs for a prompt of `prompt_tokens`, none when its catalog entry gives no estimate.
std::optional<std::uint64_t> memory_need_bytes(const models::MlxModelSpec& spec, std::uint64_t prompt_tokens);

// The smaller of the model's limit and the working set when both are known, whichever is known otherwise.
std::optional<std::uint64_t> memory_budget_bytes(const models::MlxModelSpec& spec,
                                                 std::optional<std::uint64_t> working_set);

// True from 85 % of the budget on.
bool memory_at_risk(std::uint64_t need, std::uint64_t budget);

// Writes the warning when the request is at risk.
boost::asio::awaitable<void> warn_on_memory_risk(platform::MachineProbe& machine, const models::MlxModelSpec& spec,
                                                 std::uint64_t prompt_tokens, const road::DispatchLog& log);

}  // namespace zv::engine::mlx
