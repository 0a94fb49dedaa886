#pragma once
// The free-space check every model download runs before it fetches anything ("df -k" on the target or its
// nearest existing ancestor, with a 20 percent margin), and the short size format of messages.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zv::llama_provision {

// "512 MB" below 10^9 bytes (rounded, halves away from zero), else "24.0 GB" (one decimal).
std::string human_bytes(std::uint64_t bytes);

// The available bytes of `df -k` output: the fourth field of its second line, in 1024-byte blocks.
std::optional<std::uint64_t> parse_df_available_bytes(std::string_view output);

// Success when the file system holding `target` has room for (total - present) plus a fifth more.
Status free_space_verdict(std::uint64_t available, std::uint64_t total, std::uint64_t present);

// The size of the file at `path`, 0 when it is missing or unreadable (a partial file not begun yet).
std::uint64_t size_or_zero(const std::filesystem::path& path);

// Runs "df -k" (no time limit: a stalled disk is what the user must see) and gives the verdict.
boost::asio::awaitable<Status> check_disk_space(std::filesystem::path target, std::uint64_t total,
                                                std::uint64_t present);

}  // namespace zv::llama_provision
