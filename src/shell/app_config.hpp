#pragma once
// The application's configuration, built once at start from values fixed when the program is built: who the
// application is, the one window and what it shows, and where the updater looks for releases and how it checks
// them. Nothing changes it at run time.

#include <string>
#include <string_view>
#include <vector>

#include "app_control/app_control.hpp"
#include "util/result.hpp"

namespace zv::shell {

inline constexpr std::string_view kProductName = "Zorvane";
inline constexpr std::string_view kVersion = app_control::kFallbackAppVersion;
inline constexpr std::string_view kUpdatePathTemplate = "/check-update/{{target}}/{{arch}}/{{current_version}}";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Zorvane";
  std::string url = "http://127.0.0.1:54321/";
  int width = 960;
  int height = 860;
  int min_width = 340;
  int min_height = 480;
};

struct UpdaterConfig {
  // The update service's address followed by the path template; the placeholders stay as they are for the
  // updater to fill. Empty while no update service is configured.
  std::vector<std::string> endpoints;
  std::string pubkey;  // the minisign public key every package's signature must verify against (Base64)
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user application-data directory
  WindowConfig window;
  UpdaterConfig updater;
};

// What the build fixes; tests vary it.
struct AppSettings {
  std::string version{kVersion};
  std::string window_url = "http://127.0.0.1:54321/";
  std::string update_service_url;  // empty: none configured
  std::string updater_pubkey;
};

// The dashboard page of the gateway listening at `address` ("127.0.0.1:54321"): "http://127.0.0.1:54321/".
std::string dashboard_url(std::string_view address);

// The configuration, or the fault when a built-in URL or the version is malformed.
Result<AppConfig> build_app_config(const AppSettings& settings = {});

}  // namespace zv::shell
