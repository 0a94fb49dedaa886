#pragma once
// The speed figures an engine reports in a chunk's "timings" object, as the stream's log line shows them.

#include <cstdint>
#include <optional>

namespace zv::stream {

struct EngineTimings {
  std::optional<double> prompt_ms;
  std::optional<double> predicted_ms;
  std::optional<std::uint64_t> prompt_n;
  std::optional<std::uint64_t> predicted_n;
  std::optional<std::uint64_t> draft_n;
  std::optional<std::uint64_t> draft_n_accepted;

  bool operator==(const EngineTimings&) const = default;
};

}  // namespace zv::stream
