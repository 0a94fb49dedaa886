/*
 * Gathers the machine's memory figures and finds out whether an engine executable can be resolved,
 * then leaves the verdict to the calibration code. The two steps are separate coroutines: the
 * caller reads the memory first and passes the result in, so the check itself never touches the
 * machine probe.
 */
#include "capability/llama_capability_check.hpp"

#include "platform/machine_probe.hpp"

namespace zv::capability {

boost::asio::awaitable<MachineMemory> read_machine_memory(platform::MachineProbe& machine) {
  MachineMemory memory;
  memory.total_bytes = co_await machine.total_memory_bytes();
  memory.available_bytes = co_await machine.available_memory_bytes();
  // Without Metal device information the ceiling stays none, which keeps "unknown" apart from a
  // ceiling of zero.
  if (auto metal = co_await machine.metal_device_info())
    memory.gpu_working_set_ceiling = metal->max_recommended_working_set_size;
  co_return memory;
}

boost::asio::awaitable<calibration::LlamaSystemCapability> check_llama_capability(LlamaBinaryProbe& probe,
                                                                                  LlamaEngineLookup lookup,
                                                                                  MachineMemory machine,
                                                                                  std::uint64_t need,
                                                                                  std::uint64_t required) {
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto resolving =
      probe.resolve(std::move(lookup.managed_binary), lookup.is_default_build, std::move(lookup.candidates));
  // Only the existence of a path matters to the verdict; the path itself is dropped.
  const bool engine_resolvable = (co_await std::move(resolving)).has_value();
  co_return calibration::decide_llama_capability(machine.total_bytes, machine.available_bytes, need, required,
                                                 engine_resolvable, machine.gpu_working_set_ceiling);
}

}  // namespace zv::capability
