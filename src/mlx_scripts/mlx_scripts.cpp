/*
 * Finds embedded script files by linear search over all_files(). A directory name must equal the
 * whole path component before the first slash, so a path without a slash belongs to no directory.
 */
#include "mlx_scripts/mlx_scripts.hpp"

namespace zv::mlx_scripts {

std::vector<ScriptFile> directory_files(std::string_view directory) {
  std::vector<ScriptFile> files;
  for (const ScriptFile& file : all_files()) {
    const auto slash = file.path.find('/');
    if (slash != std::string_view::npos && file.path.substr(0, slash) == directory) {
      files.push_back({file.path.substr(slash + 1), file.bytes});
    }
  }
  return files;
}

std::optional<std::string_view> file_bytes(std::string_view path) {
  for (const ScriptFile& file : all_files()) {
    if (file.path == path) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace zv::mlx_scripts
