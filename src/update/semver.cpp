/*
 * Turns version text into a SemVer, writes it back, and ranks two of them. Parsing works from the
 * right: build metadata is cut off at '+', then the pre-release at the first '-', and what is left
 * must be three numbers. The comparison leans on what the parser refuses: numeric pre-release
 * identifiers from it have no leading zeros, so they can be ranked by length. A SemVer filled by
 * hand does not get that check.
 */
#include "update/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace zv::update {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A number without leading zeros that fits 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Text such as "18446744073709551616" passes the digit test and is refused here by the
  // conversion's range error.
  return ec == std::errc{} && end == s.data() + s.size();
}

// Gives one part more than there are separators: empty text yields one empty part, and "1..2" an
// empty middle one, which the callers' digit or identifier tests refuse. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Numeric identifiers have no leading zeros, so the longer is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + fmt::format("{}", fmt::join(pre, "."));
  if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With equal leading identifiers the longer list ranks higher: "1.0.0-beta" is below
  // "1.0.0-beta.1".
  return a.pre.size() <=> b.pre.size();
}

Result<SemVer> parse_semver(std::string_view text) {
  auto refuse = [text] { return fail(fmt::format("\"{}\" is not a semantic version", text)); };
  SemVer v;
  std::string_view core = text;
  // '+' goes first because build metadata may itself hold '-': in "1.2.3+a-b" the dash belongs to
  // the build.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return refuse();
      v.build.emplace_back(id);
    }
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      std::uint64_t ignored = 0;
      // Numeric identifiers must also fit 64 bits, and "01" is refused here while build metadata
      // accepts it.
      if (!is_identifier(id) || (is_digits(id) && !read_number(id, ignored))) return refuse();
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3 || !read_number(numbers[0], v.major) || !read_number(numbers[1], v.minor) ||
      !read_number(numbers[2], v.patch)) {
    return refuse();
  }
  return v;
}

Result<SemVer> parse_release_version(std::string_view text) {
  const auto first = text.find_first_not_of('v');
  return parse_semver(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

}  // namespace zv::update
