#include "platform/memory_readings.hpp"

#include <charconv>
#include <vector>

#include "platform/tool_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::platform {

std::optional<std::uint64_t> parse_sysctl_u64(std::string_view stdout_text) {
  return parse_u64(util::trim_ws(stdout_text));
}

namespace {

std::uint64_t vm_stat_page_size(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kPhrase = "page size of ";
  constexpr std::uint64_t kDefault = 4096;
  if (lines.empty()) return kDefault;
  const std::string_view first = lines.front();
  const std::size_t at = first.find(kPhrase);
  if (at == std::string_view::npos) return kDefault;
  std::string_view candidate = first.substr(at + kPhrase.size());
  candidate = candidate.substr(0, candidate.find(kPhrase));
  candidate = candidate.substr(0, candidate.find(' '));
  return parse_u64(candidate).value_or(kDefault);
}

std::uint64_t vm_stat_pages(const std::vector<std::string_view>& lines, std::string_view key) {
  for (std::string_view line : lines) {
    if (line.substr(0, key.size()) != key) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view value = line.substr(colon + 1);
    value = util::trim_ws(value.substr(0, value.find(':')));
    while (!value.empty() && value.back() == '.') value.remove_suffix(1);
    return parse_u64(value).value_or(0);
  }
  return 0;
}

}  // namespace

std::uint64_t parse_vm_stat_available_bytes(std::string_view stdout_text) {
  const std::vector<std::string_view> lines = split_lines(stdout_text);
  const std::uint64_t pages =
      saturating_add(vm_stat_pages(lines, "Pages free"), vm_stat_pages(lines, "Pages inactive"));
  return saturating_mul(pages, vm_stat_page_size(lines));
}

std::optional<std::string_view> take_whitespace_token(std::string_view& cursor) {
  cursor = util::trim_ws_start(cursor);
  if (cursor.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < cursor.size() && util::ws_length_at(cursor, end) == 0) ++end;
  const std::string_view token = cursor.substr(0, end);
  cursor.remove_prefix(end);
  return token;
}

std::optional<TopMemoryConsumer> top_external_memory_consumer(const std::vector<ProcessMemory>& processes,
                                                              std::uint32_t own_pid, std::string_view own_prefix) {
  constexpr std::string_view kLlamaServer = "llama-server";
  const std::string prefix = util::lossy_utf8(own_prefix);
  std::optional<TopMemoryConsumer> best;
  for (const auto& process : processes) {
    const std::string_view command = process.command;
    if (process.pid == own_pid || command.empty()) continue;
    if (command.ends_with(kLlamaServer)) continue;
    if (!prefix.empty() && command.starts_with(prefix)) continue;
    const std::size_t slash = command.rfind('/');
    TopMemoryConsumer consumer{std::string(slash == std::string_view::npos ? command : command.substr(slash + 1)),
                               process.rss_bytes};
    if (!best || consumer.bytes >= best->bytes) best = std::move(consumer);
  }
  return best;
}

std::optional<TopMemoryConsumer> parse_top_external_memory_consumer(std::string_view stdout_text, std::uint32_t own_pid,
                                                                    std::string_view own_prefix) {
  std::vector<ProcessMemory> processes;
  for (std::string_view line : split_lines(stdout_text)) {
    std::string_view cursor = util::trim_ws(line);
    const auto pid_token = take_whitespace_token(cursor);
    const auto pid = pid_token ? parse_u32(*pid_token) : std::nullopt;
    if (!pid) continue;
    const auto rss_token = take_whitespace_token(cursor);
    const auto rss_kib = rss_token ? parse_u64(*rss_token) : std::nullopt;
    if (!rss_kib) continue;
    processes.push_back({*pid, saturating_mul(*rss_kib, 1024), std::string(util::trim_ws(cursor))});
  }
  return top_external_memory_consumer(processes, own_pid, own_prefix);
}

std::string_view memory_pressure_name(MemoryPressureLevel level) {
  switch (level) {
    case MemoryPressureLevel::warn: return "WARN";
    case MemoryPressureLevel::critical: return "CRITICAL";
    case MemoryPressureLevel::normal: break;
  }
  return "NORMAL";
}

std::optional<MemoryPressureLevel> parse_vm_pressure_level(std::string_view stdout_text) {
  const auto value = parse_u32(util::trim_ws(stdout_text));
  if (!value) return std::nullopt;
  if (*value & 4U) return MemoryPressureLevel::critical;
  if (*value & 2U) return MemoryPressureLevel::warn;
  if (*value & 1U) return MemoryPressureLevel::normal;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view meminfo, std::string_view key) {
  for (std::string_view line : split_lines(meminfo)) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view cursor = line.substr(key.size() + 1);
    const auto number = take_whitespace_token(cursor);
    const auto value = number ? parse_u64(*number) : std::nullopt;
    if (!value) return std::nullopt;
    const std::string_view unit = util::trim_ws(cursor);
    if (unit.empty()) return value;
    if (unit == "kB") return saturating_mul(*value, 1024);
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The "avg10=" value of the line starting with `kind` ("some" or "full").
std::optional<double> psi_avg10(const std::vector<std::string_view>& lines, std::string_view kind) {
  for (std::string_view line : lines) {
    std::string_view cursor = line;
    const auto first = take_whitespace_token(cursor);
    if (!first || *first != kind) continue;
    while (auto token = take_whitespace_token(cursor)) {
      constexpr std::string_view kKey = "avg10=";
      if (token->substr(0, kKey.size()) != kKey) continue;
      const std::string_view text = token->substr(kKey.size());
      double value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
      return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryPressureLevel> parse_psi_memory_level(std::string_view pressure_file) {
  constexpr double kCriticalFull = 10.0;
  constexpr double kWarnSome = 10.0;
  constexpr double kWarnFull = 2.0;
  const std::vector<std::string_view> lines = split_lines(pressure_file);
  const auto some = psi_avg10(lines, "some");
  const auto full = psi_avg10(lines, "full");
  if (!some || !full) return std::nullopt;
  if (*full >= kCriticalFull) return MemoryPressureLevel::critical;
  if (*some >= kWarnSome || *full >= kWarnFull) return MemoryPressureLevel::warn;
  return MemoryPressureLevel::normal;
}

std::optional<std::pair<std::string, std::uint64_t>> parse_proc_status_memory(std::string_view status) {
  constexpr std::string_view kName = "Name:";
  std::optional<std::string> name;
  for (std::string_view line : split_lines(status)) {
    if (line.starts_with(kName)) name = std::string(util::trim_ws(line.substr(kName.size())));
  }
  const auto rss = parse_meminfo_bytes(status, "VmRSS");
  if (!name || name->empty() || !rss) return std::nullopt;
  return std::make_pair(std::move(*name), *rss);
}

}  // namespace zv::platform
