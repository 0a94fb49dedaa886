#include "engine/engine_ownership.hpp"

#include <fmt/format.h>

#include "platform/process_table.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zv::engine {

std::string new_engine_key() {
  std::string key(kEngineKeyPrefix);
  for (auto b : util::random_bytes(32)) key += fmt::format("{:02x}", b);
  return key;
}

std::optional<std::string> engine_key_in(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos && std::string_view(entry).substr(equals + 1).starts_with(kEngineKeyPrefix)) {
      return entry.substr(equals + 1);
    }
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> read_process_identity(pid_t pid) {
  auto command = platform::pid_command_line(pid);
  if (!command) return std::nullopt;
  const auto environment = platform::process_environment(pid);
  return ProcessIdentity{util::lossy_utf8(*command), platform::process_uid(pid),
                         environment ? engine_key_in(*environment) : std::nullopt};
}

bool is_own_engine_process(const ProcessIdentity& process, const std::filesystem::path& data_dir, uid_t our_uid) {
  if (process.uid != our_uid || !process.engine_key) return false;
  const auto& cmd = process.command_line;
  if (cmd.find("zorvane_mlx_launcher.py") != std::string::npos) return true;
  const bool names_data_dir = cmd.find(data_dir.lexically_normal().string()) != std::string::npos;
  const bool engine = cmd.find("llama-server") != std::string::npos ||
                      (cmd.find("dflash") != std::string::npos && cmd.find("serve") != std::string::npos);
  return names_data_dir && engine;
}

}  // namespace zv::engine
