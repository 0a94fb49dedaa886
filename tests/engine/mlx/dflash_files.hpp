#pragma once
// The files that make a model's DFlash2 drafter ready to use: its weights and config, and the dflash-mlx and
// mlx-lm packages in the model's environment.

#include <filesystem>
#include <fstream>

#include "engine/mlx/mlx_setup.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::testing {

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
