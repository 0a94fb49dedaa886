#pragma once
// The Live Log (newest 200 entries, in memory only) and the dashboard's two alert lists.
// Every part of the system writes to them from any thread; each store holds its own lock only for one
// append, change or copy, and takes no other lock meanwhile.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "util/clock.hpp"

namespace zv::log {

// ------------------------------------------------------------------------------------------------ categories

// The fixed set of Live Log categories. Only the names reach any output.
enum class LogCategory : std::uint8_t {
  AdapterManifest,
  Auth,
  CachePrime,
  Context,
  DispatchRateLimit,
  Gateway,
  Grounding,
  Inference,
  LlamaAdmission,
  LlamaAdmissionSidecall,
  LlamaCalibration,
  LlamaCpp,
  LlamaHealthSupervisor,
  LlamaProvision,
  LlamaServer,
  MemoryPressure,
  Mlx,
  MlxAdmission,
  MlxCalibration,
  MlxHealthSupervisor,
  MlxProvision,
  MlxServer,
  Vadud1,
  SessionAffinity,
  Shutdown,
  SpawnConfigAdvisor,
  State,
  SustainedDispatchLimit,
  Thermal,
  ToolCorrelation,
  Update,
  Vision,
};

inline constexpr std::size_t kLogCategoryCount = 32;

// "adapter-manifest", "auth", ... "vision".
std::string_view log_category_name(LogCategory category);

// The category of that name, or none.
std::optional<LogCategory> log_category_from_name(std::string_view name);

// "mlx" for categories named "mlx_...", "llama_cpp" for "llama_...", otherwise "".
std::string_view backend_from_category(LogCategory category);

// ------------------------------------------------------------------------------------------------ entries

struct LogEntry {
  std::uint64_t id = 0;
  std::uint64_t ts_ms = 0;  // Unix milliseconds of the append; 0 when the clock read before 1970
  std::string category;
  std::string status;  // "ok", "info", "warn", "error", "aborted", "disconnected"; any text is kept
  std::string summary;
  std::optional<std::uint64_t> duration_ms;
  std::string backend;     // "mlx", "llama_cpp" or ""
  std::string real_model;  // "" when the entry concerns no model
  std::optional<std::string> detail;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool critical = false;
};

// All twelve members, absent values as null; a generic value, so the members are in byte order of names.
json::Value to_json_value(const LogEntry& entry);
// Writes the same object (members in byte order of names) through a Writer.
void write_json(json::Writer& w, const LogEntry& entry);

inline constexpr std::size_t kLogCapacity = 200;

// The longest texts an entry keeps, whatever a writer hands over, so that the whole list the dashboard polls stays
// well under a megabyte: a longer text keeps its first and last whole characters around a note of its length.
inline constexpr std::size_t kMaxSummaryBytes = 1024;
inline constexpr std::size_t kMaxDetailBytes = 1024;
inline constexpr std::size_t kMaxRealModelBytes = 256;

// What a writer says in one Live Log entry.
struct LogRecord {
  LogCategory category = LogCategory::Gateway;
  std::string_view status;  // "ok", "info", "warn", "error", "aborted", "disconnected"
  std::string summary;
  std::optional<std::uint64_t> duration_ms;
  std::string_view backend;     // "mlx", "llama_cpp" or ""
  std::string_view real_model;  // "" when the entry concerns no model
  std::optional<std::string> detail;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool critical = false;
};

class LogStore {
 public:
  explicit LogStore(std::shared_ptr<const Clock> clock = system_clock());
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // Appends one entry; id and time are given by the store, its texts cut to the longest kept.
  void append(LogRecord record);

  // No model, no detail, no token counts, not critical; backend from the category.
  void push(LogCategory category, std::string_view status, std::string summary,
            std::optional<std::uint64_t> duration_ms = std::nullopt);

  // Writes at most one line per key per window, measured from the last line written for that key;
  // make_summary receives how many calls for the key were suppressed since then.
  void push_rate_limited(std::string_view key, std::chrono::nanoseconds window, LogCategory category,
                         std::string_view status, const std::function<std::string(std::uint64_t)>& make_summary);

  // Every entry, newest first.
  std::vector<LogEntry> list() const;

 private:
  struct RateSlot {
    std::string key;
    std::chrono::steady_clock::time_point last_written;
    std::uint64_t suppressed = 0;
  };

  std::shared_ptr<const Clock> clock_;

  mutable std::mutex log_mutex_;
  std::deque<LogEntry> entries_;  // newest first
  std::uint64_t last_id_ = 0;

  std::mutex rate_mutex_;
  std::vector<RateSlot> rate_slots_;  // in order of creation
};

// The rate-limited warnings of the gateway's request checks (category "auth", status "warn", 60 s window).
namespace log_texts {
inline constexpr std::string_view kNonLoopbackHostKey = "non_loopback_host";
inline constexpr std::string_view kNoKeySupplied =
    "no key supplied (neither x-api-key nor Authorization header present)";
inline constexpr std::string_view kKeyMismatch = "supplied key didn't match the real Gateway key";
inline constexpr std::chrono::seconds kRequestCheckWindow{60};

// Summary for a request whose Host is not the loopback address (quoted by an excerpt); `suppressed` similar calls
// since the last line.
std::string non_loopback_host_summary(std::string_view host, std::uint64_t suppressed);
// Summary for a request without a valid gateway key; `reason` is kNoKeySupplied or kKeyMismatch (also the key).
std::string unauthenticated_summary(std::string_view reason, std::uint64_t suppressed);
}  // namespace log_texts

// ------------------------------------------------------------------------------------------------ alerts

// An engine source patch that declined or failed to apply at a model's launch.
struct PatchAlert {
  std::string model_id;
  std::string module;
  std::string detail;
  std::string mlx_vlm_version;
  std::string message;
  std::uint64_t detected_at_ms = 0;
};

// An engine port held by a process the system did not start or could not stop.
struct OrphanAlert {
  std::string engine;  // kOrphanEngineLlama or kOrphanEngineMlx
  std::uint16_t port = 0;
  std::string message;
  std::uint64_t detected_at_ms = 0;
};

inline constexpr std::string_view kOrphanEngineLlama = "llama.cpp";
inline constexpr std::string_view kOrphanEngineMlx = "MLX (mlx_vlm.server)";

// Members in byte order of names: detail, detected_at_ms, message, mlx_vlm_version, model_id, module.
json::Value to_json_value(const PatchAlert& alert);
void write_json(json::Writer& w, const PatchAlert& alert);
// Members in byte order of names: detected_at_ms, engine, message, port.
json::Value to_json_value(const OrphanAlert& alert);
void write_json(json::Writer& w, const OrphanAlert& alert);

// Patch alerts, oldest first; one per (model_id, module, detail).
class PatchAlertStore {
 public:
  // Replaces an equal alert (same model_id, module and detail), moving it to the end.
  void push(PatchAlert alert);
  // True when at least one alert was removed.
  bool dismiss(std::string_view model_id, std::string_view module, std::string_view detail);
  // Removes this model's alerts for the listed modules.
  void clear_model_for_modules(std::string_view model_id, const std::vector<std::string>& modules);
  std::vector<PatchAlert> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PatchAlert> alerts_;
};

// Orphan alerts, oldest first; one per (engine, port).
class OrphanAlertStore {
 public:
  void push(OrphanAlert alert);
  bool dismiss(std::string_view engine, std::uint16_t port);
  std::vector<OrphanAlert> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<OrphanAlert> alerts_;
};

}  // namespace zv::log
