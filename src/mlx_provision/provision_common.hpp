#pragma once
// What the MLX set-up steps share: their Live Log line (category "mlx_provision", engine "mlx"), the size in
// gigabytes of their messages, and how long they wait for their children.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace zv::mlx_provision {

inline void log_line(log::LogStore& log, std::string_view status, std::string summary) {
  log.append(
      {.category = log::LogCategory::MlxProvision, .status = status, .summary = std::move(summary), .backend = "mlx"});
}

inline double gb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// Package installs and checks run as long as they need: a slow step is not a broken one.
inline constexpr std::chrono::hours kNoTimeLimit{24 * 365};
// How long a killed child may take to be reaped.
inline constexpr std::chrono::seconds kReapLimit{30};

}  // namespace zv::mlx_provision
