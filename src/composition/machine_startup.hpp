#pragma once
// The start-up machine probe: detects the chip and takes one machine snapshot, which fills the machine's
// set-once facts and fixes the recommended MLX concurrency. Neither is awaited by the gateway start.

#include <memory>

namespace zv::context {
struct AppCtx;
}

namespace zv::composition {

void start_machine_probe(const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::composition
