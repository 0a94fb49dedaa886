#pragma once
// The patch and orphan alert lists and their dismiss routes. Reading the orphan list probes every listed port
// again first and clears the alerts whose port has come free.

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/router.hpp"

namespace zv::gateway {
struct AppCtx;
}

namespace zv::dashboard {

// How long a probe waits for a connection to the port.
inline constexpr std::chrono::milliseconds kPortProbeConnectLimit{25};

// True when 127.0.0.1:port cannot be bound, or can be and then accepts a connection within the limit.
bool port_still_held(std::uint16_t port, std::chrono::milliseconds connect_limit = kPortProbeConnectLimit);

void register_alert_routes(http::Router& router, const std::shared_ptr<gateway::AppCtx>& ctx);

}  // namespace zv::dashboard
