#include "admission/vadud1_ownership.hpp"

#include <fmt/format.h>

#include "gateway/app_ctx.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"

namespace zv::admission {

boost::asio::awaitable<void> vadud1_adopt_ownership_after_client_auto_load(gateway::AppCtx& ctx,
                                                                           const std::string& model_id,
                                                                           engine::EngineId engine,
                                                                           bool was_already_resident) {
  if (was_already_resident) co_return;
  const auto adopt = [&](state::AppState& store) {
    state::Vadud1State vadud1 = store.get_vadud1_state();
    vadud1.owned_local_model_id = model_id;
    vadud1.active_engine = engine == engine::EngineId::Mlx ? state::Vadud1Engine::mlx : state::Vadud1Engine::llama_cpp;
    vadud1.auto_pinned = true;
    Status saved = store.set_vadud1_state(std::move(vadud1));
    if (saved) saved = store.pin_model(model_id);
    return saved;
  };
  const Status saved = co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, adopt);
  if (!saved) {
    ctx.log->push(log::LogCategory::Vadud1, "warn",
                  fmt::format("Couldn't save Vadud1's ownership of '{}': {}", model_id, saved.error()));
  }
}

}  // namespace zv::admission
