#pragma once
// The guard-settings routes: read, change, reset and the defaults, each answering the whole settings object
// with its keys in byte order and the MLX per-model concurrency always as its effective number.

#include <cstdint>
#include <memory>
#include <optional>

#include "http/router.hpp"
#include "json/json.hpp"
#include "settings/guard_settings.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

// Used while the machine's recommended MLX concurrency is not known.
inline constexpr std::uint32_t kFallbackMlxMaxConcurrent = 4;

// The stored number, else the machine's recommendation, else 4.
std::uint32_t effective_mlx_max_concurrent(std::optional<std::uint32_t> stored,
                                           std::optional<std::uint32_t> machine_recommendation);

// The 26 members in byte order of their names, the MLX concurrency filled in.
json::Value settings_object(const settings::GuardSettings& settings,
                            std::optional<std::uint32_t> machine_recommendation);

void register_settings_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::dashboard
