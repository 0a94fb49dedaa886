#pragma once
// The in-memory index of catalog entries fetched from the update service. It starts empty with the process
// and is filled only by the user's catalog check; the engines' catalogs consult it before their built-in rows.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "models/adapter_manifest_fetch.hpp"
#include "util/result.hpp"

namespace zv::models {

// The most distinct content versions one id may take during a run.
inline constexpr std::uint32_t MAX_CONTENT_VERSIONS = 50;

// The only names allowed in an entry's required_core_capabilities.
inline constexpr std::array<std::string_view, 7> KNOWN_CORE_CAPABILITIES = {
    "mmproj", "swa-full", "spec-type", "cache-ram", "moe-stream", "spec-draft-ngl", "spec-draft-model"};

// The two hosts an engine build may be downloaded from, in order: the code-hosting service that publishes the
// llama.cpp builds, then the update service. Build settings; lower case.
inline constexpr std::array<std::string_view, 2> DEFAULT_TRUSTED_DOWNLOAD_HOSTS = {"github.com", "updates.zorvane.app"};

// The outcome of applying one entry of a document.
struct AppliedEntryOutcome {
  std::string id;
  std::string claude_alias;
  std::optional<std::string> refusal;  // none when applied
  bool applied() const { return !refusal.has_value(); }
};

class CatalogIndex {
 public:
  CatalogIndex();
  explicit CatalogIndex(std::vector<std::string> trusted_download_hosts);

  // Checks the entry (its claude_alias already derived) and stores it, replacing a stored entry of its id.
  // A refusal returns its text and changes nothing. `extra_reserved_aliases` are refused like the built-in
  // aliases. Applies are expected one at a time (the catalog check runs under its own lock).
  Status apply_manifest_entry(AdapterManifestEntry entry, const std::vector<std::string>& extra_reserved_aliases = {});

  // The apply step of a catalog check: derives each entry's claude alias ("gg" with an engine_channel,
  // "zv" without) and applies it; a refusal never stops the following entries.
  std::vector<AppliedEntryOutcome> apply_entries(std::vector<AdapterManifestEntry> entries);

  std::optional<AdapterManifestEntry> get(std::string_view id) const;
  std::vector<AdapterManifestEntry> all_entries() const;  // ordered by id
  std::optional<AdapterManifestEntry> find_by_claude_alias(std::string_view alias) const;

  // How many distinct content versions of this id were stored during this index's life.
  std::uint32_t content_version_count(std::string_view id) const;

  const std::vector<std::string>& trusted_download_hosts() const { return trusted_hosts_; }

  // Goes up after each stored entry: what was made from the entries is current while it stays the same.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

 private:
  std::optional<std::string> check_entry(AdapterManifestEntry& entry,
                                         const std::vector<std::string>& extra_reserved_aliases) const;
  std::optional<std::string> count_content_version(const AdapterManifestEntry& entry);

  std::vector<std::string> trusted_hosts_;
  mutable std::shared_mutex store_mutex_;
  std::map<std::string, AdapterManifestEntry, std::less<>> store_;
  std::atomic<std::uint64_t> revision_{0};
  mutable std::shared_mutex generations_mutex_;
  std::map<std::string, std::uint32_t, std::less<>> generations_;
};

// The process-wide index (default trusted hosts), created empty on first use.
CatalogIndex& instance();

// Shorthands on the process-wide index.
std::optional<AdapterManifestEntry> get(std::string_view id);
std::vector<AdapterManifestEntry> all_entries();
std::optional<AdapterManifestEntry> find_by_claude_alias(std::string_view alias);

// <data_dir>/shared-assets/<a>/<b>; callers pass a file's content SHA-256 as a and its file name as b.
std::filesystem::path shared_asset_path(const std::filesystem::path& data_dir, std::string_view a, std::string_view b);

// The one path-component check (util/path_check.hpp).
bool is_safe_path_component(std::string_view text);

// True when every required capability is one of KNOWN_CORE_CAPABILITIES (exact, case-sensitive).
bool passes_capability_check(const AdapterManifestEntry& entry);

// Checks a download base and returns its normalised form (lower-case scheme and host), or none when it is
// not an https URL on one of the trusted hosts, or carries user info, a port, a backslash, white space or a
// control character.
std::optional<std::string> checked_download_base(std::string_view text, const std::vector<std::string>& trusted_hosts);

}  // namespace zv::models
