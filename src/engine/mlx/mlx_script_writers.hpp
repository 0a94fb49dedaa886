#pragma once
// The launchers and patch directories of the MLX engine, written under the Python-environment base before every
// start. Each file reaches its name by a rename from a temporary name of its own beside it, so an engine never
// reads a half-written script and two starts at once never write the same temporary file; a write that fails
// removes its temporary file. The asynchronous forms run the writes on the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string_view>
#include <vector>

#include "mlx_scripts/mlx_scripts.hpp"
#include "util/result.hpp"

namespace zv::engine::mlx {

// base/"zorvane_mlx_launcher.py" and base/"zorvane_dflash_launcher.py".
Result<std::filesystem::path> write_launcher(const std::filesystem::path& base);
Result<std::filesystem::path> write_dflash_launcher(const std::filesystem::path& base);

// base/name holding the table's files, written in table order; every other regular file in it is then removed.
// The first failure ends the write (the files already written stay).
Result<std::filesystem::path> write_patch_directory(const std::filesystem::path& base, std::string_view name,
                                                    const std::vector<mlx_scripts::ScriptFile>& files);

boost::asio::awaitable<Result<std::filesystem::path>> write_launcher_async(boost::asio::any_io_executor pool,
                                                                           std::filesystem::path base);
boost::asio::awaitable<Result<std::filesystem::path>> write_dflash_launcher_async(boost::asio::any_io_executor pool,
                                                                                  std::filesystem::path base);
boost::asio::awaitable<Result<std::filesystem::path>> write_qwen35_patches_async(boost::asio::any_io_executor pool,
                                                                                 std::filesystem::path base);
boost::asio::awaitable<Result<std::filesystem::path>> write_gemma4_patches_async(boost::asio::any_io_executor pool,
                                                                                 std::filesystem::path base);
boost::asio::awaitable<Result<std::filesystem::path>> write_dflash_patches_async(boost::asio::any_io_executor pool,
                                                                                 std::filesystem::path base);

}  // namespace zv::engine::mlx
