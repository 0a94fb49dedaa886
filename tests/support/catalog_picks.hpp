#pragma once
// The built-in catalog rows the tests pick: the first row of each engine, a row with a wanted property, and the
// name the MLX engine knows a row by.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::testing {

// The first row of the GGUF catalog: the tests' ordinary llama.cpp model.
inline const models::LlamaModelSpec& gguf() { return models::LLAMA_CATALOG[0]; }
// The first `count` GGUF rows the tiny test model can stand in for as they are: no drafter, no multi-token
// prediction, and a known memory scaling with context (the dashboard's Load with a smaller context).
inline std::vector<const models::LlamaModelSpec*> plain_gguf_rows(std::size_t count) {
  std::vector<const models::LlamaModelSpec*> out;
  for (const auto& spec : models::LLAMA_CATALOG) {
    const bool plain = !spec.drafter && spec.id.find("mtp") == std::string::npos && spec.kv_bytes_per_token;
    if (plain && out.size() < count) out.push_back(&spec);
  }
  if (out.size() < count) throw std::runtime_error("too few plain GGUF rows in the built-in catalog");
  return out;
}

// The first row of the MLX catalog.
inline const models::MlxModelSpec& mlx() { return models::MLX_CATALOG[0]; }

// The first MLX row for which `pick` holds; throws (failing the test) when none does.
template <class Pick>
const models::MlxModelSpec& mlx_where(Pick pick) {
  const auto it = std::ranges::find_if(models::MLX_CATALOG, pick);
  if (it == models::MLX_CATALOG.end()) throw std::runtime_error("no built-in MLX row fits the test");
  return *it;
}

// The MLX row that only supports another model (a vision helper) and is never dispatched to directly.
inline const models::MlxModelSpec& mlx_support_only() {
  return mlx_where([](const models::MlxModelSpec& s) { return s.role == models::ModelRole::support_only; });
}

// The weights path an MLX row is served under ("models/" and its directory).
inline std::string mlx_path(const models::MlxModelSpec& spec) { return "models/" + spec.dir_name; }

}  // namespace zv::testing
