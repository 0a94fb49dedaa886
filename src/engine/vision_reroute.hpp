#pragma once
// The vision rules every engine dispatch applies before its engine sees a request with images.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "context/engine_id.hpp"
#include "engine/vision_events.hpp"
#include "models/provider_shared.hpp"
#include "protocol/anthropic_request.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine {

// Why a row's vision is "no" for a dispatch, as the Live Log names it: the model has none, or it has vision that
// cannot take this turn's images; `busy_with_separate_drafter`: because another request was running on it while its
// separate drafter process ran (which carries no images), so that it could not be restarted without it for this turn.
enum class VisionLack : std::uint8_t { no_vision, unavailable_this_turn, busy_with_separate_drafter };

// Serves an image request whose model cannot see with a vision-capable running model of the same engine, or
// drops the images; returns the row to serve. `engine` is the calling dispatch's engine.
models::Model apply_vision_reroute(context::AppCtx& ctx, VisionEventTracker& events, models::Model model,
                                   const std::vector<models::Model>& candidates, std::string_view name,
                                   context::EngineId engine, protocol::AnthropicRequest& request,
                                   VisionLack lack = VisionLack::no_vision);

// An MLX model serving with a separate-process drafter cannot take images: for this dispatch its row says
// vision "no". `running_drafter_less`: true without its drafter, false with it, none when not running. True when
// it took the row's vision away.
bool mask_vision_for_separate_process_drafter(context::AppCtx& ctx, models::Model& row,
                                              std::optional<bool> running_drafter_less);

}  // namespace zv::engine
