#include "llama_provision/disk_space.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "platform/tool_runner.hpp"

namespace zv::llama_provision {

namespace fs = std::filesystem;

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1'000'000'000) return fmt::format("{} MB", (bytes + 500'000) / 1'000'000);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::optional<std::uint64_t> parse_df_available_bytes(std::string_view output) {
  const auto first_end = output.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  auto line = output.substr(first_end + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view field;
  int index = 0;
  std::size_t at = 0;
  while (index < 4) {
    at = line.find_first_not_of(" \t\v\f\r", at);
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = std::min(line.find_first_of(" \t\v\f\r", at), line.size());
    field = line.substr(at, end - at);
    at = end;
    ++index;
  }
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  std::uint64_t blocks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), blocks);
  if (field.empty() || ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  if (blocks > UINT64_MAX / 1024) return UINT64_MAX;
  return blocks * 1024;
}

Status free_space_verdict(std::uint64_t available, std::uint64_t total, std::uint64_t present) {
  std::uint64_t needed = present > total ? 0 : total - present;
  needed += needed / 5;
  if (available >= needed) return {};
  return fail(fmt::format("not enough free disk space: {:.1f}GB available, need at least {:.1f}GB more{}",
                          static_cast<double>(available) / 1e9, static_cast<double>(needed) / 1e9,
                          present == 0 ? " for the model download" : " to finish this download"));
}

boost::asio::awaitable<Status> check_disk_space(fs::path target, std::uint64_t total, std::uint64_t present) {
  fs::path probe = target;
  std::error_code ec;
  while (!fs::exists(probe, ec)) {
    if (!probe.has_relative_path() || probe.parent_path() == probe) {
      probe = "/";
      break;
    }
    probe = probe.parent_path();
  }
  if (probe.empty()) probe = "/";
  const auto df = platform::ToolLocator::system().find("df");
  if (!df) co_return fail("couldn't check free disk space: df was not found");
  platform::ToolLimits limits;
  limits.time_limit = std::chrono::hours(24 * 365);
  std::vector<std::string> args;
  args.emplace_back("-k");
  args.push_back(probe.string());
  auto run = co_await platform::run_tool(*df, std::move(args), limits, system_clock());
  if (!run.started) co_return fail(fmt::format("couldn't check free disk space: {}", run.err));
  const auto available = parse_df_available_bytes(run.out);
  if (!available) co_return fail(fmt::format("couldn't parse `df -k` output for {}", probe.string()));
  co_return free_space_verdict(*available, total, present);
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace zv::llama_provision
