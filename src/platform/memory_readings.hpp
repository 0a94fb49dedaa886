#pragma once
// The parsers of what the machine says about its memory: the macOS tools' output (`sysctl`, `vm_stat`, `ps`)
// and, on Linux, the kernel's /proc/meminfo and /proc/pressure/memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

// ---------------------------------------------------------------------------------------------- macOS tools

// `sysctl -n hw.memsize`: the trimmed standard output as a byte count.
std::optional<std::uint64_t> parse_sysctl_u64(std::string_view stdout_text);

// `vm_stat`: (free + inactive pages) x page size; the page size comes from "page size of N" on the first line
// (4096 without it), a missing "Pages free" or "Pages inactive" line counts 0 pages.
std::uint64_t parse_vm_stat_available_bytes(std::string_view stdout_text);

// The next white-space delimited token of `cursor`, which moves past it; none when only white space is left.
std::optional<std::string_view> take_whitespace_token(std::string_view& cursor);

// The biggest memory user outside the gateway.
struct TopMemoryConsumer {
  std::string name;  // the last path component of its executable
  std::uint64_t bytes = 0;
  friend bool operator==(const TopMemoryConsumer&, const TopMemoryConsumer&) = default;
};

// One process as the process table shows it.
struct ProcessMemory {
  std::uint32_t pid = 0;
  std::uint64_t rss_bytes = 0;
  std::string command;  // the executable's path, or its bare name where the path cannot be read
};

// The process with the largest resident size (the later one on a tie), leaving out the gateway's own process and
// engine processes ("...llama-server", anything under the Python-environment directory `own_prefix` when it is
// not empty).
std::optional<TopMemoryConsumer> top_external_memory_consumer(const std::vector<ProcessMemory>& processes,
                                                              std::uint32_t own_pid, std::string_view own_prefix);

// `ps -Ao pid=,rss=,comm=`: the top consumer of its lines; lines that do not read are left out.
std::optional<TopMemoryConsumer> parse_top_external_memory_consumer(std::string_view stdout_text, std::uint32_t own_pid,
                                                                    std::string_view own_prefix);

// ---------------------------------------------------------------------------------------------- pressure

enum class MemoryPressureLevel : std::uint8_t { normal, warn, critical };

// "NORMAL", "WARN", "CRITICAL".
std::string_view memory_pressure_name(MemoryPressureLevel level);

// `sysctl -n kern.memorystatus_vm_pressure_level`: bit 4 CRITICAL, else bit 2 WARN, else bit 1 NORMAL; none
// (the signal is unavailable) for 0, other values and text that is not a 32-bit number.
std::optional<MemoryPressureLevel> parse_vm_pressure_level(std::string_view stdout_text);

// ---------------------------------------------------------------------------------------------- Linux

// /proc/meminfo: the value of one "Key:   N kB" line in bytes, none when the line is missing or unreadable.
std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view meminfo, std::string_view key);

// /proc/pressure/memory: the share of the last 10 seconds in which some or all tasks stalled on memory.
//   CRITICAL: "full avg10" of 10 % or more (every runnable task stalled for a tenth of the time: the machine is
//             thrashing; this is where macOS's critical level would stand);
//   WARN:     "some avg10" of 10 % or more, or "full avg10" of 2 % or more (reclaim is slowing work down);
//   NORMAL:   otherwise.
// None when either line or its avg10 value cannot be read.
std::optional<MemoryPressureLevel> parse_psi_memory_level(std::string_view pressure_file);

// /proc/<pid>/status: the process's name ("Name:") and resident size ("VmRSS:", in bytes); none without either
// (kernel threads have no resident size).
std::optional<std::pair<std::string, std::uint64_t>> parse_proc_status_memory(std::string_view status);

}  // namespace zv::platform
