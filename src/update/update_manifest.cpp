/*
 * Reads the update service's JSON reply into the one release offered to this machine, or the
 * reason it is refused. The reader checks the version and the optional publication date first,
 * then picks the package from the platform map or the top-level fields, and last tests the chosen
 * URL. The signature is passed on as text and is not verified at this stage.
 */
#include "update/update_manifest.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <map>

#include "json/json.hpp"
#include "util/text.hpp"

namespace zv::update {

namespace {

struct PlatformPackage {
  std::string url;
  std::string signature;

  static constexpr std::string_view json_name = "PlatformPackage";
  static PlatformPackage from_json(const json::Object& o) {
    return {o.required<std::string>("url"), o.required<std::string>("signature")};
  }
};

struct ManifestDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformPackage>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  static constexpr std::string_view json_name = "ManifestDocument";
  static ManifestDocument from_json(const json::Object& o) {
    return {o.required<std::string>("version"),  o.optional<std::string>("notes"),
            o.optional<std::string>("pub_date"), o.optional<std::map<std::string, PlatformPackage>>("platforms"),
            o.optional<std::string>("url"),      o.optional<std::string>("signature")};
  }
};

// Reads `count` digits at `at` into `out`; false when they are not all digits.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  // The length test makes the later indexing valid, so callers may ask for digits beyond the end
  // and get false.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// `month` must already be 1 to 12, as it indexes the table. February has 29 days in 2024 and 2000,
// but 28 in 1900, which divides by 100 and not by 400.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Status checked_download_url(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() ||
      (!util::ascii_iequals(parsed->scheme(), "https") && !util::ascii_iequals(parsed->scheme(), "http"))) {
    return fail(fmt::format("the update manifest's package URL \"{}\" is not an http or https URL", url));
  }
  return {};
}

}  // namespace

std::string installer_platform_key(std::string_view os, std::string_view arch) {
  return fmt::format("{}-{}-bin", os, arch);
}

std::string platform_key(std::string_view os, std::string_view arch) { return fmt::format("{}-{}", os, arch); }

bool is_rfc3339_date_time(std::string_view t) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test stands before the first direct index. The shortest accepted
  // form, "1985-04-12T23:20:50Z", has 20 characters, so index 19 exists after this check.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return false;
  }
  // The month is tested before days_in_month uses it. Second 60 is let through for leap seconds,
  // without checking that one occurred at that time.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (t[at] == '.') {
    const std::size_t first = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A dot needs at least one digit after it, so "23:20:50.Z" is refused.
    if (at == first) return false;
  }
  // When the digits run to the end this is empty, and the tests below refuse it: a date-time
  // without an offset does not pass.
  std::string_view offset = t.substr(at);
  if (offset == "Z" || offset == "z") return true;
  int offset_hours = 0, offset_minutes = 0;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2, offset_hours) &&
         offset[3] == ':' && digits(offset, 4, 2, offset_minutes) && offset_hours <= 23 && offset_minutes <= 59;
}

Result<ReleaseOffer> read_update_manifest(std::string_view body, std::string_view os, std::string_view arch) {
  auto document = json::read<ManifestDocument>(body);
  if (!document) return fail(fmt::format("couldn't read the update manifest: {}", document.error()));
  ManifestDocument& m = document.value();
  auto version = parse_release_version(m.version);
  if (!version) return fail(fmt::format("the update manifest's version is refused: {}", version.error()));
  if (m.pub_date && !is_rfc3339_date_time(*m.pub_date)) {
    return fail(fmt::format("the update manifest's pub_date \"{}\" is not an RFC 3339 date-time", *m.pub_date));
  }
  ReleaseOffer offer{std::move(version).value(), std::move(m.notes), {}, {}};
  // Once "platforms" is present, even empty, the top-level url and signature are not consulted; a
  // platform it does not list is an error, not a fallback.
  if (m.platforms) {
    const std::string keys[] = {installer_platform_key(os, arch), platform_key(os, arch)};
    // For linux and x86_64 this tries "linux-x86_64-bin", then "linux-x86_64", so the bare
    // executable wins when both are listed.
    auto found = m.platforms->find(keys[0]);
    if (found == m.platforms->end()) found = m.platforms->find(keys[1]);
    if (found == m.platforms->end()) {
      return fail(
          fmt::format("the platform `{}` or `{}` was not found in the response `platforms` object", keys[0], keys[1]));
    }
    offer.url = std::move(found->second.url);
    offer.signature = std::move(found->second.signature);
  } else {
    if (!m.url) return fail("the `url` field was not set on the updater response");
    if (!m.signature) return fail("the `signature` field was not set on the updater response");
    offer.url = std::move(*m.url);
    offer.signature = std::move(*m.signature);
  }
  // Both branches meet here, so the URL is tested wherever it came from.
  if (Status url = checked_download_url(offer.url); !url) return std::move(url).take_error();
  return offer;
}

}  // namespace zv::update
