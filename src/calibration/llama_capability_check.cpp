/*
 * Gives the llama.cpp capability verdict without blocking the awaiting thread: the engine lookup
 * runs on the blocking pool, and its yes or no joins the memory figures in the pure decision.
 */
#include "calibration/llama_capability_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv::calibration {

boost::asio::awaitable<LlamaSystemCapability> check_llama_capability(LlamaBinaryProbe& probe,
                                                                     boost::asio::any_io_executor blocking_pool,
                                                                     LlamaEngineLookup lookup, MachineMemory machine,
                                                                     std::uint64_t need, std::uint64_t required) {
  // The help probe runs a child and waits for it: never on an I/O thread.
  const bool engine_resolvable = co_await boost::asio::co_spawn(
      blocking_pool,
      [&probe, &lookup]() -> boost::asio::awaitable<bool> {
        // The captured lookup lives in the outer coroutine's frame, which stays suspended until
        // this finishes; the caller must keep probe alive just as long.
        co_return probe.resolve(lookup.managed_binary, lookup.is_default_build, lookup.candidates).has_value();
      },
      boost::asio::use_awaitable);
  co_return decide_llama_capability(machine.total_bytes, machine.available_bytes, need, required, engine_resolvable,
                                    machine.gpu_working_set_ceiling);
}

}  // namespace zv::calibration
