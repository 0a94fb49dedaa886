#pragma once
// The background work of the llama.cpp engine: the start-up scan of its port block for servers left behind by an
// earlier run, and the health supervisor that watches every instance on a fixed tick.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/llama/llama_server_manager.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine::llama {

boost::asio::awaitable<void> reconcile_orphan_against_port(std::shared_ptr<context::AppCtx> ctx,
                                                           std::shared_ptr<LlamaServerManager> manager,
                                                           std::uint16_t port);
boost::asio::awaitable<void> reconcile_orphans_at_startup(std::shared_ptr<context::AppCtx> ctx,
                                                          std::shared_ptr<LlamaServerManager> manager);

// Consecutive failed health probes per model id, kept across ticks.
using HealthFailures = std::map<std::string, std::uint32_t>;

// One pass over every instance: stuck starts, disabled models, health probes and restarts.
boost::asio::awaitable<void> supervisor_tick(context::AppCtx& ctx, LlamaServerManager& manager,
                                             HealthFailures& failures);
// Runs supervisor_tick every tick of the manager's options, for the life of the process.
boost::asio::awaitable<void> llama_health_supervisor(std::shared_ptr<context::AppCtx> ctx,
                                                     std::shared_ptr<LlamaServerManager> manager);

}  // namespace zv::engine::llama
