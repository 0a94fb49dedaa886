#pragma once
// A feedback report as the dashboard sends it, its checks, the redacted Live Log snapshot that may go with it, and
// the document forwarded to the feedback service.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "log/log.hpp"
#include "util/result.hpp"

namespace zv::feedback {

inline constexpr std::size_t kMessageCharacterLimit = 8000;
inline constexpr std::size_t kSnapshotEntries = 20;

struct FeedbackRequest {
  std::string category;
  std::string message;
  bool attach_diagnostics = false;

  static constexpr std::string_view json_name = "FeedbackRequest";
  static FeedbackRequest from_json(const json::Object& o);
};

// One Live Log entry with everything but its category, status and duration left behind.
struct RedactedLogEntry {
  std::string category;
  std::string status;
  std::optional<std::uint64_t> duration_ms;
};
void write_json(json::Writer& w, const RedactedLogEntry& entry);

// The newest entries first, at most 20.
std::vector<RedactedLogEntry> redacted_snapshot(const log::LogStore& log);

// The document the feedback service receives; "diagnostics" only when they were asked for.
struct WorkerRequest {
  std::string category;
  std::string message;
  std::string app_version;
  std::string target;
  std::string arch;
  std::optional<std::vector<RedactedLogEntry>> diagnostics;
};
void write_json(json::Writer& w, const WorkerRequest& request);

// The category as sent ("bug" or "feature", exactly) and the message trimmed of Unicode white space, at most
// 8000 characters; the error is the refusal's text.
struct CheckedReport {
  std::string category;
  std::string message;
};
Result<CheckedReport> check_report(const FeedbackRequest& request);

}  // namespace zv::feedback
