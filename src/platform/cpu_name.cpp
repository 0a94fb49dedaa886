#include "platform/cpu_name.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/tool_text.hpp"
#include "util/text.hpp"

namespace zv::platform {

namespace {

// Arm's implementer codes (MIDR_EL1 bits 31..24).
constexpr std::pair<std::uint32_t, std::string_view> kImplementers[] = {
    {0x41, "ARM"},    {0x42, "Broadcom"}, {0x43, "Cavium"},   {0x46, "Fujitsu"}, {0x48, "HiSilicon"},
    {0x4e, "NVIDIA"}, {0x50, "APM"},      {0x51, "Qualcomm"}, {0x53, "Samsung"}, {0x56, "Marvell"},
    {0x61, "Apple"},  {0x69, "Intel"},    {0xc0, "Ampere"},
};

// The cores Arm itself designs that 64-bit Linux machines run on (implementer 0x41).
constexpr std::pair<std::uint32_t, std::string_view> kArmParts[] = {
    {0xd03, "Cortex-A53"},  {0xd04, "Cortex-A35"},  {0xd05, "Cortex-A55"},  {0xd07, "Cortex-A57"},
    {0xd08, "Cortex-A72"},  {0xd09, "Cortex-A73"},  {0xd0a, "Cortex-A75"},  {0xd0b, "Cortex-A76"},
    {0xd0c, "Neoverse-N1"}, {0xd0d, "Cortex-A77"},  {0xd40, "Neoverse-V1"}, {0xd41, "Cortex-A78"},
    {0xd44, "Cortex-X1"},   {0xd46, "Cortex-A510"}, {0xd47, "Cortex-A710"}, {0xd48, "Cortex-X2"},
    {0xd49, "Neoverse-N2"}, {0xd4a, "Neoverse-E1"}, {0xd4d, "Cortex-A715"}, {0xd4e, "Cortex-X3"},
    {0xd4f, "Neoverse-V2"}, {0xd80, "Cortex-A520"}, {0xd81, "Cortex-A720"}, {0xd82, "Cortex-X4"},
    {0xd84, "Neoverse-V3"}, {0xd8e, "Neoverse-N3"},
};
constexpr std::uint32_t kArmImplementer = 0x41;

template <std::size_t N>
std::optional<std::string_view> look_up(const std::pair<std::uint32_t, std::string_view> (&table)[N],
                                        std::optional<std::uint32_t> code) {
  if (!code) return std::nullopt;
  const auto* found = std::find_if(std::begin(table), std::end(table), [&](const auto& e) { return e.first == *code; });
  if (found == std::end(table)) return std::nullopt;
  return found->second;
}

// "0x41" as a number.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  text.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ArmCore {
  std::string implementer;  // as the kernel writes it
  std::string part;
  friend bool operator==(const ArmCore&, const ArmCore&) = default;
};

struct CoreName {
  std::string vendor;
  std::string model;
  bool known = false;  // the model is a name, not a part number
};

CoreName name_of(const ArmCore& core) {
  const auto implementer = parse_hex(core.implementer);
  const auto part = parse_hex(core.part);
  const auto vendor = look_up(kImplementers, implementer);
  const auto model = implementer == kArmImplementer ? look_up(kArmParts, part) : std::nullopt;
  return {vendor ? std::string(*vendor) : "CPU implementer " + core.implementer,
          model ? std::string(*model) : "CPU part " + core.part, model.has_value()};
}

// The cores in the order they first appear, the vendor written once for cores of the same vendor in a row.
std::string describe(const std::vector<CoreName>& cores) {
  std::string text;
  const std::string* vendor = nullptr;
  for (const auto& core : cores) {
    if (!text.empty()) text += " + ";
    if (vendor == nullptr || *vendor != core.vendor) text += core.vendor + " ";
    text += core.model;
    vendor = &core.vendor;
  }
  return text;
}

}  // namespace

std::optional<std::string> cpu_name_from_cpuinfo(std::string_view cpuinfo) {
  std::vector<ArmCore> cores;
  std::string implementer;
  std::optional<std::string> hardware;
  for (std::string_view line : split_lines(cpuinfo)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = util::trim_ws(line.substr(0, colon));
    const std::string_view value = util::trim_ws(line.substr(colon + 1));
    if (value.empty()) continue;
    if (key == "model name") return std::string(value);
    if (key == "Hardware" && !hardware) hardware = std::string(value);
    if (key == "CPU implementer") implementer = std::string(value);
    if (key == "CPU part") {
      ArmCore core{implementer, std::string(value)};
      if (std::find(cores.begin(), cores.end(), core) == cores.end()) cores.push_back(std::move(core));
    }
  }
  std::vector<CoreName> names;
  for (const auto& core : cores) names.push_back(name_of(core));
  const bool all_known = std::all_of(names.begin(), names.end(), [](const CoreName& n) { return n.known; });
  if (!names.empty() && all_known) return describe(names);
  if (hardware) return hardware;
  if (!names.empty()) return describe(names);
  return std::nullopt;
}

std::optional<std::string> machine_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0 || names.machine[0] == '\0') return std::nullopt;
  return std::string(names.machine);
}

}  // namespace zv::platform
