#pragma once
// The files that make an MLX model look installed to the engine: a stand-in interpreter with mlx-vlm 0.6.17 in its
// environment and weights with their config; and those that make its DFlash2 drafter ready to use: its weights and
// config, and the dflash-mlx and mlx-lm packages in the model's environment.

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/mlx/mlx_setup.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::testing {

// `script` as the model's interpreter, mlx-vlm 0.6.17 in its environment and weights in place.
inline void place_stand_in_install(const std::filesystem::path& python_env_base, const models::MlxModelSpec& spec,
                                   const std::string& script) {
  namespace fs = std::filesystem;
  const auto venv = engine::mlx::venv_path(python_env_base, spec);
  fs::create_directories(venv / "bin");
  std::ofstream(venv / "bin" / "python") << script;
  fs::permissions(venv / "bin" / "python", fs::perms::owner_all);
  fs::create_directories(venv / "lib" / "python3.11" / "site-packages" / "mlx_vlm-0.6.17.dist-info");
  const auto weights = engine::mlx::model_dir(python_env_base, spec);
  fs::create_directories(weights);
  std::ofstream(weights / "model.safetensors") << "weights";
  std::ofstream(weights / "config.json") << "{}";
}

inline void place_dflash_drafter(const std::filesystem::path& python_env_base, const models::MlxModelSpec& spec) {
  namespace fs = std::filesystem;
  const auto drafter = engine::mlx::drafter_dir(python_env_base, spec).value();
  fs::create_directories(drafter);
  std::ofstream(drafter / "config.json") << "{}";
  std::ofstream(drafter / "model.safetensors") << "weights";
  const auto site = engine::mlx::venv_path(python_env_base, spec) / "lib" / "python3.11" / "site-packages";
  for (const std::string package : {"dflash_mlx", "mlx_lm"}) {
    fs::create_directories(site / package);
    std::ofstream(site / package / "__init__.py") << "";
    fs::create_directories(site / (package + "-1.0.dist-info"));
    std::ofstream(site / (package + "-1.0.dist-info") / "RECORD") << "";
  }
}

}  // namespace zv::testing
