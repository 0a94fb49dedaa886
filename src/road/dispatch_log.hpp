#pragma once
// The Live Log lines of one dispatch: each names the engine's backend and the serving model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace zv::road {

class DispatchLog {
 public:
  DispatchLog(log::LogStore& log, std::string_view backend, std::string model)
      : log_(log), backend_(backend), model_(std::move(model)) {}

  void line(log::LogCategory category, std::string_view status, std::string summary,
            std::optional<std::uint64_t> duration_ms = std::nullopt,
            std::optional<std::string> detail = std::nullopt) const;

 private:
  log::LogStore& log_;
  std::string_view backend_;
  std::string model_;
};

}  // namespace zv::road
