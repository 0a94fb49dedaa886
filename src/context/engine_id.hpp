#pragma once
// The two local engines.

#include <cstdint>
#include <string_view>

namespace zv::context {

enum class EngineId : std::uint8_t { LlamaCpp = 0, Mlx = 1 };

// The engine's name as the user sees it: "RIZE Viraro" or "MLX".
constexpr std::string_view engine_label(EngineId engine) { return engine == EngineId::Mlx ? "MLX" : "RIZE Viraro"; }
// The engine's name in Live Log entries and status bodies: "llama_cpp" or "mlx".
constexpr std::string_view engine_log_name(EngineId engine) { return engine == EngineId::Mlx ? "mlx" : "llama_cpp"; }

}  // namespace zv::context
