#pragma once
// The dashboard's live panels (vision events, context usage, throughput, per-model status dots) and the
// stream-abort route. None of the panels changes state; each copies what it needs and shapes one reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

// An instance that has handled fewer requests than this since its load is still cold.
inline constexpr std::uint64_t kColdStartDispatches = 3;

// "stream_id" of the abort route's query: none when absent; an error text when it is not an unsigned
// integer or is given twice. Other keys are ignored.
struct StreamIdQuery {
  std::optional<std::uint64_t> stream_id;
  std::optional<std::string> error;
};
StreamIdQuery parse_stream_id_query(const std::optional<std::string>& query);

void register_status_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::dashboard
