#pragma once
// An MLX catalog model's sampling defaults (the least the engine body needs; the catalog owns the record).

#include <cstdint>
#include <optional>

namespace zv::models {

struct MlxSamplingDefaults {
  double temperature = 0.0;
  double top_p = 0.0;
  std::uint64_t top_k = 0;
  std::optional<double> min_p;
  std::optional<double> repetition_penalty;
  std::optional<double> presence_penalty;
};

}  // namespace zv::models
