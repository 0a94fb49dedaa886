/*
 * Turns each call into one log entry stamped with the dispatch's backend and model; the backend is
 * held as a view, so its text must outlive the `DispatchLog`.
 */
#include "road/dispatch_log.hpp"

namespace zv::road {

void DispatchLog::line(log::LogCategory category, std::string_view status, std::string summary,
                       std::optional<std::uint64_t> duration_ms, std::optional<std::string> detail) const {
  log_.append({.category = category,
               .status = status,
               .summary = std::move(summary),
               .duration_ms = duration_ms,
               .backend = backend_,
               .real_model = model_,
               .detail = std::move(detail)});
}

}  // namespace zv::road
