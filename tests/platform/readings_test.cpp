// The parsers of what the machine's tools and kernel files print, on fixtures of their output.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "platform/apple_chip.hpp"
#include "platform/cpu_name.hpp"
#include "platform/memory_readings.hpp"
#include "platform/metal_memory.hpp"
#include "platform/system_resources.hpp"
#include "platform/tool_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::platform {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZV_FIXTURES_DIR) + "/platform/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BrandString, Table) {
  struct Case {
    std::string brand;
    std::optional<unsigned> family;
    ChipTier tier;
    std::optional<std::uint32_t> bandwidth;
    bool nax;
  };
  const Case cases[] = {
      {"Apple M1", 1, ChipTier::base, 68, false},
      {"Apple M1 Max", 1, ChipTier::max, 400, false},
      {"Apple M3 Pro", 3, ChipTier::pro, 150, false},
      {"Apple M3 Ultra", 3, ChipTier::ultra, 800, false},
      {"Apple M4 Pro", 4, ChipTier::pro, 273, false},
      {"Apple M4 Max", 4, ChipTier::max, 546, false},
      {"Apple M4 Ultra", 4, ChipTier::ultra, std::nullopt, false},
      {"Apple M5", 5, ChipTier::base, 153, true},
      {"Apple M5 Max", 5, ChipTier::max, std::nullopt, true},
      {"Apple M6", 6, ChipTier::base, std::nullopt, true},
      {"Apple M0", 0, ChipTier::base, std::nullopt, false},
      {"Apple M01", 1, ChipTier::base, 68, false},
      {"Apple M2 pro", 2, ChipTier::base, 100, false},
      {"Apple M2 Pro Edition", 2, ChipTier::base, 100, false},
      {"Apple M2Pro", 2, ChipTier::pro, 200, false},
      {"Apple M2\tPro", 2, ChipTier::pro, 200, false},
      {"Apple M256", std::nullopt, ChipTier::base, std::nullopt, false},
      {"Apple M", std::nullopt, ChipTier::base, std::nullopt, false},
      {"Apple  M1", std::nullopt, ChipTier::base, std::nullopt, false},
      {"apple M1", std::nullopt, ChipTier::base, std::nullopt, false},
      {"Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz", std::nullopt, ChipTier::base, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    const auto chip = parse_brand_string(c.brand);
    ASSERT_EQ(chip.has_value(), c.family.has_value());
    if (!chip) continue;
    EXPECT_EQ(chip->family, *c.family);
    EXPECT_EQ(chip->tier, c.tier);
    EXPECT_EQ(chip->memory_bandwidth_gb_s_estimate, c.bandwidth);
    EXPECT_EQ(chip->metal4_nax, c.nax);
    EXPECT_EQ(chip->raw, c.brand);
  }
  // The tool's output carries a newline; the raw text does not.
  EXPECT_EQ(parse_brand_string("Apple M2 Max\n")->raw, "Apple M2 Max");
  EXPECT_EQ(
      json::to_string(*parse_brand_string("Apple M4 Ultra")),
      R"({"family":4,"tier":"ultra","raw":"Apple M4 Ultra","memory_bandwidth_gb_s_estimate":null,"metal4_nax":false})");
}

TEST(ToolText, UnsignedNumbers) {
  EXPECT_EQ(parse_u64("17179869184"), 17179869184ULL);
  EXPECT_EQ(parse_u64("+007"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ULL);
  for (const char* bad : {"", "+", "-", "-1", "1 2", "18446744073709551616", "0x10", "++1"}) {
    EXPECT_FALSE(parse_u64(bad)) << bad;
  }
  EXPECT_EQ(parse_u32("4294967295"), 4294967295U);
  EXPECT_FALSE(parse_u32("4294967296"));
  EXPECT_EQ(util::trim_ws("\u00a0\u3000 x y\t\n"), "x y");
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(util::lossy_utf8("a\xff"), "a\xef\xbf\xbd");
}

TEST(MemoryReadings, SysctlAndVmStat) {
  EXPECT_EQ(parse_sysctl_u64("17179869184\n"), 17179869184ULL);
  EXPECT_FALSE(parse_sysctl_u64(""));
  const std::string vm_stat = fixture("vm_stat.txt");
  EXPECT_EQ(parse_vm_stat_available_bytes(vm_stat), 1500ULL * 16384);
  // Without the page-size phrase the page is 4096 bytes; without either pages line the count is a known 0.
  EXPECT_EQ(parse_vm_stat_available_bytes("Mach Virtual Memory Statistics:\nPages free: 1000.\nPages inactive: 500.\n"),
            1500ULL * 4096);
  EXPECT_EQ(parse_vm_stat_available_bytes("Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"), 0u);
  EXPECT_EQ(parse_vm_stat_available_bytes(""), 0u);
  // A line that does not begin with the key (leading space) and a value that does not read count nothing.
  EXPECT_EQ(parse_vm_stat_available_bytes("x (page size of 10 bytes)\n Pages free: 5.\nPages inactive: x.\n"), 0u);
}

TEST(MemoryReadings, TopExternalConsumer) {
  const std::string ps = fixture("ps.txt");
  const std::string env = "/Users/me/Library/Application Support/com.velmox.zorvane/python-env";
  // Engines and the gateway itself never count; on a tie the later line wins (leading zeros in a pid read).
  EXPECT_EQ(parse_top_external_memory_consumer(ps, 777, env), (TopMemoryConsumer{"helper", 5242880ULL * 1024}));
  // An empty prefix excludes nothing; the gateway's process is still left out.
  EXPECT_EQ(parse_top_external_memory_consumer(ps, 777, "")->name, "python3.12");
  EXPECT_EQ(parse_top_external_memory_consumer("1 10 /a/My Tool\n2 5 /b/other\n", 0, "")->name, "My Tool");
  EXPECT_EQ(parse_top_external_memory_consumer("1 18014398509481984 /a/x\n", 0, "")->bytes,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(parse_top_external_memory_consumer("", 0, ""));
  EXPECT_FALSE(parse_top_external_memory_consumer("7 10 /x/llama-server\n", 0, ""));
  std::string_view cursor = "  a  bc\td ";
  EXPECT_EQ(take_whitespace_token(cursor), "a");
  EXPECT_EQ(take_whitespace_token(cursor), "bc");
  EXPECT_EQ(take_whitespace_token(cursor), "d");
  EXPECT_FALSE(take_whitespace_token(cursor));
}

TEST(MemoryReadings, PressureLevels) {
  using L = MemoryPressureLevel;
  const std::pair<const char*, std::optional<L>> sysctl_cases[] = {
      {"1\n", L::normal}, {"2", L::warn},        {"4", L::critical},           {"6", L::critical},
      {"3", L::warn},     {"+4", L::critical},   {"0", std::nullopt},          {"8", std::nullopt},
      {"", std::nullopt}, {"abc", std::nullopt}, {"4294967296", std::nullopt}, {"-4", std::nullopt},
  };
  for (const auto& [text, level] : sysctl_cases) EXPECT_EQ(parse_vm_pressure_level(text), level) << text;

  auto psi = [](const char* some, const char* full) {
    return std::string("some avg10=") + some + " avg60=0.00 avg300=0.00 total=1\nfull avg10=" + full +
           " avg60=0.00 avg300=0.00 total=1\n";
  };
  EXPECT_EQ(parse_psi_memory_level(psi("0.00", "0.00")), L::normal);
  EXPECT_EQ(parse_psi_memory_level(psi("9.99", "1.99")), L::normal);
  EXPECT_EQ(parse_psi_memory_level(psi("10.00", "0.00")), L::warn);
  EXPECT_EQ(parse_psi_memory_level(psi("3.00", "2.00")), L::warn);
  EXPECT_EQ(parse_psi_memory_level(psi("60.00", "10.00")), L::critical);
  EXPECT_FALSE(parse_psi_memory_level("some avg10=1.00 avg60=0.00 avg300=0.00 total=1\n"));
  EXPECT_FALSE(parse_psi_memory_level(psi("x", "0.00")));
  EXPECT_FALSE(parse_psi_memory_level(""));
}

TEST(MemoryReadings, Meminfo) {
  const std::string meminfo = fixture("meminfo.txt");
  EXPECT_EQ(parse_meminfo_bytes(meminfo, "MemTotal"), 24682152ULL * 1024);
  EXPECT_EQ(parse_meminfo_bytes(meminfo, "MemAvailable"), 19531488ULL * 1024);
  EXPECT_FALSE(parse_meminfo_bytes(meminfo, "Mem"));
  EXPECT_FALSE(parse_meminfo_bytes("MemTotal: lots kB\n", "MemTotal"));
  EXPECT_FALSE(parse_meminfo_bytes("MemTotal: 12 MB\n", "MemTotal"));
}

// The processor's name in /proc/cpuinfo: x86 and 32-bit Arm give a model name; 64-bit Arm gives its cores'
// implementer and part numbers, which name the cores Arm designs, and a vendor's kernel may add the chip it runs on.
TEST(CpuInfo, NamesTheProcessorAsLinuxReportsIt) {
  EXPECT_EQ(cpu_name_from_cpuinfo(fixture("cpuinfo-x86_64.txt")), "AMD EPYC");
  EXPECT_EQ(cpu_name_from_cpuinfo(fixture("cpuinfo-arm64-raspberry-pi-4.txt")), "ARM Cortex-A72")
      << "its cores, rather than the chip its kernel names every Raspberry Pi's";
  EXPECT_EQ(cpu_name_from_cpuinfo(fixture("cpuinfo-arm64-rk3588.txt")), "ARM Cortex-A55 + Cortex-A76");
  const auto core = [](const std::string& implementer, const std::string& part) {
    return "processor\t: 0\nCPU implementer\t: " + implementer + "\nCPU architecture: 8\nCPU part\t: " + part + "\n\n";
  };
  const struct {
    std::string cpuinfo;
    std::optional<std::string> name;
  } kCases[] = {
      {"processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nCPU implementer\t: 0x41\nCPU part\t: 0xd03\n\n"
       "Hardware\t: BCM2835\n",
       "ARMv7 Processor rev 4 (v7l)"},
      {"model name\t: Intel(R) Xeon(R) CPU           E5-2680 0 @ 2.70GHz  \r\n",
       "Intel(R) Xeon(R) CPU           E5-2680 0 @ 2.70GHz"},
      {core("0x51", "0x001") + "Hardware\t: Qualcomm Technologies, Inc SM8250\n", "Qualcomm Technologies, Inc SM8250"},
      {core("0x41", "0xd0c") + "Hardware\t: Some Board\n", "ARM Neoverse-N1"},
      {core("0x61", "0x022") + core("0x61", "0x023") + core("0x61", "0x022"), "Apple CPU part 0x022 + CPU part 0x023"},
      {core("0x41", "0xd05") + core("0x41", "0xfff"), "ARM Cortex-A55 + CPU part 0xfff"},
      {core("0x99", "0x001"), "CPU implementer 0x99 CPU part 0x001"},
      {"model name\t:\npower management:\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(cpu_name_from_cpuinfo(c.cpuinfo), c.name) << c.cpuinfo;
}

TEST(MetalMemory, DeviceInfoOutput) {
  const MetalDeviceInfo info{17179869184ULL, 25769803776ULL};
  const std::string line = R"({"max_recommended_working_set_size": 17179869184, "memory_size": 25769803776})";
  EXPECT_EQ(parse_device_info_output(line + "\n"), info);
  EXPECT_EQ(parse_device_info_output(line + "\nsome warning\n"), info);
  EXPECT_EQ(parse_device_info_output("  " + line + "\r\n"), info);
  EXPECT_EQ(parse_device_info_output(R"({"max_recommended_working_set_size": 1, "memory_size": 2})"
                                     "\n" +
                                     line),
            info);
  EXPECT_FALSE(parse_device_info_output(line + "\n{not json\n"));
  EXPECT_FALSE(parse_device_info_output(R"({"max_recommended_working_set_size": 17179869184})"));
  EXPECT_FALSE(parse_device_info_output(R"({"max_recommended_working_set_size": 17179869184.0, "memory_size": 1})"));
  EXPECT_FALSE(parse_device_info_output(R"({"max_recommended_working_set_size": -1, "memory_size": 1})"));
  EXPECT_FALSE(parse_device_info_output("ERR:No module named 'mlx'\n"));
}

TEST(MachineProfile, RecommendedMlxConcurrency) {
  EXPECT_EQ(recommended_mlx_concurrency_for(32'000'000'000ULL), 4u);
  EXPECT_EQ(recommended_mlx_concurrency_for(31'999'999'999ULL), 2u);
  EXPECT_EQ(recommended_mlx_concurrency_for(34'359'738'368ULL), 4u);
  EXPECT_EQ(recommended_mlx_concurrency_for(25'769'803'776ULL), 2u);
  EXPECT_EQ(recommended_mlx_concurrency_for(std::nullopt), 4u);
}

}  // namespace
}  // namespace zv::platform
