#pragma once
// The update manifest the update service answers a check with, read the way the updater accepts it: a version
// (leading "v" characters ignored), optional notes and RFC 3339 publication time, and the package's URL and
// minisign signature, either at the top level or under "platforms" keyed by platform name.

#include <optional>
#include <string>
#include <string_view>

#include "update/semver.hpp"
#include "util/result.hpp"

namespace zv::update {

// What a manifest offers this machine.
struct ReleaseOffer {
  SemVer version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The keys a manifest's "platforms" is searched for, in order: "{os}-{arch}-bin" (a bare executable, the
// package this installer takes), then "{os}-{arch}".
std::string installer_platform_key(std::string_view os, std::string_view arch);
std::string platform_key(std::string_view os, std::string_view arch);

// The offer, or the reason the manifest is refused.
Result<ReleaseOffer> read_update_manifest(std::string_view body, std::string_view os, std::string_view arch);

// "1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00": a full RFC 3339 date-time with a valid calendar date.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace zv::update
