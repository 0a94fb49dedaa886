#pragma once
// The speed-floor header of a dispatched reply: the catalog's speed rating of the model that served it.

#include <string_view>

#include "context/engine_id.hpp"
#include "http/http_server.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::finalize {

inline constexpr std::string_view kSpeedFloorHeader = "x-zorvane-speed-floor";

// Puts the catalog entry's speed rating into "x-zorvane-speed-floor" (when it is a valid header value) and
// tells the Live Log once per alias per process run.
http::Response attach_speed_floor(http::Response response, context::AppCtx& ctx, context::EngineId engine,
                                  std::string_view native_name, std::string_view alias);

}  // namespace zv::finalize
