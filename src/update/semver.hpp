#pragma once
// Semantic versions ("1.2.3", "1.2.3-beta.2+build.7") and their precedence: numeric fields compare as numbers,
// a pre-release sorts before its release, pre-release identifiers compare one by one (numbers below words),
// and build metadata takes no part in the order.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zv::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty for a release
  std::vector<std::string> build;  // build metadata identifiers

  std::string to_string() const;
  // Precedence: equal when only the build metadata differs.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Strict semantic-version text, without a leading "v".
Result<SemVer> parse_semver(std::string_view text);
// The same after any leading "v" characters, as release manifests write versions.
Result<SemVer> parse_release_version(std::string_view text);

}  // namespace zv::update
