#pragma once
// The engine-side Python of the MLX engine (the two launchers and the three patch directories), embedded from
// mlx_engine/ by the build: the files the gateway writes to disk before every MLX start are the files under test.

#include <optional>
#include <string_view>
#include <vector>

namespace zv::mlx_scripts {

struct ScriptFile {
  std::string_view path;  // relative to the Python-environment base, e.g. "mlx_gemma4_patches/gemma4_exact_verify.py"
  std::string_view bytes;
};

inline constexpr std::string_view kLauncher = "zorvane_mlx_launcher.py";
inline constexpr std::string_view kDflashLauncher = "zorvane_dflash_launcher.py";
inline constexpr std::string_view kQwen35Patches = "mlx_qwen35_patches";
inline constexpr std::string_view kGemma4Patches = "mlx_gemma4_patches";
inline constexpr std::string_view kDflashPatches = "mlx_dflash_patches";

// Every embedded file, the launchers first, each directory's files in write order.
const std::vector<ScriptFile>& all_files();

// The files of one patch directory, as (file name, bytes), in write order; empty for an unknown directory.
std::vector<ScriptFile> directory_files(std::string_view directory);

// The bytes of one file by its relative path.
std::optional<std::string_view> file_bytes(std::string_view path);

}  // namespace zv::mlx_scripts
