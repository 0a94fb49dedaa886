#pragma once
// What the gateway knows of the machine it runs on: the chip, the memory free right now and the GPU
// working-set ceiling, each unknown when it cannot be read. A `MachineProbe` answers; until the machine
// profile exists it enters as `UnknownMachine`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::platform {

struct MachineFacts {
  struct Chip {
    std::string raw_brand;
    std::uint32_t family = 0;
    bool metal4_nax = false;
  };
  std::optional<Chip> chip;
  std::optional<std::uint64_t> available_memory_bytes;
  std::optional<std::uint64_t> metal_recommended_working_set_bytes;
};

class MachineProbe {
 public:
  virtual ~MachineProbe() = default;
  virtual boost::asio::awaitable<MachineFacts> facts() = 0;
};

// Reads nothing of the machine yet: every fact is unknown.
class UnknownMachine final : public MachineProbe {
 public:
  boost::asio::awaitable<MachineFacts> facts() override { co_return MachineFacts{}; }
};

}  // namespace zv::platform
