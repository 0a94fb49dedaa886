#pragma once
// The small records the state file holds: per-model entries (disables, vision checks, status flags) and the
// system-wide ones (Vadud1 pick, last update check, last catalog fetch, recurring prefixes).
//
// Every record is read strictly (a repeated member refuses the whole file, unknown members are skipped) and
// written with every member, null for an absent value, in declared order.
//
// The time stamps of the per-model records and of the recurring prefixes take the whole unsigned 128-bit range, read
// and written exactly: a state file whose time lies beyond 64 bits is still read (and kept as it is), never set aside
// as unreadable. The times of the update and catalog checks are 64 bits wide.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calibration/calibration_records.hpp"
#include "json/json.hpp"
#include "util/uint128.hpp"

namespace zv::state {

// ---------------------------------------------------------------------------------------------- read errors

// A read error that knows the JSON pointer of the innermost object or array being read when it happened, so
// that the state file's start-up message can say where reading stopped.
class LocatedReadError : public json::ReadError {
 public:
  // Where reading stopped: at the end of the value at the pointer, or of the member's key (a repeated member).
  enum class At { value, key };
  LocatedReadError(const std::string& what, std::string pointer, At at = At::value)
      : json::ReadError(what), pointer_(std::move(pointer)), at_(at) {}
  const std::string& pointer() const { return pointer_; }
  At at() const { return at_; }

 private:
  std::string pointer_;
  At at_;
};

// Runs `read`; a ReadError that does not know its place yet is placed in the container at `location`.
template <class F>
auto read_placed(const json::Location& location, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const LocatedReadError&) {
    throw;
  } catch (const json::ReadError& e) {
    throw LocatedReadError(e.what(), location.pointer());
  }
}

// ---------------------------------------------------------------------------------------------- calibrations

// The calibration records are declared with the calibrations; the state file stores them per model id.
using LlamaCalibrationRecord = calibration::LlamaCalibrationRecord;
using LlamaCalibrationFailure = calibration::LlamaCalibrationFailure;
using MlxCalibrationRecord = calibration::MlxCalibrationRecord;

// ---------------------------------------------------------------------------------------------- DisableReason

enum class DisableReason { manual, auto_failure_escalation, auto_daily_cap_exceeded };

std::string_view disable_reason_name(DisableReason reason);     // "manual", "auto_failure_escalation", ...
std::string_view disable_reason_display(DisableReason reason);  // "disabled by you", "repeated failures", ...
std::optional<DisableReason> disable_reason_from_name(std::string_view name);

// ---------------------------------------------------------------------------------------------- DisabledEntry

struct DisabledEntry {
  DisableReason reason = DisableReason::manual;
  util::u128 disabled_at_ms = 0;
  std::uint32_t probation_attempts = 0;
  std::optional<util::u128> last_probation_attempt_ms;
  std::optional<std::uint64_t> llama_context_override;

  static constexpr std::string_view json_name = "DisabledEntry";
  static DisabledEntry from_json(const json::Object& o);
  friend bool operator==(const DisabledEntry&, const DisabledEntry&) = default;
};
void write_json(json::Writer& w, const DisabledEntry& e);

// The value of "disabled_models": the object form, or the older array of model keys (each a manual disable
// dated `now_ms`). Throws json::ReadError like every record reader.
std::map<std::string, DisabledEntry> deserialize_disabled_models(const json::Value& value,
                                                                 const json::Location& location, std::uint64_t now_ms);

// ---------------------------------------------------------------------------------------------- CredentialCheckResult

struct CredentialCheckResult {
  util::u128 checked_at_ms = 0;
  bool ok = false;
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "CredentialCheckResult";
  static CredentialCheckResult from_json(const json::Object& o);
  friend bool operator==(const CredentialCheckResult&, const CredentialCheckResult&) = default;
};
void write_json(json::Writer& w, const CredentialCheckResult& r);

// ---------------------------------------------------------------------------------------------- ModelStatusFlag

enum class ModelStatusFlagKind { plan_restricted, removed_from_catalog, wrong_task_type };

std::string_view model_status_flag_kind_name(ModelStatusFlagKind kind);  // "PlanRestricted", ...

// Externally tagged: {"PlanRestricted": {"detail": ..., "restricted_at_ms": ...}}. `detail` is unused (and not
// written) for RemovedFromCatalog; `at_ms` is restricted_at_ms / detected_at_ms / flagged_at_ms by kind.
struct ModelStatusFlag {
  ModelStatusFlagKind kind = ModelStatusFlagKind::removed_from_catalog;
  std::string detail;
  util::u128 at_ms = 0;

  static ModelStatusFlag plan_restricted(std::string detail, util::u128 restricted_at_ms);
  static ModelStatusFlag removed_from_catalog(util::u128 detected_at_ms);
  static ModelStatusFlag wrong_task_type(std::string detail, util::u128 flagged_at_ms);

  friend bool operator==(const ModelStatusFlag&, const ModelStatusFlag&) = default;
};
void write_json(json::Writer& w, const ModelStatusFlag& f);

// ---------------------------------------------------------------------------------------------- Vadud1State

enum class Vadud1Engine { mlx, llama_cpp };
std::string_view vadud1_engine_name(Vadud1Engine engine);  // "mlx", "llama_cpp"

struct Vadud1State {
  std::optional<std::string> active_claude_alias;
  std::optional<Vadud1Engine> active_engine;
  std::optional<std::string> owned_local_model_id;
  bool auto_pinned = false;
  std::optional<std::string> last_switch_error;

  static constexpr std::string_view json_name = "Vadud1State";
  static Vadud1State from_json(const json::Object& o);
  friend bool operator==(const Vadud1State&, const Vadud1State&) = default;
};
void write_json(json::Writer& w, const Vadud1State& s);

// ---------------------------------------------------------------------------------------------- check results

struct PersistedUpdateResult {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> download_url;
  std::uint64_t checked_at_ms = 0;

  static constexpr std::string_view json_name = "PersistedUpdateResult";
  static PersistedUpdateResult from_json(const json::Object& o);
  friend bool operator==(const PersistedUpdateResult&, const PersistedUpdateResult&) = default;
};
void write_json(json::Writer& w, const PersistedUpdateResult& r);

struct PersistedAdapterManifestFetchResult {
  std::uint64_t checked_at_ms = 0;
  bool reached_endpoint = false;
  std::vector<std::string> applied_ids;
  std::vector<std::pair<std::string, std::string>> rejected;  // (entry id, reason)
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "PersistedAdapterManifestFetchResult";
  static PersistedAdapterManifestFetchResult from_json(const json::Object& o);
  friend bool operator==(const PersistedAdapterManifestFetchResult&,
                         const PersistedAdapterManifestFetchResult&) = default;
};
void write_json(json::Writer& w, const PersistedAdapterManifestFetchResult& r);

// ---------------------------------------------------------------------------------------------- recurring prefixes

struct PersistedInvariantPrefixEntry {
  std::string engine;
  std::string model_id;
  std::string fingerprint_hex;
  util::u128 last_seen_unix_ms = 0;
  std::uint8_t key_scheme = 1;

  static constexpr std::string_view json_name = "PersistedInvariantPrefixEntry";
  static PersistedInvariantPrefixEntry from_json(const json::Object& o);
  friend bool operator==(const PersistedInvariantPrefixEntry&, const PersistedInvariantPrefixEntry&) = default;
};
void write_json(json::Writer& w, const PersistedInvariantPrefixEntry& e);

}  // namespace zv::state

namespace zv::json {
// Flags are read through their own reader: the tag must be one of the three variant names.
template <>
struct Reader<state::ModelStatusFlag> {
  static state::ModelStatusFlag read(const Value& v, const Location& l);
};
template <>
struct Reader<state::Vadud1Engine> {
  static state::Vadud1Engine read(const Value& v, const Location& l);
};
template <>
struct Reader<state::DisableReason> {
  static state::DisableReason read(const Value& v, const Location& l);
};
}  // namespace zv::json
