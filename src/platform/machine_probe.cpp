#include "platform/machine_probe.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/cpu_name.hpp"
#include "platform/tool_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ------------------------------------------------------------------------------------------------ macOS

// The tool invocations, built outside the coroutines (GCC 12 miscompiles braced lists of literals inside them).
const MacTool kArm64Flag{"sysctl", {"-n", "hw.optional.arm64"}};
const MacTool kMachineName{"uname", {"-m"}};
const MacTool kMemSize{"sysctl", {"-n", "hw.memsize"}};
const MacTool kVmStat{"vm_stat", {}};
const MacTool kBrandString{"sysctl", {"-n", "machdep.cpu.brand_string"}};
const MacTool kPressureLevel{"sysctl", {"-n", "kern.memorystatus_vm_pressure_level"}};
const MacTool kProcessList{"ps", {"-Ao", "pid=,rss=,comm="}};

MacMachine::MacMachine(MacMachineOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock();
  if (options_.own_pid == 0) options_.own_pid = static_cast<std::uint32_t>(::getpid());
}

asio::awaitable<ToolOutput> MacMachine::run(const MacTool& tool, std::chrono::milliseconds limit) {
  const auto program = options_.tools.find(tool.name);
  if (!program) co_return ToolOutput{};
  co_return co_await run_tool(*program, tool.args, ToolLimits{limit}, options_.clock);
}

asio::awaitable<bool> MacMachine::is_apple_silicon() {
  if (auto cached = apple_silicon_.get()) co_return *cached;
  bool answer = false;
  const ToolOutput arm64 = co_await run(kArm64Flag, options_.tool_time_limit);
  const std::string flag = arm64.succeeded() ? std::string(util::trim_ws(arm64.out)) : std::string();
  if (flag == "1" || flag == "0") {
    answer = flag == "1";
  } else {
    const ToolOutput machine = co_await run(kMachineName, options_.tool_time_limit);
    answer = machine.completed() && util::trim_ws(util::lossy_utf8(machine.out)) == "arm64";
  }
  apple_silicon_.set_if_empty(answer);
  co_return answer;
}

asio::awaitable<std::optional<std::uint64_t>> MacMachine::total_memory_bytes() {
  if (auto cached = total_memory_.get()) co_return *cached;
  const ToolOutput out = co_await run(kMemSize, options_.tool_time_limit);
  const std::optional<std::uint64_t> total = out.completed() ? parse_sysctl_u64(out.out) : std::nullopt;
  total_memory_.set_if_empty(total);
  co_return total;
}

asio::awaitable<std::optional<std::uint64_t>> MacMachine::available_memory_bytes() {
  const ToolOutput out = co_await run(kVmStat, options_.tool_time_limit);
  if (!out.completed()) co_return std::nullopt;
  co_return parse_vm_stat_available_bytes(util::lossy_utf8(out.out));
}

asio::awaitable<std::optional<AppleChip>> MacMachine::detect_chip() {
  if (auto cached = chip_.get()) co_return *cached;
  const ToolOutput out = co_await run(kBrandString, options_.chip_time_limit);
  std::optional<AppleChip> chip = out.succeeded() ? parse_brand_string(util::lossy_utf8(out.out)) : std::nullopt;
  chip_.set_if_empty(chip);
  co_return chip;
}

std::optional<std::string> MacMachine::cached_chip_raw() const {
  auto cached = chip_.get();
  if (!cached || !*cached) return std::nullopt;
  return (*cached)->raw;
}

asio::awaitable<std::optional<MetalDeviceInfo>> MacMachine::metal_device_info() {
  constexpr std::uint64_t kQuietMs = 60'000;
  if (auto cached = metal_.get()) co_return *cached;
  const std::uint64_t failed_at = metal_last_failure_ms_.load();
  if (failed_at != 0) {
    if (options_.clock->now_wall() < std::chrono::system_clock::time_point{}) co_return std::nullopt;
    const std::uint64_t now = options_.clock->now_unix_ms();
    const std::uint64_t elapsed = now > failed_at ? now - failed_at : 0;
    if (elapsed < kQuietMs) co_return std::nullopt;
  }
  std::optional<MetalDeviceInfo> info;
  if (auto python = find_any_provisioned_python(options_.python_env_dir)) {
    std::vector<std::string> args{std::string("-c"), std::string(kDeviceInfoScript)};
    const ToolOutput out =
        co_await run_tool(*python, std::move(args), ToolLimits{options_.python_time_limit}, options_.clock);
    if (out.succeeded()) info = parse_device_info_output(out.out);
  }
  if (!info) {
    metal_last_failure_ms_.store(options_.clock->now_unix_ms());
    co_return std::nullopt;
  }
  metal_.set_if_empty(*info);
  co_return info;
}

std::optional<ThermalState> MacMachine::thermal_state() {
  if (!options_.thermal_source) return std::nullopt;
  const auto value = options_.thermal_source();
  if (!value) return std::nullopt;
  return thermal_state_from_os(*value);
}

asio::awaitable<std::optional<MemoryPressureLevel>> MacMachine::memory_pressure() {
  const ToolOutput out = co_await run(kPressureLevel, options_.tool_time_limit);
  if (!out.completed()) co_return std::nullopt;
  co_return parse_vm_pressure_level(util::lossy_utf8(out.out));
}

asio::awaitable<std::optional<TopMemoryConsumer>> MacMachine::top_external_memory_consumer() {
  const ToolOutput out = co_await run(kProcessList, options_.tool_time_limit);
  if (!out.completed()) co_return std::nullopt;
  co_return parse_top_external_memory_consumer(util::lossy_utf8(out.out), options_.own_pid,
                                               options_.python_env_dir.string());
}

// ------------------------------------------------------------------------------------------------ Linux

namespace {

// The whole of a small kernel file, none when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

LinuxMachine::LinuxMachine(LinuxMachineOptions options) : options_(std::move(options)) {}

asio::awaitable<bool> LinuxMachine::is_apple_silicon() { co_return false; }

asio::awaitable<std::optional<std::uint64_t>> LinuxMachine::total_memory_bytes() {
  if (auto cached = total_memory_.get()) co_return *cached;
  const auto meminfo = read_small_file(options_.proc_dir / "meminfo");
  const std::optional<std::uint64_t> total = meminfo ? parse_meminfo_bytes(*meminfo, "MemTotal") : std::nullopt;
  total_memory_.set_if_empty(total);
  co_return total;
}

asio::awaitable<std::optional<std::uint64_t>> LinuxMachine::available_memory_bytes() {
  const auto meminfo = read_small_file(options_.proc_dir / "meminfo");
  co_return meminfo ? parse_meminfo_bytes(*meminfo, "MemAvailable") : std::nullopt;
}

asio::awaitable<std::optional<AppleChip>> LinuxMachine::detect_chip() { co_return std::nullopt; }

std::optional<std::string> LinuxMachine::cached_chip_raw() const { return std::nullopt; }

asio::awaitable<std::optional<std::string>> LinuxMachine::cpu_name() {
  if (auto cached = cpu_name_.get()) co_return *cached;
  const auto cpuinfo = read_small_file(options_.proc_dir / "cpuinfo");
  std::optional<std::string> name = cpuinfo ? cpu_name_from_cpuinfo(*cpuinfo) : std::nullopt;
  if (!name) name = machine_architecture();
  cpu_name_.set_if_empty(name);
  co_return name;
}

asio::awaitable<std::optional<MetalDeviceInfo>> LinuxMachine::metal_device_info() { co_return std::nullopt; }

std::optional<ThermalState> LinuxMachine::thermal_state() { return std::nullopt; }

asio::awaitable<std::optional<MemoryPressureLevel>> LinuxMachine::memory_pressure() {
  const auto pressure = read_small_file(options_.proc_dir / "pressure" / "memory");
  co_return pressure ? parse_psi_memory_level(*pressure) : std::nullopt;
}

// Every process of the table with its resident size; its executable's path where the link can be read (other
// users' processes hide it), else its name.
asio::awaitable<std::optional<TopMemoryConsumer>> LinuxMachine::top_external_memory_consumer() {
  std::vector<ProcessMemory> processes;
  std::error_code ec;
  for (fs::directory_iterator it(options_.proc_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid_text = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [ptr, err] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (err != std::errc() || ptr != pid_text.data() + pid_text.size()) continue;
    const auto status = read_small_file(it->path() / "status");
    const auto memory = status ? parse_proc_status_memory(*status) : std::nullopt;
    if (!memory) continue;
    std::error_code link_ec;
    auto exe = fs::read_symlink(it->path() / "exe", link_ec).string();
    processes.push_back({pid, memory->second, link_ec || exe.empty() ? memory->first : std::move(exe)});
  }
  const std::uint32_t own_pid = options_.own_pid != 0 ? options_.own_pid : static_cast<std::uint32_t>(::getpid());
  co_return platform::top_external_memory_consumer(processes, own_pid, options_.python_env_dir.string());
}

std::shared_ptr<MachineProbe> make_host_machine(const fs::path& python_env_dir, std::shared_ptr<const Clock> clock) {
#if defined(__APPLE__)
  MacMachineOptions options;
  options.python_env_dir = python_env_dir;
  options.clock = std::move(clock);
  return std::make_shared<MacMachine>(std::move(options));
#else
  (void)clock;
  LinuxMachineOptions options;
  options.python_env_dir = python_env_dir;
  return std::make_shared<LinuxMachine>(std::move(options));
#endif
}

}  // namespace zv::platform
