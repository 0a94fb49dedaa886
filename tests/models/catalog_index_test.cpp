/*
 * Applies manifest entries to a CatalogIndex and checks which ones are stored and which are
 * refused, often comparing the refusal text in full. JSON from the fixtures is altered by a test,
 * turned into an entry by read_entry and handed to the index, which answers with one outcome per
 * entry, carrying its id, its claude alias and an optional refusal. The tests then query the index
 * as well, because a refusal must leave the stored entries and the version counts as they were.
 * Several tests run their cases against one shared index, so the order of those cases is part of
 * what they check.
 */
#include "models/catalog_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "models/llama_catalog.hpp"
#include "models/manifest_fixtures.hpp"
#include "models/mlx_catalog.hpp"

using namespace zv::models;

namespace {

using namespace zv;
using zv::testing::Json;
using zv::testing::kDigest;
using zv::testing::llama_entry;
using zv::testing::mlx_entry;
using zv::testing::read_entry;

// Held as a string_view, which has no + with a string here, so each use wraps it in std::string
// before joining it to the text.
constexpr std::string_view kDash = "\xE2\x80\x94";  // the em dash the refusal texts use

// Sends one entry through the same batch call that a whole document uses. The at(0) throws if the
// index returns no outcome, so a lost outcome fails the test instead of reading past the end.
AppliedEntryOutcome apply_one(CatalogIndex& index, const Json& entry) {
  auto outcomes = index.apply_entries({read_entry(entry)});
  return outcomes.at(0);
}

// Builds the drafter part of an entry. Storage comes in two forms, the string
// "same_dir_as_base_model" or an object with own_directory, so it is passed as JSON. Without a
// kind the key is left out altogether rather than set to null, which is how the tests get a
// drafter that declares none.
Json drafter(std::optional<std::string> kind, Json storage) {
  Json d = {{"display_name", "Draft"}, {"repo_id", "org/draft"}, {"size_bytes", 1},
            {"required_ram_bytes", 1}, {"storage", storage},     {"risk_tier", "experimental"}};
  if (kind) d["kind"] = *kind;
  return d;
}

// Builds the full refusal for a value that must be a single path component. The label is the
// field's path within the entry, such as drafter.filename, and the value goes in unescaped, so a
// newline in the value is expected as a newline in the text.
std::string component_refusal(const std::string& id, const std::string& label, const std::string& value) {
  return "manifest entry '" + id + "' has an unsafe value for '" + label + "' ('" + value + "') " + std::string(kDash) +
         " must be a single, plain path component (no '/', '\\', '..', not absolute, not empty); refusing to "
         "apply rather than risk a path-traversal write";
}

// Builds the refusal for the entry's own repo_id. Repositories of drafters and shared assets are
// held to the same rule but refused with a shorter text, which their cases spell out themselves.
std::string repo_refusal(const std::string& id, const std::string& value) {
  return "manifest entry '" + id + "' has an unsafe value for 'repo_id' ('" + value + "') " + std::string(kDash) +
         " must be exactly two plain path components joined by a single '/' (org/repo, no '\\', no '..', not "
         "absolute, neither half empty); refusing to apply rather than risk a path-traversal write";
}

// Takes a valid fixture per case, spoils it and expects one exact refusal. Cases with two faults
// show which check runs first: an entry with id "a/b" and repo_id "org" is refused for its
// repository, although the id is no plain component either. Reordering the checks in the index
// would therefore change the texts expected here.
TEST(CatalogIndexApply, ChecksInOrderWithTheirTexts) {
  const std::string mlx_kind_tail =
      ". An unspecified kind used to be silently treated as DFlash2, routing an MTP head to `dflash serve` (100% "
      "load failure).";
  struct Case {
    std::string name;
    Json entry;
    // Runs on a copy of the entry. Some of these lambdas capture the test's local own by
    // reference, so they may be called only while the test function is running.
    std::function<void(Json&)> change;
    std::string refusal;  // empty: applied
  };
  const Json own = {{"own_directory", "draft-dir"}};
  const Case cases[] = {
      {"valid llama entry", llama_entry("g1"), [](Json&) {}, ""},
      {"valid mlx entry", mlx_entry("m1"), [](Json&) {}, ""},
      {"mlx drafter without kind", mlx_entry("m1"), [&](Json& e) { e["drafter"] = drafter(std::nullopt, own); },
       "'m1': an MLX drafter must declare drafter.kind as \"dflash2\" or \"mlx_mtp\" " + std::string(kDash) +
           " got None" + mlx_kind_tail},
      {"mlx drafter of gguf kind", mlx_entry("m1"), [&](Json& e) { e["drafter"] = drafter("llama_gguf", own); },
       "'m1': an MLX drafter must declare drafter.kind as \"dflash2\" or \"mlx_mtp\" " + std::string(kDash) +
           " got Some(LlamaGguf)" + mlx_kind_tail},
      {"llama drafter without kind", llama_entry("g1"),
       [&](Json& e) { e["drafter"] = drafter(std::nullopt, "same_dir_as_base_model"); }, ""},
      {"mlx drafter in the base directory", mlx_entry("m1"),
       [&](Json& e) { e["drafter"] = drafter("mlx_mtp", "same_dir_as_base_model"); },
       "'m1': an MLX drafter must use own_directory storage"},
      {"mlx drafter in its own directory", mlx_entry("m1"), [&](Json& e) { e["drafter"] = drafter("dflash2", own); },
       ""},
      {"drafter repository", llama_entry("g1"),
       [&](Json& e) {
         // This drafter's kind and storage are good, which leaves two faults in the entry, both of
         // them repositories.
         e["drafter"] = drafter("llama_gguf", own);
         e["drafter"]["repo_id"] = "../x";
         e["repo_id"] = "bad";  // the drafter's repository is checked first
       },
       "manifest entry 'g1' has an unsafe value for 'drafter.repo_id' ('../x') " + std::string(kDash) +
           " must be org/repo, the same rule as the base 'repo_id'; refusing to apply rather than risk a "
           "path-traversal write"},
      {"repository before path components", llama_entry("a/b"), [](Json& e) { e["repo_id"] = "org"; },
       repo_refusal("a/b", "org")},
      {"fetched id with a slash", llama_entry("org/model"), [](Json&) {},
       component_refusal("org/model", "id", "org/model")},
      {"gguf file before dir_name", llama_entry("g1"),
       [](Json& e) {
         // Both names are unsafe, but the expected text speaks of gguf_filename with "..", so
         // dir_name must not be looked at before it.
         e["gguf_filename"] = "..";
         e["dir_name"] = "a/b";
       },
       component_refusal("g1", "gguf_filename", "..")},
      {"mmproj", llama_entry("g1"), [](Json& e) { e["mmproj_filename"] = "/etc/passwd"; },
       component_refusal("g1", "mmproj_filename", "/etc/passwd")},
      {"drafter file", llama_entry("g1"),
       [&](Json& e) {
         // The value is the three characters a, backslash, b. A backslash counts as a separator
         // although the paths here are written with "/".
         e["drafter"] = drafter("llama_gguf", "same_dir_as_base_model");
         e["drafter"]["filename"] = "a\\b";
       },
       component_refusal("g1", "drafter.filename", "a\\b")},
      {"drafter directory", llama_entry("g1"),
       [&](Json& e) {
         // A lone "." contains no separator, yet as a directory name it would mean the parent
         // directory itself, so it is refused like "..".
         e["drafter"] = drafter("llama_gguf", {{"own_directory", "."}});
       },
       component_refusal("g1", "drafter.storage.own_directory", ".")},
      {"engine tag", llama_entry("g1"), [](Json& e) { e["engine_channel"]["tag"] = "b1/.."; },
       component_refusal("g1", "engine_channel.tag", "b1/..")},
      {"x86 archive", llama_entry("g1"),
       [](Json& e) {
         // The digest and size are good, which leaves the empty filename as the fault. The text
         // then shows an empty pair of quotes.
         e["engine_channel"]["macos_x86_64"] = {{"filename", ""}, {"sha256", kDigest}, {"size_bytes", 1}};
       },
       component_refusal("g1", "engine_channel.macos_x86_64.filename", "")},
      {"shared asset file with a control character", llama_entry("g1"),
       [](Json& e) {
         // The outer braces make an array and the inner ones its single object, so shared_assets
         // is a list of one asset.
         e["shared_assets"] = {{{"content_sha256", kDigest}, {"filename", "a\nb"}, {"source_repo_id", "org/x"}}};
       },
       component_refusal("g1", "shared_assets[].filename", "a\nb")},
      {"shared asset digest", llama_entry("g1"),
       [](Json& e) {
         // The digest is checked as strictly as a file name because shared_asset_path uses it as a
         // directory name. The next case shows that length is not enough: 64 capital A's are
         // refused too, since the digits must be lower-case.
         e["shared_assets"] = {{{"content_sha256", "../../x"}, {"filename", "f"}, {"source_repo_id", "org/x"}}};
       },
       "manifest entry 'g1' has an unsafe value for 'shared_assets[].content_sha256' ('../../x') " +
           std::string(kDash) +
           " must be exactly 64 lower-case hexadecimal digits; refusing to apply rather than risk a path-traversal "
           "write"},
      {"archive digest", llama_entry("g1"),
       [](Json& e) { e["engine_channel"]["macos_aarch64"]["sha256"] = std::string(64, 'A'); },
       "manifest entry 'g1' has an unsafe value for 'engine_channel.macos_aarch64.sha256' ('" + std::string(64, 'A') +
           "') " + std::string(kDash) +
           " must be exactly 64 lower-case hexadecimal digits; refusing to apply rather than risk a path-traversal "
           "write"},
      {"shared asset repository", llama_entry("g1"),
       [](Json& e) {
         // The value has three components where the rule wants exactly two, so a repository nested
         // one level deeper is refused.
         e["shared_assets"] = {{{"content_sha256", kDigest}, {"filename", "f"}, {"source_repo_id", "org/a/b"}}};
       },
       "manifest entry 'g1' has an unsafe value for 'shared_assets[].source_repo_id' ('org/a/b') " +
           std::string(kDash) +
           " must be org/repo, the same rule as the base 'repo_id'; refusing to apply rather than risk a "
           "path-traversal write"},
      {"download base", llama_entry("g1"),
       [](Json& e) { e["engine_channel"]["download_base"] = "http://github.com/x"; },
       "manifest entry 'g1' has an untrusted engine_channel.download_base ('http://github.com/x') " +
           std::string(kDash) +
           " must be a real https:// URL on one of Zorvane's own trusted hosts (github.com); "
           "refusing to apply rather than risk downloading and executing an attacker-controlled binary"},
      {"mlx entry ignores the download rule", mlx_entry("m1"), [](Json&) {}, ""},
  };
  // A new index per case keeps aliases and version counts of one case from affecting the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogIndex index;
    Json entry = c.entry;
    // The table is const, so the change is made to the copy taken above. The id is read from that
    // copy further down, which is sound because no case changes it.
    c.change(entry);
    const AppliedEntryOutcome outcome = apply_one(index, entry);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so refusal is not
      // dereferenced for an entry that was applied.
      EXPECT_TRUE(outcome.applied()) << *outcome.refusal;
      EXPECT_TRUE(index.get(entry["id"].get<std::string>()));
    } else {
      // Fatal on purpose: the next line dereferences refusal, which an applied entry does not
      // have.
      ASSERT_FALSE(outcome.applied());
      EXPECT_EQ(*outcome.refusal, c.refusal);
      // A refused entry must leave no trace: nothing is stored, and its content_version is not
      // counted towards the limit on versions.
      EXPECT_TRUE(index.all_entries().empty());
      EXPECT_EQ(index.content_version_count(entry["id"].get<std::string>()), 0u);
    }
  }
}

// Runs the two path rules over more spellings. For a repository, a missing half, a third
// component, a backslash and a "." or ".." half are all refused.
TEST(CatalogIndexApply, RepositoryAndDirectoryForms) {
  for (const char* repo : {"org", "org/", "/repo", "org/a/b", "org/..", "org\\repo", "./repo"}) {
    CatalogIndex index;
    Json e = llama_entry("g1");
    e["repo_id"] = repo;
    // Compares the optional itself with the expected string. If the entry were applied, the empty
    // optional would simply be unequal, with nothing dereferenced.
    EXPECT_EQ(apply_one(index, e).refusal, repo_refusal("g1", repo)) << repo;
  }
  // "a..b" is one ordinary component to a file system, but the rule refuses two dots in a row
  // anywhere in the value, not just as the whole name.
  for (const char* dir : {".", "..", "a/b", "a..b", ""}) {
    CatalogIndex index;
    Json e = mlx_entry("m1");
    e["dir_name"] = dir;
    EXPECT_EQ(apply_one(index, e).refusal, component_refusal("m1", "dir_name", dir)) << dir;
  }
  // The counterpart of the list above: a single dot inside a name is allowed, so names with an
  // extension pass.
  CatalogIndex index;
  Json e = mlx_entry("m1");
  e["dir_name"] = "a.b";
  EXPECT_TRUE(apply_one(index, e).applied());
}

// Covers the list of trusted hosts, the check of a URL against that list and the form in which an
// accepted URL is stored.
TEST(CatalogIndexApply, DownloadBase) {
  // The service's own address adds its host, in lower case, and its port to the list that starts
  // with github.com.
  const auto hosts = trusted_download_hosts("https://Updates.Example:8443");
  EXPECT_EQ(hosts, (std::vector<TrustedDownloadHost>{{"github.com", std::nullopt}, {"updates.example", 8443}}));
  // Without a service address only github.com is left, so an empty setting adds no empty host.
  EXPECT_EQ(trusted_download_hosts(""), (std::vector<TrustedDownloadHost>{{"github.com", std::nullopt}}));
  // Port 443 is the default for https and is recorded as no port, so both ways of writing the
  // address give the same list.
  EXPECT_EQ(trusted_download_hosts("https://updates.example:443"),
            (std::vector<TrustedDownloadHost>{{"github.com", std::nullopt}, {"updates.example", std::nullopt}}));
  struct Case {
    std::string url;
    std::optional<std::string> normalised;  // none: refused
  };
  // A listed host is accepted on the standard port, named or not, and on the extra port listed for
  // that same host. With hosts as above, updates.example passes without a port, with 443 and with
  // 8443 but not with 8444, and github.com:8443 fails because 8443 belongs to the other host.
  // Accepted URLs come back normalised: scheme and host in lower case, path case kept, "/a/../b"
  // reduced to "/b", and a named 443 left in place.
  const Case cases[] = {
      {"https://github.com/ggml-org/llama.cpp/releases/download/b1",
       "https://github.com/ggml-org/llama.cpp/releases/download/b1"},
      {"HTTPS://GitHub.COM/Org/Builds", "https://github.com/Org/Builds"},
      {"https://updates.example/engines/b9", "https://updates.example/engines/b9"},
      {"https://github.com/a/../b", "https://github.com/b"},
      {"http://github.com/x", std::nullopt},
      {"https://evilgithub.com/x", std::nullopt},
      {"https://github.com.evil.example/x", std::nullopt},
      {"https://github.com./x", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"https://github.com:443/x", "https://github.com:443/x"},  // the standard port, named
      {"https://github.com:8443/x", std::nullopt},
      {"https://updates.example:8443/engines/b9", "https://updates.example:8443/engines/b9"},  // the service itself
      {"https://updates.example:443/engines/b9", "https://updates.example:443/engines/b9"},
      {"https://updates.example:8444/engines/b9", std::nullopt},
      {"https://user@updates.example:8443/engines/b9", std::nullopt},
      {"https://github.com:/x", std::nullopt},
      {"https://user@github.com/x", std::nullopt},
      {"https://user:pw@github.com/x", std::nullopt},
      {"https://evil.example\\@github.com/x", std::nullopt},
      {"https://github.com/x y", std::nullopt},
      {" https://github.com/x", std::nullopt},
      {"https://github.com/\x01x", std::nullopt},
      {"https:///x", std::nullopt},
      {"https:github.com/x", std::nullopt},
      {"https://git%68ub.com/x", "https://github.com/x"},  // the host as the downloader will use it
      {"https://127.0.0.1/x", std::nullopt},
      {"https://[::1]/x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_download_base(c.url, hosts), c.normalised) << c.url;
  }

  // The host is given in mixed case and the URL in another mix, so a match shows that case is
  // ignored on both sides. This list replaces the one the index would otherwise use.
  CatalogIndex index({{"Builds.Example", std::nullopt}});
  Json e = llama_entry("g1");
  e["engine_channel"]["download_base"] = "HTTPS://BUILDS.example/b1";
  ASSERT_TRUE(apply_one(index, e).applied());
  // The stored entry holds the normalised URL, not the text from the manifest, so later users get
  // the form that was checked.
  EXPECT_EQ(index.get("g1")->engine_channel->download_base, "https://builds.example/b1");
}

// A claude alias is built from the letters and digits of the id, letters in pairs and digits
// apart. "org-abc1" and "orgabc1" both shrink to orgabc1 and so to or-ga-bc-1, with "gg" added for
// an entry that has an engine channel. The alias routes requests, so two models must not share
// one.
TEST(CatalogIndexApply, ClaudeAliasCollisions) {
  CatalogIndex index;
  // Different ids with the same chunks: the first is stored, the second refused.
  auto outcomes = index.apply_entries({read_entry(llama_entry("org-abc1")), read_entry(llama_entry("orgabc1"))});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].applied());
  EXPECT_EQ(outcomes[1].id, "orgabc1");
  EXPECT_EQ(outcomes[1].claude_alias, "claude-or-ga-bc-1-gg");
  EXPECT_EQ(outcomes[1].refusal,
            "claude_alias 'claude-or-ga-bc-1-gg' is already in use by another model " + std::string(kDash) +
                " refusing to apply this manifest entry rather than silently overwrite its routing");
  // The first holder keeps the alias and the refused id is unknown to the index.
  EXPECT_EQ(index.get("org-abc1")->claude_alias, "claude-or-ga-bc-1-gg");
  EXPECT_FALSE(index.get("orgabc1"));

  // The same id again is no collision with itself.
  EXPECT_TRUE(index.apply_entries({read_entry(llama_entry("org-abc1", "v2"))}).at(0).applied());

  // The built-in aliases of both catalogs are taken.
  for (const char* alias : {"claude-qw-en3627b-q4kxl-gg", "claude-ge-mma426ba4b-qat4bit-zv"}) {
    // The alias is written straight into an entry whose id clashes with nothing, so a refusal can
    // come from the alias alone. apply_manifest_entry uses the alias it finds in the entry.
    AdapterManifestEntry entry = read_entry(llama_entry("fresh"));
    entry.claude_alias = alias;
    auto status = index.apply_manifest_entry(entry);
    ASSERT_FALSE(status.ok()) << alias;
    // Looks just for the alias within the text; the full wording is compared above.
    EXPECT_NE(status.error().find(alias), std::string::npos);
  }

  AdapterManifestEntry reserved = read_entry(llama_entry("fresh"));
  reserved.claude_alias = "claude-fr-es-h-gg";
  // The second argument lists further aliases to treat as taken, beyond those of the index and the
  // built-in catalogs.
  EXPECT_FALSE(index.apply_manifest_entry(reserved, {"claude-fr-es-h-gg"}).ok());
  // The same entry is accepted once the list names a different alias, so the list was the sole
  // reason for the refusal above.
  EXPECT_TRUE(index.apply_manifest_entry(reserved, {"claude-other-gg"}).ok());

  // MLX entries (no engine channel) take the "zv" suffix.
  EXPECT_EQ(index.apply_entries({read_entry(mlx_entry("acme-mlx"))}).at(0).claude_alias, "claude-ac-me-ml-x-zv");
}

// A codex alias is derived from the first eight letters and digits of the id, so ids that differ only after them
// share it; the entry whose codex alias another model already has is refused as a clashing claude alias is.
TEST(CatalogIndexApply, CodexAliasCollisions) {
  struct Case {
    std::string name;
    Json entry;
    std::optional<std::string> taken_alias;  // none: applied
  };
  // This entry shows the two aliases ending differently: claude-ac-me-on-e-gg but ac-me-on-e-zv.
  // Id "acmeone" without a channel then derives claude-ac-me-on-e-zv, which is free, so what stops
  // it is the codex alias.
  Json mlx_with_channel = mlx_entry("acme-one");
  mlx_with_channel["engine_channel"] = llama_entry("x")["engine_channel"];
  // In the first case the id's first eight letters and digits are qwen3627, giving qw-en-3627 and
  // "gg", an alias that a built-in row of another id holds. The MLX case gets the same chunks with
  // "zv".
  const Case cases[] = {
      {"a new id with a built-in GGUF row's alias", llama_entry("qwen3.6-27b-iq4-xs-gguf"), "qw-en-3627-gg"},
      {"a new id with a built-in MLX row's alias", mlx_entry("qwen3.6-27b-new-mlx"), "qw-en-3627-zv"},
      // Its claude alias takes "gg" for its engine channel, its codex alias "zv" for its engine.
      {"an MLX entry with an engine channel", mlx_with_channel, std::nullopt},
      {"another id with that stored entry's alias", mlx_entry("acmeone"), "ac-me-on-e-zv"},
      {"the stored entry's own id again", mlx_entry("acme-one", "v2"), std::nullopt},
  };
  // One index serves the whole table. The fourth and fifth cases depend on the entry stored by the
  // third, so the rows cannot be reordered freely.
  CatalogIndex index;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppliedEntryOutcome outcome = apply_one(index, c.entry);
    if (!c.taken_alias) {
      EXPECT_TRUE(outcome.applied()) << *outcome.refusal;
      continue;
    }
    EXPECT_EQ(outcome.refusal, "codex_alias '" + *c.taken_alias + "' is already in use by another model " +
                                   std::string(kDash) +
                                   " refusing to apply this manifest entry rather than silently overwrite its routing");
    // An id that was refused must not be found afterwards, even though the index already holds
    // other entries.
    EXPECT_FALSE(index.get(outcome.id));
  }
}

// An entry that takes a built-in row's place keeps that row's claude and codex aliases, whatever its id would
// derive (for three rows the derived codex alias is another row's), and has nothing to be refused for. An entry
// that takes no built-in row's place derives its aliases and is refused when they name another model.
TEST(CatalogIndexApply, AnEntryTakingABuiltinRowsPlaceKeepsItsAliases) {
  struct Case {
    Json entry;
    std::string claude_alias;
    std::string codex_alias;
  };
  // The table is filled from the catalogs themselves, so a row added to either one is tested
  // without a change here.
  std::vector<Case> cases;
  for (const auto& row : LLAMA_CATALOG) cases.push_back({llama_entry(row.id), row.claude_alias, row.codex_alias});
  for (const auto& row : MLX_CATALOG) cases.push_back({mlx_entry(row.id), row.claude_alias, row.codex_alias});
  // The entries gather in one index, so each must also get along with the ones applied before it.
  // This would fail if two rows shared an alias.
  CatalogIndex index;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry["id"].get<std::string>());
    const AppliedEntryOutcome outcome = apply_one(index, c.entry);
    EXPECT_TRUE(outcome.applied()) << *outcome.refusal;
    EXPECT_EQ(outcome.claude_alias, c.claude_alias);
    const auto stored = index.get(outcome.id);
    // The word "none" stands in for a missing entry, so a failed lookup shows up as an unequal
    // string instead of dereferencing an empty result.
    EXPECT_EQ(stored ? stored->claude_alias : "none", c.claude_alias);
    EXPECT_EQ(stored ? entry_aliases(*stored).codex : "none", c.codex_alias);
    // Looks the entry up the other way round: the alias has to lead back to the entry that was
    // just stored.
    const auto found = index.find_by_claude_alias(c.claude_alias);
    EXPECT_EQ(found ? found->id : "none", outcome.id);
  }

  // The outcome carries the derived claude alias even when the entry is refused, so both aliases
  // can be checked.
  struct Refused {
    Json entry;
    std::string claude_alias;
    std::string taken_codex_alias;
  };
  // These run against the index filled above. The claude aliases they derive are free, and the
  // refusal comes from the codex alias.
  const Refused refused[] = {
      // Not a built-in id: its letter case differs.
      {llama_entry("Qwen3.6-27B-Q3-K-M-GGUF"), "claude-qw-en-3627-gg", "qw-en-3627-gg"},
      // A built-in GGUF id in an MLX entry: the MLX catalog has no row of that id.
      {mlx_entry("qwen3.6-27b-ud-q4-k-xl-gguf", "v2"), "claude-qw-en-3627-zv", "qw-en-3627-zv"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.entry["id"].get<std::string>());
    const AppliedEntryOutcome outcome = apply_one(index, c.entry);
    EXPECT_EQ(outcome.claude_alias, c.claude_alias);
    EXPECT_EQ(outcome.refusal, "codex_alias '" + c.taken_codex_alias + "' is already in use by another model " +
                                   std::string(kDash) +
                                   " refusing to apply this manifest entry rather than silently overwrite its routing");
  }
  // The MLX entry refused above has the same id as the entry stored for the first GGUF row. Its
  // refusal must leave that entry and its alias in place.
  EXPECT_EQ(index.get("qwen3.6-27b-ud-q4-k-xl-gguf")->claude_alias, LLAMA_CATALOG[0].claude_alias);
}

// Applying v1 twice counts once, and v2 to v50 add 49 more, which brings g1 exactly to the limit
// of 50. From there any change of version is refused, while the stored version can still be
// applied again.
TEST(CatalogIndexApply, ContentVersionsAreCountedAndCapped) {
  CatalogIndex index;
  ASSERT_TRUE(apply_one(index, llama_entry("g1", "v1")).applied());
  ASSERT_TRUE(apply_one(index, llama_entry("g1", "v1")).applied());
  EXPECT_EQ(index.content_version_count("g1"), 1u);
  for (int v = 2; v <= 50; ++v) {
    ASSERT_TRUE(apply_one(index, llama_entry("g1", "v" + std::to_string(v))).applied()) << v;
    EXPECT_EQ(index.get("g1")->content_version, "v" + std::to_string(v));
  }
  EXPECT_EQ(index.content_version_count("g1"), 50u);
  // Re-applying the stored version is not a new one.
  EXPECT_TRUE(apply_one(index, llama_entry("g1", "v50")).applied());

  // The 51st version is the first one over the limit.
  const auto refused = apply_one(index, llama_entry("g1", "v51"));
  EXPECT_EQ(refused.refusal,
            "manifest entry 'g1' has already had 50 distinct content_version updates this process lifetime " +
                std::string(kDash) +
                " refusing this one rather than leak an unbounded number of model specifications that live until "
                "the process ends; 'g1' will keep serving its last-successfully-applied version until Zorvane "
                "restarts. A manifest source needing more updates than this within one process's real lifetime is "
                "far more likely a bug or a malicious source than a genuine update cadence (content_version is "
                "meant to be a human-initiated adapter-data revision " +
                std::string(kDash) + " not a per-request value).");
  // Reaching the limit does not remove the model: it goes on with the last accepted version, and
  // the refused one is not counted.
  EXPECT_EQ(index.get("g1")->content_version, "v50");
  EXPECT_EQ(index.content_version_count("g1"), 50u);
  // An older version is just as new to the count.
  EXPECT_FALSE(apply_one(index, llama_entry("g1", "v1")).applied());
  // Other ids have their own counts.
  EXPECT_TRUE(apply_one(index, llama_entry("g2", "v51")).applied());
}

// A version is new when it differs from the one stored at that moment, not when it was never seen
// before. The sequence a, b, a, b therefore counts four, where a set of versions seen would hold
// two.
TEST(CatalogIndexApply, AlternatingVersionsCountEveryChange) {
  CatalogIndex index;
  for (const char* v : {"a", "b", "a", "b"}) ASSERT_TRUE(apply_one(index, llama_entry("g1", v)).applied());
  EXPECT_EQ(index.content_version_count("g1"), 4u);
}

// The entry's fields are checked before its version is counted or stored, so a faulty update costs
// nothing: v1 stays and the count remains 1.
TEST(CatalogIndexApply, RefusalKeepsTheStoredVersion) {
  CatalogIndex index;
  ASSERT_TRUE(apply_one(index, llama_entry("g1", "v1")).applied());
  Json bad = llama_entry("g1", "v2");
  bad["repo_id"] = "nope";
  EXPECT_FALSE(apply_one(index, bad).applied());
  EXPECT_EQ(index.get("g1")->content_version, "v1");
  EXPECT_EQ(index.content_version_count("g1"), 1u);
}

// A whole catalog check: read the document, then apply its entries in order.
TEST(CatalogIndexApply, DocumentsEndToEnd) {
  // The text in refusal_part is looked at only for entries expected to be refused; the applied
  // ones leave it empty.
  struct Expected {
    std::string id;
    std::string alias;
    bool applied;
    std::string refusal_part;
  };
  struct Case {
    std::string name;
    Json entries;
    std::string read_error_part;  // the document is refused as a whole
    std::vector<Expected> outcomes;
    std::size_t stored;
  };
  // The two bad entries fail at different stages. This one can be read and is refused later by the
  // index, on its own, while the one without a role cannot be read and takes its whole document
  // down.
  Json bad_repo = mlx_entry("m2");
  bad_repo["repo_id"] = "m2";
  Json no_role = llama_entry("g2");
  no_role.erase("role");
  // In the last case g-1 follows g1 and derives the same alias, claude-g-1-gg, so the earlier
  // entry wins. m1 comes after two refusals and is still applied, which makes two stored entries
  // out of four.
  const Case cases[] = {
      {"two good entries",
       Json::array({llama_entry("g1"), mlx_entry("m1")}),
       "",
       {{"g1", "claude-g-1-gg", true, ""}, {"m1", "claude-m-1-zv", true, ""}},
       2},
      {"one malformed entry refuses the document",
       Json::array({llama_entry("g1"), no_role, mlx_entry("m1")}),
       "missing field `role` at line 1 column ",
       {},
       0},
      {"entries are refused one at a time",
       Json::array({llama_entry("g1"), bad_repo, llama_entry("g-1"), mlx_entry("m1")}),
       "",
       {{"g1", "claude-g-1-gg", true, ""},
        {"m2", "claude-m-2-zv", false, "has an unsafe value for 'repo_id' ('m2')"},
        {"g-1", "claude-g-1-gg", false, "claude_alias 'claude-g-1-gg' is already in use"},
        {"m1", "claude-m-1-zv", true, ""}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogIndex index;
    auto doc = parse_adapter_manifest_document(zv::testing::document(c.entries).dump());
    if (!c.read_error_part.empty()) {
      ASSERT_FALSE(doc.ok());
      // A rfind that may match only at position 0 tests for a prefix. The expected text stops
      // before the column number, which would change with the fixtures.
      EXPECT_EQ(doc.error().rfind(c.read_error_part, 0), 0u) << doc.error();
    } else {
      ASSERT_TRUE(doc.ok()) << doc.error();
      const auto outcomes = index.apply_entries(std::move(doc->entries));
      // The sizes must agree before the loop, since it indexes both lists with the same counter.
      ASSERT_EQ(outcomes.size(), c.outcomes.size());
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].id, c.outcomes[i].id);
        EXPECT_EQ(outcomes[i].claude_alias, c.outcomes[i].alias);
        EXPECT_EQ(outcomes[i].applied(), c.outcomes[i].applied);
        if (!c.outcomes[i].applied) {
          EXPECT_NE(outcomes[i].refusal->find(c.outcomes[i].refusal_part), std::string::npos) << *outcomes[i].refusal;
        }
      }
    }
    // Stands outside the branch so that a document refused as a whole is also seen to store
    // nothing.
    EXPECT_EQ(index.all_entries().size(), c.stored);
  }
}

TEST(CatalogIndexLookups, GetAllAndAlias) {
  CatalogIndex index;
  EXPECT_FALSE(index.get("g1"));  // a new index, like a restart, knows no fetched entry
  EXPECT_TRUE(index.all_entries().empty());
  auto outcomes = index.apply_entries({read_entry(llama_entry("g1")), read_entry(mlx_entry("m1"))});
  ASSERT_TRUE(outcomes[0].applied() && outcomes[1].applied());
  EXPECT_EQ(index.all_entries().size(), 2u);
  EXPECT_EQ(index.find_by_claude_alias("claude-g-1-gg")->id, "g1");
  EXPECT_EQ(index.find_by_claude_alias("claude-m-1-zv")->id, "m1");
  // The suffix is part of the alias: m1 is an MLX entry, so its chunks with "gg" find nothing.
  EXPECT_FALSE(index.find_by_claude_alias("claude-m-1-gg"));
  // Ids are compared with their letter case, so "G1" is not "g1".
  EXPECT_FALSE(index.get("G1"));
}

// An entry passes when each capability it requires is known. An empty list passes, the names are
// case-sensitive, and one unknown name among known ones is enough to fail.
TEST(CatalogIndexHelpers, CapabilityCheck) {
  struct Case {
    std::vector<std::string> required;
    bool passes;
  };
  const Case cases[] = {
      {{}, true},
      {{"mmproj", "swa-full"}, true},
      {{"spec-type", "cache-ram", "moe-stream", "spec-draft-ngl", "spec-draft-model"}, true},
      {{"MMPROJ"}, false},
      {{"mmproj", "teleport"}, false},
  };
  for (const auto& c : cases) {
    AdapterManifestEntry entry;
    entry.required_core_capabilities = c.required;
    EXPECT_EQ(passes_capability_check(entry), c.passes) << ::testing::PrintToString(c.required);
  }
}

// The path is made of the data directory, shared-assets, the digest and the file name. It holds no
// model id, so models that name the same asset get the same path.
TEST(CatalogIndexHelpers, SharedAssetPath) {
  EXPECT_EQ(shared_asset_path("/data", kDigest, "mmproj.gguf"),
            std::filesystem::path("/data/shared-assets/" + kDigest + "/mmproj.gguf"));
  EXPECT_TRUE(is_safe_path_component("model.gguf"));
  EXPECT_FALSE(is_safe_path_component("a..b"));
}

}  // namespace
