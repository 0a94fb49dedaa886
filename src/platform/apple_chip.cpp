#include "platform/apple_chip.hpp"

#include <array>

#include "platform/tool_text.hpp"
#include "util/text.hpp"

namespace zv::platform {

std::string_view chip_tier_name(ChipTier tier) {
  switch (tier) {
    case ChipTier::pro: return "pro";
    case ChipTier::max: return "max";
    case ChipTier::ultra: return "ultra";
    case ChipTier::base: break;
  }
  return "base";
}

void write_json(json::Writer& w, const AppleChip& chip) {
  w.begin_object();
  w.field("family", chip.family);
  w.field("tier", chip_tier_name(chip.tier));
  w.field("raw", chip.raw);
  w.field("memory_bandwidth_gb_s_estimate", chip.memory_bandwidth_gb_s_estimate);
  w.field("metal4_nax", chip.metal4_nax);
  w.end_object();
}

json::Value to_json(const AppleChip& chip) {
  json::Value v = json::Value::object();
  v["family"] = chip.family;
  v["tier"] = std::string(chip_tier_name(chip.tier));
  v["raw"] = chip.raw;
  v["memory_bandwidth_gb_s_estimate"] =
      chip.memory_bandwidth_gb_s_estimate ? json::Value(*chip.memory_bandwidth_gb_s_estimate) : json::Value(nullptr);
  v["metal4_nax"] = chip.metal4_nax;
  return v;
}

std::optional<std::uint32_t> memory_bandwidth_estimate(std::uint8_t family, ChipTier tier) {
  // GB/s by generation (rows 1 to 5) and tier (base, pro, max, ultra); 0 where nothing is known.
  static constexpr std::array<std::array<std::uint32_t, 4>, 5> kTable{{
      {68, 200, 400, 800},
      {100, 200, 400, 800},
      {100, 150, 300, 800},
      {120, 273, 546, 0},
      {153, 0, 0, 0},
  }};
  if (family < 1 || family > kTable.size()) return std::nullopt;
  const std::uint32_t value = kTable[family - 1][static_cast<std::size_t>(tier)];
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<AppleChip> parse_brand_string(std::string_view brand) {
  constexpr std::string_view kPrefix = "Apple M";
  const std::string_view s = util::trim_ws(brand);
  if (s.size() < kPrefix.size() || s.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t end = kPrefix.size();
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  const auto family = parse_unsigned(s.substr(kPrefix.size(), end - kPrefix.size()), 255);
  if (!family) return std::nullopt;

  const std::string_view rest = util::trim_ws(s.substr(end));
  ChipTier tier = ChipTier::base;
  if (rest == "Pro") tier = ChipTier::pro;
  if (rest == "Max") tier = ChipTier::max;
  if (rest == "Ultra") tier = ChipTier::ultra;

  AppleChip chip;
  chip.family = static_cast<std::uint8_t>(*family);
  chip.tier = tier;
  chip.raw = std::string(s);
  chip.memory_bandwidth_gb_s_estimate = memory_bandwidth_estimate(chip.family, tier);
  chip.metal4_nax = chip.family >= 5;
  return chip;
}

}  // namespace zv::platform
