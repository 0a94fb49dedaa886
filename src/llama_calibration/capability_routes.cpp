// The capability routes of both engines: whether this machine can hold one catalog model, answered without the
// gateway key and without a time limit. An MLX model gets the MLX verdict, which on a machine that is not Apple
// silicon (every Linux machine) is hard-blocked with that reason.
#include <fmt/format.h>

#include "admission/engine_bodies.hpp"
#include "calibration/capability.hpp"
#include "capability/llama_binary_probe.hpp"
#include "capability/llama_capability_check.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "engine/llama/llama_service_neighbours.hpp"
#include "http/router.hpp"
#include "llama_calibration/calibration_routes.hpp"
#include "llama_calibration/route_replies.hpp"
#include "models/mlx_catalog.hpp"
#include "platform/machine_probe.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace zv::llama_calibration {

namespace asio = boost::asio;
using engine::llama::LlamaModelIdQuery;

namespace {

asio::awaitable<http::Response> llama_capability(std::shared_ptr<context::AppCtx> ctx,
                                                 std::shared_ptr<engine::llama::LlamaServerManager> manager,
                                                 http::Request& request) {
  auto query = read_query(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  const LlamaModelIdQuery& q = std::get<LlamaModelIdQuery>(query);
  auto spec = resolve_llama_spec(q.model_id);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::LlamaModelSpec& model = *std::get<const models::LlamaModelSpec*>(spec);
  const std::uint32_t cache_ram_mib = ctx->state->get_llama_tuning().llama_cache_ram_mib;
  auto need = engine::llama::resolve_required_ram_bytes(model, q.context_override, 0);
  if (!need) co_return error_reply(400, need.error());
  auto required = engine::llama::resolve_required_ram_bytes(model, q.context_override, cache_ram_mib);
  if (!required) co_return error_reply(400, required.error());
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto checking = engine::llama::check_llama_load_capability(*ctx, *manager, model, *need, *required);
  const auto verdict = co_await std::move(checking);
  co_return http::Response::json(200, json::to_string(verdict));
}

asio::awaitable<http::Response> mlx_capability(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto model_id = read_mlx_model_id(request);
  if (auto* refusal = std::get_if<http::Response>(&model_id)) co_return std::move(*refusal);
  const std::string& id = std::get<std::string>(model_id);
  auto resolved = admission::resolve_mlx_spec(id);
  if (auto* refusal = std::get_if<admission::ErrorAnswer>(&resolved)) {
    co_return error_reply(refusal->status, refusal->error);
  }
  const models::MlxModelSpec* spec = std::get<const models::MlxModelSpec*>(resolved);
  std::uint64_t required = spec->required_ram_bytes;
  if (spec->drafter) required += spec->drafter->size_bytes;
  platform::MachineProbe& machine = *ctx->services.machine;
  // Every probe runs, also on a machine that is not Apple silicon.
  const bool apple_silicon = co_await machine.is_apple_silicon();
  const capability::MachineMemory memory = co_await capability::read_machine_memory(machine);
  const auto verdict = calibration::decide_mlx_capability(apple_silicon, memory.total_bytes, memory.available_bytes,
                                                          required, memory.gpu_working_set_ceiling);
  co_return http::Response::json(200, json::to_string(verdict));
}

}  // namespace

void register_capability_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                const std::shared_ptr<engine::llama::LlamaServerManager>& manager) {
  router.get("/api/llama/capability", [ctx, manager](http::Request& r) { return llama_capability(ctx, manager, r); });
  router.get("/api/mlx/capability", [ctx](http::Request& r) { return mlx_capability(ctx, r); });
}

}  // namespace zv::llama_calibration
