/*
 * Tells the client which reasoning level was applied when it differs from the one requested, and
 * leaves a log note the first time each case occurs. attach decides on the header and the notes;
 * log_once filters repeats through a set shared by all requests and guarded by a mutex.
 */
#include "finalize/reasoning_effort_header.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace zv::finalize {

// The unsigned type matters: bytes of 128 and above would be negative as signed char and fail the
// first test, whereas here they pass. Tab is allowed.
bool is_visible_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c <= 31 && c != 9) || c == 127) return false;
  }
  return true;
}

void ReasoningEffortHeader::log_once(log::LogStore& log, context::EngineId engine, const std::string& claude_alias,
                                     const std::string& first, const std::string& second, std::string message) {
  {
    // The lock covers only the set, so the append below runs without holding it.
    std::lock_guard lock(mutex_);
    if (!logged_.emplace(claude_alias, first, second).second) return;
  }
  log.append(log::LogRecord{.category = log::LogCategory::Inference,
                            .status = "info",
                            .summary = std::move(message),
                            .backend = context::engine_log_name(engine),
                            .real_model = claude_alias});
}

http::Response ReasoningEffortHeader::attach(http::Response response, log::LogStore& log, context::EngineId engine,
                                             const std::string& claude_alias,
                                             const prompt::ResolvedReasoningEffort& effort) {
  // Comes before the early returns, so the note is written even when no level was applied.
  if (effort.requested_unrecognised) {
    log_once(
        log, engine, claude_alias, "unrecognised", "",
        fmt::format("{}: a client sent a reasoning level Zorvane does not recognise; it was ignored.", claude_alias));
  }
  if (!effort.applied) return response;
  // A request that got exactly what it asked for carries no header.
  if (effort.requested && *effort.requested == *effort.applied) return response;
  const std::string applied(prompt::reasoning_level_name(*effort.applied));
  std::string value;
  // With low applied, no request gives "applied=low", an unknown one "applied=low;
  // requested=unrecognised", and a request for high "applied=low; requested=high".
  if (!effort.requested) {
    value = effort.requested_unrecognised ? fmt::format("applied={}; requested=unrecognised", applied)
                                          : fmt::format("applied={}", applied);
  } else {
    value = fmt::format("applied={}; requested={}", applied, prompt::reasoning_level_name(*effort.requested));
  }
  if (is_visible_header_value(value)) {
    // Removes earlier copies in any letter case, so one value remains. Only the stored name is
    // lowered because the constant is already lowercase.
    std::erase_if(response.headers, [](const auto& h) {
      return h.first.size() == kReasoningEffortHeader.size() &&
             std::equal(h.first.begin(), h.first.end(), kReasoningEffortHeader.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
    response.with_header(std::string(kReasoningEffortHeader), value);
  }
  // Equal levels have returned above, so a requested level here differs from the applied one.
  if (effort.requested) {
    const std::string requested(prompt::reasoning_level_name(*effort.requested));
    log_once(log, engine, claude_alias, requested, applied,
             fmt::format("{}: a client asked for {} reasoning; this model's setting capped it at {}.", claude_alias,
                         requested, applied));
  }
  return response;
}

}  // namespace zv::finalize
