// The machine facts: the macOS road through fake tools on a temporary directory, the Linux road through /proc
// files, the tool runner's limits, and the summary over real HTTP.
#include "platform/machine_probe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "composition/machine_startup.hpp"
#include "platform/cpu_name.hpp"
#include "platform/fake_tools.hpp"
#include "platform/fixed_machine.hpp"
#include "platform/system_resources.hpp"
#include "platform/system_resources_route.hpp"
#include "support/gateway_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"
#include "support/wait_until.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using namespace platform;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kFixtures = std::string(ZV_FIXTURES_DIR) + "/platform/";

class MacRoad : public ::testing::Test {
 protected:
  std::shared_ptr<MacMachine> machine(std::function<std::optional<std::int64_t>()> thermal = {}) {
    MacMachineOptions options;
    options.tools = ToolLocator({tools_});
    options.python_env_dir = dir_.path / "python-env";
    options.clock = clock_;
    options.own_pid = 777;
    options.thermal_source = std::move(thermal);
    return std::make_shared<MacMachine>(std::move(options));
  }

  TempDir dir_;
  fs::path tools_ = dir_.path / "bin";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(MacRoad, AppleSiliconMachineWithEveryTool) {
  write_tool(tools_, "sysctl", R"(case "$2" in
  hw.memsize) echo 17179869184 ;;
  hw.optional.arm64) exit 1 ;;
  machdep.cpu.brand_string) echo "Apple M3 Pro" ;;
  kern.memorystatus_vm_pressure_level) echo 4 ;;
esac)");
  write_tool(tools_, "uname", "echo arm64");
  write_tool(tools_, "vm_stat", "cat '" + kFixtures + "vm_stat.txt'");
  write_tool(tools_, "ps", "cat '" + kFixtures + "ps.txt'");
  auto mac = machine([] { return std::optional<std::int64_t>(2); });

  EXPECT_FALSE(mac->cached_chip_raw());
  const SystemResources first = run_to_end(system_resources(*mac));
  EXPECT_EQ(json::to_string(first),
            R"({"apple_silicon":true,"total_ram_bytes":17179869184,"available_ram_bytes":24576000,"warning":null,)"
            R"("chip":{"family":3,"tier":"pro","raw":"Apple M3 Pro","memory_bandwidth_gb_s_estimate":150,)"
            R"("metal4_nax":false},"cpu_name":null,"thermal_state":"serious"})");
  EXPECT_EQ(mac->cached_chip_raw(), "Apple M3 Pro");
  (void)run_to_end(system_resources(*mac));
  // The set-once facts ran once; the memory free now ran for each summary; arm64 failing made uname decide.
  EXPECT_EQ(read_text(tools_ / "sysctl.calls"), "-n hw.optional.arm64\n-n hw.memsize\n-n machdep.cpu.brand_string\n");
  EXPECT_EQ(tool_calls(tools_, "uname"), 1);
  EXPECT_EQ(tool_calls(tools_, "vm_stat"), 2);

  EXPECT_EQ(run_to_end(mac->memory_pressure()), MemoryPressureLevel::critical);
  // The fixture's engine under another Python-environment directory is not this gateway's.
  EXPECT_EQ(run_to_end(mac->top_external_memory_consumer()), (TopMemoryConsumer{"python3.12", 9999999ULL * 1024}));
}

TEST_F(MacRoad, FactsThatCannotBeReadAreUnknownAndStayUnknown) {
  write_tool(tools_, "sysctl", R"(case "$2" in
  hw.optional.arm64) echo 0 ;;
  *) echo "sysctl: unknown oid" >&2; exit 1 ;;
esac)");
  auto mac = machine();
  const SystemResources r = run_to_end(system_resources(*mac));
  EXPECT_EQ(json::to_string(r),
            R"({"apple_silicon":false,"total_ram_bytes":null,"available_ram_bytes":null,)"
            "\"warning\":\"Couldn't determine this machine's total memory \u2014 proceed with caution.\",\"chip\":null,"
            R"("cpu_name":null,"thermal_state":null})");
  EXPECT_FALSE(run_to_end(mac->total_memory_bytes()));
  EXPECT_FALSE(run_to_end(mac->memory_pressure()));
  // Not Apple silicon: no chip detection; arm64 answered 0 without uname; the total was asked once.
  EXPECT_EQ(read_text(tools_ / "sysctl.calls"),
            "-n hw.optional.arm64\n-n hw.memsize\n"
            "-n kern.memorystatus_vm_pressure_level\n");

  // Total known, free unknown: the other warning.
  write_tool(tools_ / "two", "sysctl", "echo 17179869184");
  MacMachineOptions options;
  options.tools = ToolLocator({tools_ / "two"});
  options.clock = clock_;
  MacMachine second(options);
  EXPECT_EQ(run_to_end(system_resources(second)).warning,
            "Couldn't determine how much memory is actually free right now \u2014 proceed with caution.");
  // With no uname either and an unreadable arm64 flag, the machine is not Apple silicon.
  EXPECT_FALSE(run_to_end(second.is_apple_silicon()));
}

TEST_F(MacRoad, FailedChipDetectionIsRemembered) {
  write_tool(tools_, "sysctl", "exit 1");
  auto mac = machine();
  EXPECT_FALSE(run_to_end(mac->detect_chip()));
  EXPECT_FALSE(run_to_end(mac->detect_chip()));
  EXPECT_EQ(tool_calls(tools_, "sysctl"), 1);
  EXPECT_FALSE(mac->cached_chip_raw());
}

TEST_F(MacRoad, MetalQueryBacksOffAMinuteAfterAFailureAndKeepsItsFirstSuccess) {
  auto mac = machine();
  EXPECT_FALSE(run_to_end(mac->metal_device_info()));  // no environment yet

  const fs::path env = dir_.path / "python-env";
  fs::create_directories(env / "a-no-python" / "bin");
  write_tool(
      env / "b" / "bin", "python",
      "echo 'loading'\necho '{\"max_recommended_working_set_size\": 12884901888, \"memory_size\": 17179869184}'");
  clock_->advance(std::chrono::seconds(30));
  EXPECT_FALSE(run_to_end(mac->metal_device_info()));
  EXPECT_EQ(tool_calls(env / "b" / "bin", "python"), 0);

  clock_->advance(std::chrono::seconds(30));
  const MetalDeviceInfo expected{12884901888ULL, 17179869184ULL};
  EXPECT_EQ(run_to_end(mac->metal_device_info()), expected);
  fs::remove_all(env);
  EXPECT_EQ(run_to_end(mac->metal_device_info()), expected);
  EXPECT_EQ(run_to_end(machine_profile(*mac)).metal_recommended_max_working_set_size, 12884901888ULL);
}

TEST_F(MacRoad, MetalQueryFailsOnTheFirstPythonWithoutMlx) {
  const fs::path env = dir_.path / "python-env";
  write_tool(env / "only" / "bin", "python", "echo \"ERR:No module named 'mlx'\"\nexit 1");
  EXPECT_FALSE(run_to_end(machine()->metal_device_info()));
  EXPECT_EQ(tool_calls(env / "only" / "bin", "python"), 1);
}

TEST(ToolRunner, TimeLimitKillsTheWholeGroupAndCapStopsARunawayTool) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  write_tool(dir.path, "slow", "sleep 30 &\nsleep 30\necho late");
  std::thread advance([&] {
    ASSERT_TRUE(clock->wait_for_listeners(1, std::chrono::seconds(10)));
    clock->advance(std::chrono::seconds(5));
  });
  const auto started = std::chrono::steady_clock::now();
  const ToolOutput slow = run_to_end(run_tool(dir.path / "slow", {}, ToolLimits{std::chrono::seconds(5)}, clock));
  advance.join();
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  write_tool(dir.path, "chatty", "yes");
  ToolLimits small;
  small.output_cap = 10'000;
  const ToolOutput chatty = run_to_end(run_tool(dir.path / "chatty", {}, small, clock));
  EXPECT_TRUE(chatty.over_cap);
  EXPECT_FALSE(chatty.completed());

  write_tool(dir.path, "fails", "echo out; echo err >&2; read x; echo \"[$x]\"; exit 3");
  const ToolOutput fails = run_to_end(run_tool(dir.path / "fails", {"a b"}, {}, clock));
  EXPECT_TRUE(fails.completed());
  EXPECT_EQ(fails.exit_code, 3);
  EXPECT_EQ(fails.out, "out\n[]\n");
  EXPECT_EQ(fails.err, "err\n");

  EXPECT_FALSE(run_to_end(run_tool(dir.path / "missing", {}, {}, clock)).started);
  EXPECT_FALSE(ToolLocator({dir.path}).find("missing"));
  EXPECT_EQ(ToolLocator({dir.path / "none", dir.path}).find("fails"), dir.path / "fails");
}

TEST(LinuxRoad, KernelFilesAnswerAndNothingClaimsAppleSilicon) {
  TempDir dir;
  fs::create_directories(dir.path / "pressure");
  fs::copy_file(kFixtures + "meminfo.txt", dir.path / "meminfo");
  {
    std::ofstream(dir.path / "pressure" / "memory")
        << "some avg10=12.50 avg60=3.00 avg300=1.00 total=123\nfull avg10=0.50 avg60=0.10 avg300=0.00 total=45\n";
  }
  LinuxMachine linux_machine(LinuxMachineOptions{dir.path});
  EXPECT_EQ(run_to_end(linux_machine.total_memory_bytes()), 24682152ULL * 1024);
  EXPECT_EQ(run_to_end(linux_machine.available_memory_bytes()), 19531488ULL * 1024);
  EXPECT_EQ(run_to_end(linux_machine.memory_pressure()), MemoryPressureLevel::warn);
  EXPECT_FALSE(run_to_end(linux_machine.is_apple_silicon()));
  EXPECT_FALSE(run_to_end(linux_machine.metal_device_info()));
  EXPECT_FALSE(linux_machine.thermal_state());

  fs::remove_all(dir.path / "pressure");
  EXPECT_FALSE(run_to_end(linux_machine.memory_pressure()));
  // Without /proc/cpuinfo the processor is named by the machine's architecture.
  EXPECT_EQ(run_to_end(linux_machine.cpu_name()), machine_architecture());
  // The total is kept; the free memory is read again.
  fs::remove(dir.path / "meminfo");
  EXPECT_EQ(run_to_end(linux_machine.total_memory_bytes()), 24682152ULL * 1024);
  EXPECT_FALSE(run_to_end(linux_machine.available_memory_bytes()));
}

// The processor's name comes from /proc/cpuinfo, read once.
TEST(LinuxRoad, TheProcessorIsNamedFromCpuinfoOnce) {
  TempDir dir;
  fs::copy_file(kFixtures + "cpuinfo-arm64-rk3588.txt", dir.path / "cpuinfo");
  LinuxMachine linux_machine(LinuxMachineOptions{dir.path});
  EXPECT_EQ(run_to_end(linux_machine.cpu_name()), "ARM Cortex-A55 + Cortex-A76");
  fs::remove(dir.path / "cpuinfo");
  EXPECT_EQ(run_to_end(linux_machine.cpu_name()), "ARM Cortex-A55 + Cortex-A76");
}

// The process table read from /proc: the largest resident process other than the gateway and its engines, named
// by its executable where the link reads and by its name where it does not (other users' processes).
TEST(LinuxRoad, BiggestOtherProcessComesFromTheProcessTable) {
  TempDir dir;
  auto process = [&](const std::string& pid, const std::string& status, const std::optional<std::string>& exe) {
    fs::create_directories(dir.path / pid);
    std::ofstream(dir.path / pid / "status") << status;
    if (exe) fs::create_symlink(*exe, dir.path / pid / "exe");
  };
  process("10", "Name:\tfirefox-bin\nVmRSS:\t  2048 kB\n", "/usr/lib/firefox/firefox-bin");
  process("11", "Name:\tsecret-agent\nVmRSS:\t  4096 kB\n", std::nullopt);
  process("12", "Name:\tpython3\nVmRSS:\t  9000 kB\n", "/data/python-env/venv/bin/python3");  // an engine
  process("13", "Name:\tzorvane\nVmRSS:\t  9999 kB\n", "/opt/zorvane");                       // the gateway
  process("14", "Name:\tkthreadd\n", std::nullopt);                                           // no resident size
  fs::create_directories(dir.path / "self");
  LinuxMachine linux_machine(LinuxMachineOptions{dir.path, "/data/python-env", 13});
  EXPECT_EQ(run_to_end(linux_machine.top_external_memory_consumer()),
            (TopMemoryConsumer{"secret-agent", 4096ULL * 1024}));
  fs::remove_all(dir.path / "11");
  EXPECT_EQ(run_to_end(linux_machine.top_external_memory_consumer()),
            (TopMemoryConsumer{"firefox-bin", 2048ULL * 1024}));

  // The machine's own table always has some other process.
  LinuxMachine host;
  EXPECT_TRUE(run_to_end(host.top_external_memory_consumer()));
}

class SystemResourcesRoute : public GatewayFixture {
 protected:
  void SetUp() override {
    extra_routes_.push_back(system_resources_routes());
    GatewayFixture::SetUp();
  }
};

TEST_F(SystemResourcesRoute, ReportsThisMachinesRealMemoryWithoutInjection) {
  const auto meminfo = read_text("/proc/meminfo");
  const auto total = parse_meminfo_bytes(meminfo, "MemTotal");
  ASSERT_TRUE(total);

  // The route answers without the gateway key.
  const Reply reply = send("GET", "/api/system/resources");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto body = json::parse(reply.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["apple_silicon"], false);
  EXPECT_EQ((*body)["total_ram_bytes"], *total);
  ASSERT_TRUE((*body)["available_ram_bytes"].is_number_unsigned());
  EXPECT_GT((*body)["available_ram_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE((*body)["available_ram_bytes"].get<std::uint64_t>(), *total);
  EXPECT_TRUE((*body)["chip"].is_null());
  // The processor as this machine's /proc/cpuinfo names it, else its architecture.
  const auto named = cpu_name_from_cpuinfo(read_text("/proc/cpuinfo"));
  EXPECT_EQ((*body)["cpu_name"], named ? *named : machine_architecture().value());
  EXPECT_TRUE((*body)["warning"].is_null());
  EXPECT_TRUE((*body)["thermal_state"].is_null());
  EXPECT_TRUE(reply.body.starts_with(R"({"apple_silicon":false,"total_ram_bytes":)"));
}

class MachineProbeAtStartup : public GatewayFixture {
 protected:
  void SetUp() override {
    machine_->set_total(24'000'000'000ULL);
    context::GatewayConfig config;
    config.services.machine = machine_;
    config.startup_tasks.push_back({"machine probe", composition::start_machine_probe});
    start(std::move(config));
  }
  std::shared_ptr<FixedMachine> machine_ = std::make_shared<FixedMachine>();
};

TEST_F(MachineProbeAtStartup, FixesTheRecommendedMlxConcurrencyFromTotalMemory) {
  // 4 until the probe has run; 2 on a machine below 32 GB once it has.
  wait_until([&] { return machine_->recommended_mlx_concurrency() == 2; }, std::chrono::seconds(5));
  EXPECT_EQ(machine_->recommended_mlx_concurrency(), 2u);
  machine_->set_recommended_mlx_concurrency(4);  // set once: a later value is ignored
  EXPECT_EQ(machine_->recommended_mlx_concurrency(), 2u);
}

}  // namespace
}  // namespace zv::testing
