/*
 * Works out the per-user data directory from the environment and builds the default configuration
 * around it, passing on the error when no directory can be found.
 */
#include "context/gateway_config.hpp"

#include <cstdlib>

namespace zv::context {

namespace fs = std::filesystem;

Result<fs::path> resolve_app_data_dir(std::string_view identifier) {
  // A relative or empty XDG_DATA_HOME counts as unset: "data" falls through to HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return fail("Cannot find the application-data directory: neither XDG_DATA_HOME nor HOME is set.");
  }
  return fs::path(home) / ".local" / "share" / identifier;
}

Result<GatewayConfig> GatewayConfig::defaults() {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::move(dir).take_error();
  GatewayConfig config;
  config.app_data_dir = std::move(dir).value();
  return config;
}

}  // namespace zv::context
