#pragma once
// Whether this machine can hold a model, for both engines: the llama.cpp verdict, the MLX verdict and the MLX
// memory-risk message. The decisions are pure; the machine facts they read are given as plain values, unknown
// ones as none.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "json/json.hpp"

namespace zv::calibration {

// Decimal gigabytes (bytes / 1e9) with no or one decimal, ties to even: the form of every memory size in texts.
std::string gigabytes_0(std::uint64_t bytes);
std::string gigabytes_1(std::uint64_t bytes);

struct LlamaSystemCapability {
  std::uint64_t total_ram_bytes = 0;      // 0 when unknown
  std::uint64_t available_ram_bytes = 0;  // 0 when unknown
  std::uint64_t required_ram_bytes = 0;
  bool meets_requirements = false;
  bool hard_blocked = false;
  std::optional<std::string> warning;
  bool engine_resolvable = false;
  std::optional<std::uint64_t> metal_recommended_max_working_set_size;
  friend bool operator==(const LlamaSystemCapability&, const LlamaSystemCapability&) = default;
};
void write_json(json::Writer& w, const LlamaSystemCapability& c);  // declared order, every member

// `need` is the model's own RAM estimate; `required` adds the full cache-RAM reservation. The first rule that
// applies gives the one warning; only a known total below `need` hard-blocks; the ceiling is compared with
// `need`.
LlamaSystemCapability decide_llama_capability(std::optional<std::uint64_t> total,
                                              std::optional<std::uint64_t> available, std::uint64_t need,
                                              std::uint64_t required, bool engine_resolvable,
                                              std::optional<std::uint64_t> ceiling);

struct SystemCapability {
  bool apple_silicon = false;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::uint64_t required_ram_bytes = 0;
  bool meets_requirements = false;
  bool hard_blocked = false;
  std::optional<std::string> warning;
  std::optional<std::uint64_t> metal_recommended_max_working_set_size;
  friend bool operator==(const SystemCapability&, const SystemCapability&) = default;
};
void write_json(json::Writer& w, const SystemCapability& c);  // declared order, every member

// MLX: a machine that is not Apple silicon, or whose known total is below `required`, is hard-blocked; every
// comparison uses `required`.
SystemCapability decide_mlx_capability(bool apple_silicon, std::optional<std::uint64_t> total,
                                       std::optional<std::uint64_t> available, std::uint64_t required,
                                       std::optional<std::uint64_t> ceiling);

struct MemoryConsumer {
  std::string name;
  std::uint64_t bytes = 0;
};

struct MemoryRiskMessage {
  std::string message;
  std::optional<std::string> hint;  // only with a consumer
};

// The warning of a request whose estimated memory use comes close to the GPU working-set ceiling.
MemoryRiskMessage build_mlx_memory_risk_message(std::string_view display_name, std::uint64_t estimated_tokens,
                                                std::uint64_t estimated_bytes, std::uint64_t ceiling_bytes,
                                                const std::optional<MemoryConsumer>& top_consumer);

}  // namespace zv::calibration
