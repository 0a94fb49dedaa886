#pragma once
// The llama.cpp capability check: the machine's memory facts (read from the machine probe, unknown ones as none),
// whether an engine executable can be found, then the verdict. No time limit of its own.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "calibration/capability.hpp"
#include "capability/llama_binary_probe.hpp"

namespace zv::platform {
class MachineProbe;
}

namespace zv::capability {

struct MachineMemory {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> gpu_working_set_ceiling;
};

// The machine's memory facts the capability checks read; unknown ones as none.
boost::asio::awaitable<MachineMemory> read_machine_memory(platform::MachineProbe& machine);

// Where the model's engine build would be found.
struct LlamaEngineLookup {
  std::filesystem::path managed_binary;  // the managed build's executable in the application-data directory
  bool is_default_build = false;         // only the default build may use the machine's own executable
  std::vector<std::filesystem::path> candidates;
};

boost::asio::awaitable<calibration::LlamaSystemCapability> check_llama_capability(LlamaBinaryProbe& probe,
                                                                                  LlamaEngineLookup lookup,
                                                                                  MachineMemory machine,
                                                                                  std::uint64_t need,
                                                                                  std::uint64_t required);

}  // namespace zv::capability
