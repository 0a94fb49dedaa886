#pragma once
// The GPU working-set ceiling that Metal recommends, asked of MLX: a short script run with the interpreter of
// any provisioned Python environment prints the device information as one JSON line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zv::platform {

struct MetalDeviceInfo {
  std::uint64_t max_recommended_working_set_size = 0;
  std::uint64_t memory_size = 0;
  friend bool operator==(const MetalDeviceInfo&, const MetalDeviceInfo&) = default;
};

// The script passed to Python with "-c".
extern const std::string_view kDeviceInfoScript;

// The last line of the output that starts (after white space) with "{", read as one JSON object with both members
// as unsigned integers; none when there is no such line or it does not read.
std::optional<MetalDeviceInfo> parse_device_info_output(std::string_view stdout_text);

// The first entry of the Python-environment directory, in listing order, that has a "bin/python" (links followed);
// none when the directory cannot be listed or no entry has one.
std::optional<std::filesystem::path> find_any_provisioned_python(const std::filesystem::path& python_env_dir);

}  // namespace zv::platform
