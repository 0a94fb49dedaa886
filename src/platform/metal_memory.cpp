/*
 * Supplies the pieces for asking MLX about the GPU's memory limits: an interpreter found below a
 * directory of Python environments, the script to run with it, and the reader of what the script
 * prints. Running the script is left to the caller. Each failure comes back as none, without its
 * cause.
 */
#include "platform/metal_memory.hpp"

#include <vector>

#include "json/json.hpp"
#include "platform/tool_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::platform {

namespace fs = std::filesystem;

const std::string_view kDeviceInfoScript = R"(
import json, sys
try:
    import mlx.core as mx
except Exception as e:
    print("ERR:" + str(e))
    sys.exit(1)
try:
    info = mx.device_info()
except AttributeError:
    info = mx.metal.device_info()
print(json.dumps({"max_recommended_working_set_size": info["max_recommended_working_set_size"], "memory_size": info["memory_size"]}))
)";

std::optional<MetalDeviceInfo> parse_device_info_output(std::string_view stdout_text) {
  const std::string text = util::lossy_utf8(stdout_text);
  const std::vector<std::string_view> lines = split_lines(text);
  // Searching from the end passes over whatever was printed before the result, such as warnings
  // from an import.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (util::trim_ws_start(*it).substr(0, 1) != "{") continue;
    auto value = json::parse(util::trim_ws(*it));
    // The last line with a brace decides: when it does not parse, earlier lines are not tried.
    if (!value || !value->is_object()) return std::nullopt;
    const auto member = [&](const char* name) -> std::optional<std::uint64_t> {
      auto found = value->find(name);
      if (found == value->end() || !found->is_number_unsigned()) return std::nullopt;
      return found->get<std::uint64_t>();
    };
    const auto ceiling = member("max_recommended_working_set_size");
    const auto memory = member("memory_size");
    if (!ceiling || !memory) return std::nullopt;
    return MetalDeviceInfo{*ceiling, *memory};
  }
  return std::nullopt;
}

std::optional<fs::path> find_any_provisioned_python(const fs::path& python_env_dir) {
  std::error_code ec;
  fs::directory_iterator it(python_env_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path candidate = it->path() / "bin" / "python";
    // A separate error code keeps an entry without bin/python from ending the search, since ec
    // stands for the listing itself.
    std::error_code stat_error;
    if (fs::exists(fs::status(candidate, stat_error))) return candidate;
  }
  return std::nullopt;
}

}  // namespace zv::platform
