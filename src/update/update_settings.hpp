#pragma once
// Where the updater asks for releases, the key every package must verify against, and what an install
// replaces. The shipped values are build settings (README: ZV_UPDATE_SERVICE_URL, ZV_UPDATE_PUBLIC_KEY); tests
// point them at a loopback stand-in of the update service and a key pair of their own.

#include <chrono>
#include <filesystem>
#include <string>

#include "app_control/app_control.hpp"

namespace zv::update {

struct UpdaterSettings {
  std::string service_url;  // scheme and host of the update service; empty: none is configured
  std::string public_key;   // Base64 of the minisign public key file; empty: none is configured
  // The endpoint's target and the platform keys' first part ("linux"), and the processor ("x86_64").
  std::string os{app_control::build_os()};
  std::string arch{app_control::build_arch()};
  std::filesystem::path executable;  // what an install replaces; empty: the running executable
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::seconds download_stall{60};  // a download fails when nothing arrives for this long

  // The service and key this program was built with.
  static UpdaterSettings shipped();
};

}  // namespace zv::update
