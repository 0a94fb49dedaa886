/*
 * Starts two independent coroutines on the context's executor, one for the chip and one for the
 * MLX concurrency figure, and drops their results.
 */
#include "composition/machine_startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "context/app_ctx.hpp"
#include "platform/machine_probe.hpp"
#include "platform/system_resources.hpp"

namespace zv::composition {

namespace asio = boost::asio;

namespace {

// Taking the shared_ptr by value keeps the probe alive in the coroutine frame after
// start_machine_probe has returned.
asio::awaitable<void> warm_chip(std::shared_ptr<platform::MachineProbe> machine) {
  (void)co_await machine->detect_chip();
}

asio::awaitable<void> fix_mlx_concurrency(std::shared_ptr<platform::MachineProbe> machine) {
  co_await platform::detect_and_cache_recommended_mlx_concurrency(*machine);
}

}  // namespace

void start_machine_probe(const std::shared_ptr<context::AppCtx>& ctx) {
  asio::co_spawn(ctx->executor, warm_chip(ctx->services.machine), asio::detached);
  asio::co_spawn(ctx->executor, fix_mlx_concurrency(ctx->services.machine), asio::detached);
}

}  // namespace zv::composition
