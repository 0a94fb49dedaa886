#pragma once
// Vadud1's ownership of the models it loads: what a client request that auto-loaded Vadud1's pick records.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "engine/engine_id.hpp"

namespace zv::gateway {
struct AppCtx;
}

namespace zv::admission {

// When a client request auto-loaded Vadud1's pick that was not resident before, records it as owned and pinned by
// Vadud1; a model someone else loaded is never taken over.
// The state file is written on the blocking pool.
boost::asio::awaitable<void> vadud1_adopt_ownership_after_client_auto_load(gateway::AppCtx& ctx,
                                                                           const std::string& model_id,
                                                                           engine::EngineId engine,
                                                                           bool was_already_resident);

}  // namespace zv::admission
