#include "models/catalog_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "models/provider_shared.hpp"
#include "util/path_check.hpp"
#include "util/text.hpp"

namespace zv::models {

namespace {

constexpr std::uint16_t kStandardHttpsPort = 443;

// "Some(LlamaGguf)" / "None", as the MLX drafter-kind refusal shows a declared kind.
std::string kind_debug(const std::optional<DrafterKind>& kind) {
  return kind ? fmt::format("Some({})", display_name(*kind)) : std::string("None");
}

std::string unsafe_component_text(std::string_view id, std::string_view label, std::string_view value) {
  return fmt::format(
      "manifest entry '{}' has an unsafe value for '{}' ('{}') — must be a single, plain path component (no '/', "
      "'\\', '..', not absolute, not empty); refusing to apply rather than risk a path-traversal write",
      id, label, value);
}

std::string unsafe_digest_text(std::string_view id, std::string_view label, std::string_view value) {
  return fmt::format(
      "manifest entry '{}' has an unsafe value for '{}' ('{}') — must be exactly 64 lower-case hexadecimal digits; "
      "refusing to apply rather than risk a path-traversal write",
      id, label, value);
}

std::string unsafe_repo_text(std::string_view id, std::string_view label, std::string_view value) {
  return fmt::format(
      "manifest entry '{}' has an unsafe value for '{}' ('{}') — must be org/repo, the same rule as the base "
      "'repo_id'; refusing to apply rather than risk a path-traversal write",
      id, label, value);
}

// The path-like members in refusal order, with their labels.
std::vector<std::pair<std::string_view, std::string>> path_like_members(const AdapterManifestEntry& e) {
  std::vector<std::pair<std::string_view, std::string>> out;
  out.emplace_back("id", e.id);
  out.emplace_back("gguf_filename", e.gguf_filename);
  if (e.dir_name) out.emplace_back("dir_name", *e.dir_name);
  if (e.mmproj_filename) out.emplace_back("mmproj_filename", *e.mmproj_filename);
  if (e.drafter && e.drafter->filename) out.emplace_back("drafter.filename", *e.drafter->filename);
  if (e.drafter && e.drafter->storage.is_own_directory()) {
    out.emplace_back("drafter.storage.own_directory", e.drafter->storage.directory);
  }
  if (e.engine_channel) {
    out.emplace_back("engine_channel.tag", e.engine_channel->tag);
    if (e.engine_channel->macos_aarch64) {
      out.emplace_back("engine_channel.macos_aarch64.filename", e.engine_channel->macos_aarch64->filename);
    }
    if (e.engine_channel->macos_x86_64) {
      out.emplace_back("engine_channel.macos_x86_64.filename", e.engine_channel->macos_x86_64->filename);
    }
  }
  for (const auto& asset : e.shared_assets) out.emplace_back("shared_assets[].filename", asset.filename);
  return out;
}

// Digests that name files or directories or check downloads.
std::vector<std::pair<std::string_view, std::string>> digest_members(const AdapterManifestEntry& e) {
  std::vector<std::pair<std::string_view, std::string>> out;
  for (const auto& asset : e.shared_assets) out.emplace_back("shared_assets[].content_sha256", asset.content_sha256);
  if (e.engine_channel && e.engine_channel->macos_aarch64) {
    out.emplace_back("engine_channel.macos_aarch64.sha256", e.engine_channel->macos_aarch64->sha256);
  }
  if (e.engine_channel && e.engine_channel->macos_x86_64) {
    out.emplace_back("engine_channel.macos_x86_64.sha256", e.engine_channel->macos_x86_64->sha256);
  }
  return out;
}

// "github.com, updates.example".
std::string trusted_hosts_text(const std::vector<TrustedDownloadHost>& hosts) {
  std::vector<std::string_view> names;
  for (const auto& trusted : hosts) names.emplace_back(trusted.host);
  return fmt::format("{}", fmt::join(names, ", "));
}

// The update service's own address, when it names a port of its own, as the refusal of a port offers it.
std::string service_origin_text(const std::vector<TrustedDownloadHost>& hosts) {
  for (const auto& trusted : hosts) {
    if (trusted.service_port) {
      return fmt::format(", or from the update service's own address ({}:{})", trusted.host, *trusted.service_port);
    }
  }
  return {};
}

std::string download_base_refusal(std::string_view id, std::string_view base, DownloadBaseFault fault,
                                  const std::vector<TrustedDownloadHost>& hosts) {
  switch (fault) {
    case DownloadBaseFault::port:
      return fmt::format(
          "manifest entry '{}' has an engine_channel.download_base ('{}') that names a port other than the standard "
          "https port — engine builds are downloaded only from the standard https port of Zorvane's own trusted "
          "hosts ({}){}; refusing to apply rather than risk downloading and executing an attacker-controlled binary",
          id, base, trusted_hosts_text(hosts), service_origin_text(hosts));
    case DownloadBaseFault::user_info:
      return fmt::format(
          "manifest entry '{}' has an engine_channel.download_base ('{}') that carries user information before its "
          "host — engine builds are downloaded only from Zorvane's own trusted hosts ({}), with nothing in front of "
          "the host name; refusing to apply rather than risk downloading and executing an attacker-controlled binary",
          id, base, trusted_hosts_text(hosts));
    case DownloadBaseFault::untrusted: break;
  }
  return fmt::format(
      "manifest entry '{}' has an untrusted engine_channel.download_base ('{}') — must be a real https:// URL on "
      "one of Zorvane's own trusted hosts ({}); refusing to apply rather than risk downloading and executing an "
      "attacker-controlled binary",
      id, base, trusted_hosts_text(hosts));
}

constexpr auto claude_alias_of_row = [](const auto& row) -> const std::string& { return row.claude_alias; };
constexpr auto codex_alias_of_row = [](const auto& row) -> const std::string& { return row.codex_alias; };

// Whether a built-in row of another id has `alias` as the alias `of` gives it.
template <class AliasOf>
bool other_builtin_row_has(std::string_view id, std::string_view alias, AliasOf of) {
  auto other = [&](const auto& row) { return row.id != id && of(row) == alias; };
  return std::ranges::any_of(LLAMA_CATALOG, other) || std::ranges::any_of(MLX_CATALOG, other);
}

template <class Rows>
std::optional<EntryAliases> builtin_aliases(const Rows& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row.id == id) return EntryAliases{row.claude_alias, row.codex_alias};
  }
  return std::nullopt;
}

bool has_forbidden_url_character(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::variant<std::string, DownloadBaseFault> check_download_base(
    std::string_view text, const std::vector<TrustedDownloadHost>& trusted_hosts) {
  if (text.empty() || has_forbidden_url_character(text)) return DownloadBaseFault::untrusted;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return DownloadBaseFault::untrusted;
  boost::urls::url url(*parsed);
  url.normalize();
  if (url.scheme() != "https" || !url.has_authority() || url.encoded_host().empty()) {
    return DownloadBaseFault::untrusted;
  }
  const std::string host = util::ascii_lower(std::string_view(url.encoded_host().data(), url.encoded_host().size()));
  const auto trusted = std::find_if(trusted_hosts.begin(), trusted_hosts.end(),
                                    [&](const TrustedDownloadHost& t) { return t.host == host; });
  if (trusted == trusted_hosts.end()) return DownloadBaseFault::untrusted;
  if (url.has_userinfo()) return DownloadBaseFault::user_info;
  if (url.has_port() && url.port_number() != kStandardHttpsPort && url.port_number() != trusted->service_port) {
    return DownloadBaseFault::port;
  }
  return std::string(url.buffer());
}

std::optional<std::string> checked_download_base(std::string_view text,
                                                 const std::vector<TrustedDownloadHost>& trusted_hosts) {
  auto checked = check_download_base(text, trusted_hosts);
  if (auto* normalised = std::get_if<std::string>(&checked)) return std::move(*normalised);
  return std::nullopt;
}

std::vector<TrustedDownloadHost> trusted_download_hosts(std::string_view update_service_url) {
  std::vector<TrustedDownloadHost> hosts{{std::string(ENGINE_BUILD_HOST), std::nullopt}};
  auto parsed = boost::urls::parse_absolute_uri(update_service_url);
  if (parsed && !parsed->encoded_host().empty()) {
    TrustedDownloadHost service{
        util::ascii_lower(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size())),
        std::nullopt};
    if (parsed->has_port() && parsed->port_number() != 0 && parsed->port_number() != kStandardHttpsPort) {
      service.service_port = parsed->port_number();
    }
    hosts.push_back(std::move(service));
  }
  return hosts;
}

CatalogIndex::CatalogIndex() : CatalogIndex(std::vector<TrustedDownloadHost>{{std::string(ENGINE_BUILD_HOST)}}) {}

CatalogIndex::CatalogIndex(std::vector<TrustedDownloadHost> trusted_download_hosts) {
  set_trusted_download_hosts(std::move(trusted_download_hosts));
}

std::vector<TrustedDownloadHost> CatalogIndex::trusted_download_hosts() const {
  std::lock_guard lock(hosts_mutex_);
  return trusted_hosts_;
}

void CatalogIndex::set_trusted_download_hosts(std::vector<TrustedDownloadHost> hosts) {
  for (auto& trusted : hosts) trusted.host = util::ascii_lower(trusted.host);
  std::lock_guard lock(hosts_mutex_);
  trusted_hosts_ = std::move(hosts);
}

// The content checks, in refusal order; on success the entry's download base is replaced by the normalised URL
// that was checked.
std::optional<std::string> CatalogIndex::check_entry(AdapterManifestEntry& e,
                                                     const std::vector<std::string>& extra_reserved_aliases) const {
  if (e.drafter && is_mlx_entry(e)) {
    const auto& kind = e.drafter->kind;
    if (!kind || (*kind != DrafterKind::dflash2 && *kind != DrafterKind::mlx_mtp)) {
      return fmt::format(
          "'{}': an MLX drafter must declare drafter.kind as \"dflash2\" or \"mlx_mtp\" — got {}. An unspecified "
          "kind used to be silently treated as DFlash2, routing an MTP head to `dflash serve` (100% load failure).",
          e.id, kind_debug(kind));
    }
    if (!e.drafter->storage.is_own_directory()) {
      return fmt::format("'{}': an MLX drafter must use own_directory storage", e.id);
    }
  }
  if (e.drafter && !util::is_safe_repo_id(e.drafter->repo_id)) {
    return unsafe_repo_text(e.id, "drafter.repo_id", e.drafter->repo_id);
  }
  if (!util::is_safe_repo_id(e.repo_id)) {
    return fmt::format(
        "manifest entry '{}' has an unsafe value for 'repo_id' ('{}') — must be exactly two plain path components "
        "joined by a single '/' (org/repo, no '\\', no '..', not absolute, neither half empty); refusing to apply "
        "rather than risk a path-traversal write",
        e.id, e.repo_id);
  }
  for (const auto& [label, value] : path_like_members(e)) {
    if (!util::is_safe_path_component(value)) return unsafe_component_text(e.id, label, value);
  }
  for (const auto& [label, value] : digest_members(e)) {
    if (!util::is_lower_hex_sha256(value)) return unsafe_digest_text(e.id, label, value);
  }
  for (const auto& asset : e.shared_assets) {
    if (!util::is_safe_repo_id(asset.source_repo_id)) {
      return unsafe_repo_text(e.id, "shared_assets[].source_repo_id", asset.source_repo_id);
    }
  }
  if (e.engine_channel) {
    const auto hosts = trusted_download_hosts();
    auto checked = check_download_base(e.engine_channel->download_base, hosts);
    if (const auto* fault = std::get_if<DownloadBaseFault>(&checked)) {
      return download_base_refusal(e.id, e.engine_channel->download_base, *fault, hosts);
    }
    e.engine_channel->download_base = std::move(std::get<std::string>(checked));
  }
  const std::string alias_in_use = fmt::format(
      "claude_alias '{}' is already in use by another model — refusing to apply this manifest entry rather than "
      "silently overwrite its routing",
      e.claude_alias);
  if (other_builtin_row_has(e.id, e.claude_alias, claude_alias_of_row)) return alias_in_use;
  for (const auto& stored : all_entries()) {
    if (stored.id != e.id && stored.claude_alias == e.claude_alias) return alias_in_use;
  }
  for (const auto& reserved : extra_reserved_aliases) {
    if (reserved == e.claude_alias) return alias_in_use;
  }
  if (auto codex_alias = entry_aliases(e).codex; codex_alias && codex_alias_in_use(*codex_alias, e.id)) {
    return fmt::format(
        "codex_alias '{}' is already in use by another model — refusing to apply this manifest entry rather than "
        "silently overwrite its routing",
        *codex_alias);
  }
  return std::nullopt;
}

// Another model is a built-in row or a stored entry of another id.
bool CatalogIndex::codex_alias_in_use(std::string_view alias, std::string_view id) const {
  if (other_builtin_row_has(id, alias, codex_alias_of_row)) return true;
  for (const auto& stored : all_entries()) {
    if (stored.id != id && entry_aliases(stored).codex == alias) return true;
  }
  return false;
}

// An unchanged content version is not counted; a new one is counted up to the cap.
std::optional<std::string> CatalogIndex::count_content_version(const AdapterManifestEntry& e) {
  if (auto stored = get(e.id); stored && stored->content_version == e.content_version) return std::nullopt;
  std::unique_lock lock(generations_mutex_);
  auto it = generations_.find(e.id);
  const std::uint32_t count = it == generations_.end() ? 0 : it->second;
  if (count >= MAX_CONTENT_VERSIONS) {
    return fmt::format(
        "manifest entry '{}' has already had {} distinct content_version updates this process lifetime — refusing "
        "this one rather than leak an unbounded number of model specifications that live until the process ends; "
        "'{}' will keep serving its last-successfully-applied version until Zorvane restarts. A manifest source "
        "needing more updates than this within one process's real lifetime is far more likely a bug or a malicious "
        "source than a genuine update cadence (content_version is meant to be a human-initiated adapter-data "
        "revision — not a per-request value).",
        e.id, MAX_CONTENT_VERSIONS, e.id);
  }
  if (it == generations_.end()) {
    generations_.emplace(e.id, 1);
  } else {
    ++it->second;
  }
  return std::nullopt;
}

Status CatalogIndex::apply_manifest_entry(AdapterManifestEntry entry,
                                          const std::vector<std::string>& extra_reserved_aliases) {
  if (auto refusal = check_entry(entry, extra_reserved_aliases)) return fail(std::move(*refusal));
  if (auto refusal = count_content_version(entry)) return fail(std::move(*refusal));
  std::unique_lock lock(store_mutex_);
  std::string id = entry.id;
  store_.insert_or_assign(std::move(id), std::move(entry));
  revision_.fetch_add(1, std::memory_order_release);
  return {};
}

std::vector<AppliedEntryOutcome> CatalogIndex::apply_entries(std::vector<AdapterManifestEntry> entries) {
  std::vector<AppliedEntryOutcome> outcomes;
  outcomes.reserve(entries.size());
  for (auto& entry : entries) {
    entry.claude_alias = entry_aliases(entry).claude;
    AppliedEntryOutcome outcome{entry.id, entry.claude_alias, std::nullopt};
    if (auto status = apply_manifest_entry(std::move(entry)); !status) outcome.refusal = status.error();
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

std::optional<AdapterManifestEntry> CatalogIndex::get(std::string_view id) const {
  std::shared_lock lock(store_mutex_);
  auto it = store_.find(id);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

std::vector<AdapterManifestEntry> CatalogIndex::all_entries() const {
  std::shared_lock lock(store_mutex_);
  std::vector<AdapterManifestEntry> out;
  out.reserve(store_.size());
  for (const auto& [id, entry] : store_) out.push_back(entry);
  return out;
}

std::optional<AdapterManifestEntry> CatalogIndex::find_by_claude_alias(std::string_view alias) const {
  for (auto& entry : all_entries()) {
    if (entry.claude_alias == alias) return std::move(entry);
  }
  return std::nullopt;
}

std::uint32_t CatalogIndex::content_version_count(std::string_view id) const {
  std::shared_lock lock(generations_mutex_);
  auto it = generations_.find(id);
  return it == generations_.end() ? 0 : it->second;
}

CatalogIndex& instance() {
  static CatalogIndex index;
  return index;
}

std::optional<AdapterManifestEntry> get(std::string_view id) { return instance().get(id); }
std::vector<AdapterManifestEntry> all_entries() { return instance().all_entries(); }
std::optional<AdapterManifestEntry> find_by_claude_alias(std::string_view alias) {
  return instance().find_by_claude_alias(alias);
}

std::filesystem::path shared_asset_path(const std::filesystem::path& data_dir, std::string_view a, std::string_view b) {
  return data_dir / "shared-assets" / std::filesystem::path(a) / std::filesystem::path(b);
}

EntryAliases entry_aliases(const AdapterManifestEntry& entry) {
  const bool llama = is_llama_entry(entry);
  const bool mlx = is_mlx_entry(entry);
  if (auto kept = llama ? builtin_aliases(LLAMA_CATALOG, entry.id) : std::nullopt) return std::move(*kept);
  if (auto kept = mlx ? builtin_aliases(MLX_CATALOG, entry.id) : std::nullopt) return std::move(*kept);
  EntryAliases derived{readable_alias(entry.id, entry.engine_channel ? "gg" : "zv"), std::nullopt};
  if (llama) derived.codex = readable_native_alias(entry.id, "gg");
  if (mlx) derived.codex = readable_native_alias(entry.id, "zv");
  return derived;
}

bool is_safe_path_component(std::string_view text) { return util::is_safe_path_component(text); }

bool passes_capability_check(const AdapterManifestEntry& entry) {
  for (const auto& capability : entry.required_core_capabilities) {
    bool known = false;
    for (std::string_view name : KNOWN_CORE_CAPABILITIES) known = known || name == capability;
    if (!known) return false;
  }
  return true;
}

}  // namespace zv::models
