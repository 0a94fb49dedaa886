#pragma once
// Installs one pinned llama.cpp build under "<data>/llama-engine/<tag>": the release archive for this machine
// is fetched into memory, its SHA-256 checked, its listing checked for unsafe members (absolute or ".." names,
// links whose target is absolute or climbs out with ".."), extracted with the system tar (never restoring
// owners) into a work directory and swapped into place. An older install of the tag survives every failure
// before the swap.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llama_provision/provisioner.hpp"
#include "models/llama_catalog.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::log {
class LogStore;
}

namespace zv::llama_provision {

// Which archive of a build fits this machine. The builds carry macOS archives only, so on Linux none fits.
enum class EngineArchiveSlot { none, macos_aarch64, macos_x86_64 };
EngineArchiveSlot host_engine_archive_slot();

struct EngineInstallOptions {
  EngineArchiveSlot slot = host_engine_archive_slot();
  std::shared_ptr<const Clock> clock;  // the tar limits; null: the system clock
  std::chrono::milliseconds step_limit{60'000};
  std::filesystem::path tar = "/usr/bin/tar";
  std::string release_base_url;  // in place of the build's download address; empty: the build's own
};

std::filesystem::path managed_engine_dir(const std::filesystem::path& data_dir, const models::LlamaEngineBuild& build);

// The first unsafe line of a `tar -tzf` listing (a name that is absolute or has a ".." component), or none.
std::optional<std::string> first_unsafe_member(std::string_view listing);
// The first link of a `tar -tvzf` listing whose target is absolute or has a ".." component, or none.
std::optional<std::string> first_unsafe_link(std::string_view verbose_listing);

// "~<size / 10^6, rounded down>MB".
std::string archive_size_text(std::uint64_t bytes);

// The installed binary's path, or the message that callers show as it stands. `cancel` (may be null) abandons
// the install between steps and during the transfer.
boost::asio::awaitable<Result<std::filesystem::path>> provision_llama_engine(
    std::filesystem::path data_dir, const models::LlamaEngineBuild& build, std::shared_ptr<log::LogStore> log,
    boost::asio::any_io_executor blocking_pool, EngineInstallOptions options = {}, CancelFlag cancel = nullptr);

}  // namespace zv::llama_provision
