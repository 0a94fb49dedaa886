#pragma once
// The updater: where it asks for releases (the update service's check endpoint for this platform and the running
// version), what a check answers (no update, or an offered newer release kept as an `UpdateHandle`), and the
// package download. Checks and downloads block: callers run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/semver.hpp"
#include "update/update_settings.hpp"
#include "util/result.hpp"

namespace zv::update {

// The path of the check endpoint on the update service; the updater fills the three placeholders.
inline constexpr std::string_view kCheckEndpointPath = "/check-update/{{target}}/{{arch}}/{{current_version}}";

// One offered release, with everything its install needs.
struct UpdateHandle {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;   // Base64 of the minisign signature file, from the manifest
  std::string public_key;  // the key the package must verify against
  std::string user_agent;
  std::chrono::seconds download_stall{60};
};

// The endpoint with its placeholders filled, each value percent-encoded.
std::string check_endpoint_url(std::string_view service_url, std::string_view os, std::string_view arch,
                               std::string_view current_version);

class UpdateClient {
 public:
  // Refuses settings it cannot work with: no service address, no readable public key, a running version that is
  // not a semantic version.
  static Result<UpdateClient> build(const UpdaterSettings& settings, std::string_view current_version);

  const std::string& endpoint() const { return endpoint_; }

  // No update (204, or a manifest whose version is not newer than the running one), an offered release, or the
  // error text. Blocking.
  Result<std::optional<UpdateHandle>> check() const;

 private:
  UpdateClient() = default;
  UpdaterSettings settings_;
  SemVer current_;
  std::string endpoint_;
  std::string user_agent_;
};

// How a download reports itself: the announced size once the reply's head is in (none without a usable
// Content-Length), then each piece's length.
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t>)> on_total;
  std::function<void(std::size_t)> on_piece;
};

// The whole package in memory. A reply status outside 2xx fails with
// "`Download request failed with status: 404 Not Found`". Blocking.
Result<std::string> download_package(const UpdateHandle& handle, const DownloadProgress& progress);

}  // namespace zv::update
