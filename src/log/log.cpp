/*
 * Keeps recent log entries and two lists of alerts in memory and turns them into JSON. Writers
 * reach append directly, through push, which derives the backend from the category, or through
 * push_rate_limited, which drops repeats of a key within a window and then goes through push.
 * append cuts long texts, stamps id and time and lets the oldest entries fall off the back. The
 * alert stores remove an equal alert before adding a new one. The list methods return copies, so
 * readers hold no lock while using them.
 */
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace zv::log {

namespace {

// Indexed by the enumerator's numeric value, so the names must stand in the order of the enum; a
// new category goes at the same place in both. Too many names fail to compile, while one too few
// would leave an empty name at the end.
constexpr std::array<std::string_view, kLogCategoryCount> kCategoryNames = {
    "adapter-manifest",
    "auth",
    "cache_prime",
    "context",
    "dispatch_rate_limit",
    "gateway",
    "grounding",
    "inference",
    "llama_admission",
    "llama_admission_sidecall",
    "llama_calibration",
    "llama_cpp",
    "llama_health_supervisor",
    "llama_provision",
    "llama_server",
    "memory_pressure",
    "mlx",
    "mlx_admission",
    "mlx_calibration",
    "mlx_health_supervisor",
    "mlx_provision",
    "mlx_server",
    "vadud1",
    "session_affinity",
    "shutdown",
    "spawn_config_advisor",
    "state",
    "sustained_dispatch_limit",
    "thermal",
    "tool_correlation",
    "update",
    "vision",
};
// Ties the count to the last enumerator: Vision has the value 31, and 31 + 1 must equal 32. A
// category added after Vision has to be named here instead.
static_assert(static_cast<std::size_t>(LogCategory::Vision) + 1 == kLogCategoryCount);

}  // namespace

// Precondition: category is one of the enumerators, since the value is used as an index without a
// range check.
std::string_view log_category_name(LogCategory category) { return kCategoryNames[static_cast<std::size_t>(category)]; }

std::optional<LogCategory> log_category_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kLogCategoryCount; ++i) {
    if (kCategoryNames[i] == name) return static_cast<LogCategory>(i);
  }
  return std::nullopt;
}

// The prefix includes the underscore: "mlx_server" gives "mlx" and "llama_cpp" gives "llama_cpp",
// while plain "mlx" gives "".
std::string_view backend_from_category(LogCategory category) {
  const std::string_view name = log_category_name(category);
  if (name.starts_with("mlx_")) return "mlx";
  if (name.starts_with("llama_")) return "llama_cpp";
  return "";
}

// ------------------------------------------------------------------------------------------------ entries

namespace {

std::string kept_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return util::ends_within_bytes(text, max_bytes);
}

}  // namespace

json::Value to_json_value(const LogEntry& e) { return json::to_value(e); }

// A new member goes in at its sorted place, as "critical" stands between "category" and "detail";
// otherwise the order would no longer match that of the generic value.
void write_json(json::Writer& w, const LogEntry& e) {
  w.begin_object();
  w.field("backend", e.backend);
  w.field("category", e.category);
  w.field("critical", e.critical);
  w.field("detail", e.detail);
  w.field("duration_ms", e.duration_ms);
  w.field("id", e.id);
  w.field("input_tokens", e.input_tokens);
  w.field("output_tokens", e.output_tokens);
  w.field("real_model", e.real_model);
  w.field("status", e.status);
  w.field("summary", e.summary);
  w.field("ts_ms", e.ts_ms);
  w.end_object();
}

LogStore::LogStore(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// Texts are copied and cut before the lock is taken, so other writers wait only for the stamp and
// the insertion. Summary, model and detail are cut; status and backend are stored whole.
void LogStore::append(LogRecord record) {
  LogEntry entry;
  entry.category = std::string(log_category_name(record.category));
  entry.status = std::string(record.status);
  entry.summary = kept_text(std::move(record.summary), kMaxSummaryBytes);
  entry.duration_ms = record.duration_ms;
  entry.backend = std::string(record.backend);
  entry.real_model = kept_text(std::string(record.real_model), kMaxRealModelBytes);
  if (record.detail) entry.detail = kept_text(std::move(*record.detail), kMaxDetailBytes);
  entry.input_tokens = record.input_tokens;
  entry.output_tokens = record.output_tokens;
  entry.critical = record.critical;

  std::lock_guard lock(log_mutex_);
  // Id and time are taken under the lock so list order, id order and time order agree.
  entry.id = ++last_id_;
  entry.ts_ms = clock_->now_unix_ms();
  // New entries go to the front because list copies in this order. With 200 held, the push makes
  // 201 and the loop drops the one at the back, which is the oldest.
  entries_.push_front(std::move(entry));
  while (entries_.size() > kLogCapacity) entries_.pop_back();
}

void LogStore::push(LogCategory category, std::string_view status, std::string summary,
                    std::optional<std::uint64_t> duration_ms) {
  append({.category = category,
          .status = status,
          .summary = std::move(summary),
          .duration_ms = duration_ms,
          .backend = backend_from_category(category)});
}

// The first call for a key writes at once. With a 60 s window, a line at 0 s and calls at 10 s and
// 20 s leave suppressed at 2; a call at 65 s writes, hands 2 to make_summary and starts the next
// window there. Suppressed calls are reported only once a later call gets through.
void LogStore::push_rate_limited(std::string_view key, std::chrono::nanoseconds window, LogCategory category,
                                 std::string_view status,
                                 const std::function<std::string(std::uint64_t)>& make_summary) {
  std::uint64_t to_report = 0;
  {
    std::lock_guard lock(rate_mutex_);
    const auto now = clock_->now_monotonic();
    auto slot = std::find_if(rate_slots_.begin(), rate_slots_.end(), [&](const RateSlot& s) { return s.key == key; });
    if (slot == rate_slots_.end()) {
      rate_slots_.push_back(RateSlot{std::string(key), now, 0});
    } else {
      // A negative difference counts as zero, so a zero window suppresses nothing even if the
      // clock reads backwards. A call exactly one window after the last line is written.
      const auto elapsed = std::max(std::chrono::nanoseconds::zero(), now - slot->last_written);
      if (elapsed < window) {
        ++slot->suppressed;
        return;
      }
      to_report = slot->suppressed;
      slot->last_written = now;
      slot->suppressed = 0;
    }
  }
  // Runs after rate_mutex_ is released: make_summary is the caller's code and push takes
  // log_mutex_, so the two locks are not held together and a slow summary does not delay other
  // keys.
  push(category, status, make_summary(to_report));
}

std::vector<LogEntry> LogStore::list() const {
  std::lock_guard lock(log_mutex_);
  return {entries_.begin(), entries_.end()};
}

namespace log_texts {

// The wording says "minute", so it holds only while callers use a window of that length, as
// kRequestCheckWindow is.
std::string non_loopback_host_summary(std::string_view host, std::uint64_t suppressed) {
  const std::string more = suppressed > 0 ? fmt::format(" ({} more in the last minute)", suppressed) : std::string();
  return fmt::format(
      "Refused a request addressed to {}{}. Zorvane only answers for its own address on this machine (127.0.0.1 "
      "or localhost) \u2014 a request arriving under any other name is a web page trying to reach your local "
      "Zorvane.",
      util::quoted_excerpt(host, '\''), more);
}

std::string unauthenticated_summary(std::string_view reason, std::uint64_t suppressed) {
  if (suppressed == 0) return fmt::format("Rejected unauthenticated request \u2014 {}", reason);
  return fmt::format(
      "Rejected unauthenticated request \u2014 {} (and {} more like it in the last minute \u2014 this line is "
      "rate-limited so a looping misconfigured client cannot flush the Live Log)",
      reason, suppressed);
}

}  // namespace log_texts

// ------------------------------------------------------------------------------------------------ alerts

json::Value to_json_value(const PatchAlert& a) { return json::to_value(a); }

void write_json(json::Writer& w, const PatchAlert& a) {
  w.begin_object();
  w.field("detail", a.detail);
  w.field("detected_at_ms", a.detected_at_ms);
  w.field("message", a.message);
  w.field("mlx_vlm_version", a.mlx_vlm_version);
  w.field("model_id", a.model_id);
  w.field("module", a.module);
  w.end_object();
}

json::Value to_json_value(const OrphanAlert& a) { return json::to_value(a); }

void write_json(json::Writer& w, const OrphanAlert& a) {
  w.begin_object();
  w.field("detected_at_ms", a.detected_at_ms);
  w.field("engine", a.engine);
  w.field("message", a.message);
  w.field("port", a.port);
  w.end_object();
}

namespace {

// Message, version and time take no part in the comparison, so the same failure detected again
// later counts as equal and replaces the earlier alert.
bool same_patch_alert(const PatchAlert& a, std::string_view model_id, std::string_view module,
                      std::string_view detail) {
  return a.model_id == model_id && a.module == module && a.detail == detail;
}

}  // namespace

void PatchAlertStore::push(PatchAlert alert) {
  std::lock_guard lock(mutex_);
  // Must come before the move below, because the predicate reads the new alert's fields by
  // reference.
  std::erase_if(alerts_,
                [&](const PatchAlert& a) { return same_patch_alert(a, alert.model_id, alert.module, alert.detail); });
  alerts_.push_back(std::move(alert));
}

bool PatchAlertStore::dismiss(std::string_view model_id, std::string_view module, std::string_view detail) {
  std::lock_guard lock(mutex_);
  return std::erase_if(alerts_, [&](const PatchAlert& a) { return same_patch_alert(a, model_id, module, detail); }) > 0;
}

void PatchAlertStore::clear_model_for_modules(std::string_view model_id, const std::vector<std::string>& modules) {
  // An empty list would match no alert anyway; returning here saves the lock and the scan.
  if (modules.empty()) return;
  std::lock_guard lock(mutex_);
  std::erase_if(alerts_, [&](const PatchAlert& a) {
    return a.model_id == model_id && std::find(modules.begin(), modules.end(), a.module) != modules.end();
  });
}

std::vector<PatchAlert> PatchAlertStore::list() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

void OrphanAlertStore::push(OrphanAlert alert) {
  std::lock_guard lock(mutex_);
  // Both fields must match: the same engine on ports 8080 and 8081 gives two alerts, while a
  // repeat on 8080 replaces the first and moves to the end.
  std::erase_if(alerts_, [&](const OrphanAlert& a) { return a.engine == alert.engine && a.port == alert.port; });
  alerts_.push_back(std::move(alert));
}

bool OrphanAlertStore::dismiss(std::string_view engine, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  return std::erase_if(alerts_, [&](const OrphanAlert& a) { return a.engine == engine && a.port == port; }) > 0;
}

std::vector<OrphanAlert> OrphanAlertStore::list() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

}  // namespace zv::log
