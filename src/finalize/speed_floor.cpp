#include "finalize/speed_floor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "util/text.hpp"

namespace zv::finalize {

namespace {

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F;
  });
}

// Aliases already reported this run.
bool first_speed_warning(std::string_view alias) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> warned;
  std::lock_guard lock(mutex);
  return warned.emplace(alias).second;
}

}  // namespace

http::Response attach_speed_floor(http::Response response, context::AppCtx& ctx, context::EngineId engine,
                                  std::string_view native_name, std::string_view alias) {
  const std::optional<std::string>* rating = nullptr;
  const std::string* display = nullptr;
  if (engine == context::EngineId::Mlx) {
    if (const auto* spec = models::mlx_catalog::find_spec_by_relative_path(native_name)) {
      rating = &spec->speed_band_floor;
      display = &spec->display_name;
    }
  } else if (const auto* spec = models::llama_catalog::find_spec_by_claude_alias(alias)) {
    rating = &spec->speed_band_floor;
    display = &spec->display_name;
  }
  if (!rating || !rating->has_value()) return response;
  const std::string& value = **rating;
  if (is_header_value(value)) {
    std::erase_if(response.headers, [](const auto& h) { return util::ascii_lower(h.first) == kSpeedFloorHeader; });
    response.headers.emplace_back(std::string(kSpeedFloorHeader), value);
  }
  if (first_speed_warning(alias)) {
    ctx.log->append(
        {.category = log::LogCategory::Inference,
         .status = "warn",
         .summary = fmt::format("{} is rated {} \u2014 a long agentic task may not finish on it.", *display, value),
         .backend = context::engine_log_name(engine),
         .real_model = alias});
  }
  return response;
}

}  // namespace zv::finalize
