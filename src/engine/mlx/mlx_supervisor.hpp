#pragma once
// The background work of the MLX engine: the start-up scan of its port block for engines left behind by an
// earlier run (followed by the owner-only pass over the caches), and the health supervisor that watches every
// instance on a fixed tick.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/mlx/mlx_server_manager.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine::mlx {

boost::asio::awaitable<void> reconcile_orphan_against_mlx_vlm_port(std::shared_ptr<context::AppCtx> ctx,
                                                                   std::uint16_t port);
boost::asio::awaitable<void> reconcile_orphans_at_startup(std::shared_ptr<context::AppCtx> ctx,
                                                          std::shared_ptr<MlxServerManager> manager);

// What the supervisor keeps across ticks.
struct SupervisorMemory {
  std::map<std::string, std::uint32_t> health_failures;
  std::map<std::string, std::uint64_t> stderr_lines_seen;  // by the tail's sequence
  std::optional<std::filesystem::file_time_type> apc_last_seen;
};

// One pass: DFlash2 confirmation, prefix-cache cap, stuck starts, disabled models, dropped prefix-cache snapshots,
// health probes and restarts.
boost::asio::awaitable<void> supervisor_tick(context::AppCtx& ctx, MlxServerManager& manager, SupervisorMemory& memory);
// Runs supervisor_tick every tick of the manager's options, for the life of the process.
boost::asio::awaitable<void> mlx_health_supervisor(std::shared_ptr<context::AppCtx> ctx,
                                                   std::shared_ptr<MlxServerManager> manager);

}  // namespace zv::engine::mlx
