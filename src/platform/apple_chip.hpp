#pragma once
// The Apple-silicon chip, read from the processor brand string ("Apple M4 Pro"): generation, tier, the brand
// text itself, an estimate of the memory bandwidth and whether the GPU has neural accelerators.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zv::platform {

enum class ChipTier : std::uint8_t { base, pro, max, ultra };

// "base", "pro", "max", "ultra".
std::string_view chip_tier_name(ChipTier tier);

struct AppleChip {
  std::uint8_t family = 0;  // the number after "Apple M"
  ChipTier tier = ChipTier::base;
  std::string raw;  // the brand string, trimmed
  std::optional<std::uint32_t> memory_bandwidth_gb_s_estimate;
  bool metal4_nax = false;  // generation 5 and later

  friend bool operator==(const AppleChip&, const AppleChip&) = default;
};

// Members in declared order: family, tier, raw, memory_bandwidth_gb_s_estimate (null when unknown), metal4_nax.
void write_json(json::Writer& w, const AppleChip& chip);
json::Value to_json(const AppleChip& chip);

// The estimated memory bandwidth in GB/s of a generation and tier, none where it is not known.
std::optional<std::uint32_t> memory_bandwidth_estimate(std::uint8_t family, ChipTier tier);

// None unless the trimmed text begins with "Apple M" and a generation number of at most 255.
std::optional<AppleChip> parse_brand_string(std::string_view brand);

}  // namespace zv::platform
