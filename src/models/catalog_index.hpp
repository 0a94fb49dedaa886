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
#include <variant>
#include <vector>

#include "models/adapter_manifest_fetch.hpp"
#include "util/result.hpp"

namespace zv::models {

// The most distinct content versions one id may take during a run.
inline constexpr std::uint32_t MAX_CONTENT_VERSIONS = 50;

// The only names allowed in an entry's required_core_capabilities.
inline constexpr std::array<std::string_view, 7> KNOWN_CORE_CAPABILITIES = {
    "mmproj", "swa-full", "spec-type", "cache-ram", "moe-stream", "spec-draft-ngl", "spec-draft-model"};

// The host of the code-hosting service that publishes the llama.cpp engine builds: the first trusted download host.
inline constexpr std::string_view ENGINE_BUILD_HOST = "github.com";

// A host an engine build may be downloaded from: from its standard https port, and from `service_port` too when
// the host is the update service's and its address names that port.
struct TrustedDownloadHost {
  std::string host;  // lower case
  std::optional<std::uint16_t> service_port;

  friend bool operator==(const TrustedDownloadHost&, const TrustedDownloadHost&) = default;
};

// The hosts an engine build may be downloaded from, in order: ENGINE_BUILD_HOST, then the host of the update
// service at `update_service_url` with the port its address names (left out when the address is empty or names no
// host).
std::vector<TrustedDownloadHost> trusted_download_hosts(std::string_view update_service_url);

// The outcome of applying one entry of a document.
struct AppliedEntryOutcome {
  std::string id;
  std::string claude_alias;
  std::optional<std::string> refusal;  // none when applied
  bool applied() const { return !refusal.has_value(); }
};

class CatalogIndex {
 public:
  // Trusts ENGINE_BUILD_HOST alone until told the update service's host.
  CatalogIndex();
  explicit CatalogIndex(std::vector<TrustedDownloadHost> trusted_download_hosts);

  // Checks the entry (its claude_alias already set) and stores it, replacing a stored entry of its id. Its claude
  // alias and its codex alias (entry_aliases) must each name no other model: a built-in row of the entry's own id
  // is no other model. A refusal returns its text and changes nothing. `extra_reserved_aliases` are refused like
  // the built-in aliases. Applies are expected one at a time (the catalog check runs under its own lock).
  Status apply_manifest_entry(AdapterManifestEntry entry, const std::vector<std::string>& extra_reserved_aliases = {});

  // The apply step of a catalog check: sets each entry's claude alias (entry_aliases) and applies it; a refusal
  // never stops the following entries.
  std::vector<AppliedEntryOutcome> apply_entries(std::vector<AdapterManifestEntry> entries);

  std::optional<AdapterManifestEntry> get(std::string_view id) const;
  std::vector<AdapterManifestEntry> all_entries() const;  // ordered by id
  std::optional<AdapterManifestEntry> find_by_claude_alias(std::string_view alias) const;

  // How many distinct content versions of this id were stored during this index's life.
  std::uint32_t content_version_count(std::string_view id) const;

  std::vector<TrustedDownloadHost> trusted_download_hosts() const;
  // Replaces the trusted download hosts (lower-cased), for the applies that follow.
  void set_trusted_download_hosts(std::vector<TrustedDownloadHost> hosts);

  // Goes up after each stored entry: what was made from the entries is current while it stays the same.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

 private:
  std::optional<std::string> check_entry(AdapterManifestEntry& entry,
                                         const std::vector<std::string>& extra_reserved_aliases) const;
  bool codex_alias_in_use(std::string_view alias, std::string_view id) const;
  std::optional<std::string> count_content_version(const AdapterManifestEntry& entry);

  mutable std::mutex hosts_mutex_;
  std::vector<TrustedDownloadHost> trusted_hosts_;
  mutable std::shared_mutex store_mutex_;
  std::map<std::string, AdapterManifestEntry, std::less<>> store_;
  std::atomic<std::uint64_t> revision_{0};
  mutable std::shared_mutex generations_mutex_;
  std::map<std::string, std::uint32_t, std::less<>> generations_;
};

// The process-wide index, created empty on first use; the catalog check tells it the update service's host.
CatalogIndex& instance();

// Shorthands on the process-wide index.
std::optional<AdapterManifestEntry> get(std::string_view id);
std::vector<AdapterManifestEntry> all_entries();
std::optional<AdapterManifestEntry> find_by_claude_alias(std::string_view alias);

// <data_dir>/shared-assets/<a>/<b>; callers pass a file's content SHA-256 as a and its file name as b.
std::filesystem::path shared_asset_path(const std::filesystem::path& data_dir, std::string_view a, std::string_view b);

// The names clients reach an entry's model by.
struct EntryAliases {
  std::string claude;
  std::optional<std::string> codex;  // none for an entry neither catalog uses
};

// The one source of a fetched entry's aliases, for the index, its clash checks and the specs built from the entry.
// An entry that takes a built-in row's place (the row of its id in the built-in catalog of the engine that uses
// it) keeps that row's aliases: the clients set up with them go on reaching the model. Any other entry derives
// them from its id: the claude alias with readable_alias ("gg" when it has an engine channel, "zv" when not), the
// codex alias with readable_native_alias ("gg" for a llama.cpp entry, "zv" for an MLX entry).
EntryAliases entry_aliases(const AdapterManifestEntry& entry);

// The one path-component check (util/path_check.hpp).
bool is_safe_path_component(std::string_view text);

// True when every required capability is one of KNOWN_CORE_CAPABILITIES (exact, case-sensitive).
bool passes_capability_check(const AdapterManifestEntry& entry);

// Why a download base was refused: it is no https URL on a trusted host (or holds a backslash, white space or a
// control character), or it is one but names a port that is neither the standard https port (443) nor the update
// service's own, or carries user information, which are refused as well.
enum class DownloadBaseFault : std::uint8_t { untrusted, port, user_info };

// Checks a download base and returns its normalised form (lower-case scheme and host), or why it is refused.
std::variant<std::string, DownloadBaseFault> check_download_base(std::string_view text,
                                                                 const std::vector<TrustedDownloadHost>& trusted_hosts);
// The normalised form, or none when check_download_base refuses it.
std::optional<std::string> checked_download_base(std::string_view text,
                                                 const std::vector<TrustedDownloadHost>& trusted_hosts);

}  // namespace zv::models
