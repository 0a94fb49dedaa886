#include "admission/vadud1_ownership.hpp"

#include <fmt/format.h>

#include "gateway/app_ctx.hpp"
#include "log/log.hpp"
#include "state/state.hpp"

namespace zv::admission {

void vadud1_adopt_ownership_after_client_auto_load(gateway::AppCtx& ctx, std::string_view model_id,
                                                   engine::EngineId engine, bool was_already_resident) {
  if (was_already_resident) return;
  state::Vadud1State vadud1 = ctx.state->get_vadud1_state();
  vadud1.owned_local_model_id = std::string(model_id);
  vadud1.active_engine = engine == engine::EngineId::Mlx ? state::Vadud1Engine::mlx : state::Vadud1Engine::llama_cpp;
  vadud1.auto_pinned = true;
  Status saved = ctx.state->set_vadud1_state(std::move(vadud1));
  if (saved) saved = ctx.state->pin_model(model_id);
  if (!saved) {
    ctx.log->push(log::LogCategory::Vadud1, "warn",
                  fmt::format("Couldn't save Vadud1's ownership of '{}': {}", model_id, saved.error()));
  }
}

}  // namespace zv::admission
