#pragma once
// Each engine's block of 32 loopback ports and the search for a free one. The block's first port is a
// construction parameter (8714 for llama.cpp and 8746 for MLX in the shipped program), so parallel tests never
// share ports.

#include <cstdint>
#include <optional>
#include <set>

namespace zv::engine {

inline constexpr std::uint16_t kPortBlockSize = 32;
inline constexpr std::uint16_t kLlamaPortBlockStart = 8714;
inline constexpr std::uint16_t kMlxPortBlockStart = 8746;

// True when binding 127.0.0.1:port fails, or when a connection to it succeeds within 25 ms.
bool port_already_in_use(std::uint16_t port);

// The lowest port of the block starting at `first` that is neither taken nor in use; none when all are.
std::optional<std::uint16_t> allocate_port(std::uint16_t first, const std::set<std::uint16_t>& taken);

}  // namespace zv::engine
