/*
 * Validates a report from the dashboard and prepares the JSON that goes on to the feedback
 * service. check_report yields a cleaned copy or a refusal text, redacted_snapshot pares log
 * entries down to three fields, and the write_json overloads serialize the results.
 */
#include "feedback/feedback_report.hpp"

#include "platform/tool_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::feedback {

namespace {

std::size_t scalar_values(std::string_view text) {
  std::size_t count = 0;
  // Each decode moves `at` past one character, so the count is in characters and not bytes: "é"
  // takes two bytes but adds 1.
  for (std::size_t at = 0; at < text.size(); ++count) util::decode_utf8(text, at);
  return count;
}

}  // namespace

FeedbackRequest FeedbackRequest::from_json(const json::Object& o) {
  return {o.required<std::string>("category"), o.required<std::string>("message"),
          o.value_or<bool>("attach_diagnostics", false)};
}

void write_json(json::Writer& w, const RedactedLogEntry& entry) {
  w.begin_object();
  w.field("category", entry.category);
  w.field("status", entry.status);
  w.field("duration_ms", entry.duration_ms);
  w.end_object();
}

std::vector<RedactedLogEntry> redacted_snapshot(const log::LogStore& log) {
  std::vector<RedactedLogEntry> out;
  for (auto& entry : log.list()) {
    if (out.size() == kSnapshotEntries) break;
    out.push_back({std::move(entry.category), std::move(entry.status), entry.duration_ms});
  }
  return out;
}

void write_json(json::Writer& w, const WorkerRequest& request) {
  w.begin_object();
  w.field("category", request.category);
  w.field("message", request.message);
  w.field("app_version", request.app_version);
  w.field("target", request.target);
  w.field("arch", request.arch);
  if (request.diagnostics) w.field("diagnostics", *request.diagnostics);
  w.end_object();
}

Result<CheckedReport> check_report(const FeedbackRequest& request) {
  if (request.category != "bug" && request.category != "feature") {
    return fail("category must be \"bug\" or \"feature\"");
  }
  // Trimming comes before both tests, so a message of blanks alone counts as empty and blanks at
  // the ends don't use up the limit. Exactly 8000 characters pass; 8001 are refused.
  const std::string_view message = util::trim_ws(request.message);
  if (message.empty()) return fail("message required");
  if (scalar_values(message) > kMessageCharacterLimit) return fail("message too long \u2014 8000 character limit");
  return CheckedReport{request.category, std::string(message)};
}

}  // namespace zv::feedback
