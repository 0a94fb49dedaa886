#pragma once
// The state document: the one record "zorvane-state.json" holds, read strictly from the file's text and written
// back in its pretty form.
//
// Everything the system remembers across restarts (per-model decisions, calibrations, the gateway key, the
// Vadud1 pick, check results, recurring prefixes, guard settings and both engines' tunings) is a member of
// PersistedState. Reading refuses the whole text on any broken rule (a repeated member, a value of the wrong
// type, invalid UTF-8); unknown members are skipped and absent ones take their defaults.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "settings/guard_settings.hpp"
#include "settings/llama_tuning.hpp"
#include "settings/mlx_tuning.hpp"
#include "state/state_records.hpp"
#include "util/result.hpp"

namespace zv::state {

struct PersistedState {
  std::map<std::string, DisabledEntry> disabled_models;
  std::set<std::string> pinned_models;
  Vadud1State vadud1;
  std::map<std::string, std::string> reasoning_effort_overrides;
  std::set<std::string> mlx_thinking_history_hidden;
  std::map<std::string, MlxCalibrationRecord> mlx_calibration;
  std::map<std::string, LlamaCalibrationRecord> llama_calibration;
  std::map<std::string, LlamaCalibrationFailure> llama_calibration_failures;
  std::optional<std::string> gateway_key;
  // Stored under the member name "cf_model_status_flags", which older files already use.
  std::map<std::string, std::vector<ModelStatusFlag>> model_status_flags;
  std::map<std::string, CredentialCheckResult> vision_check_status;
  settings::GuardSettings guard_settings;
  settings::LlamaTuning llama_tuning;
  settings::MlxTuning mlx_tuning;
  std::map<std::string, settings::LlamaTuningPatch> llama_tuning_overrides;
  std::map<std::string, settings::MlxTuningPatch> mlx_tuning_overrides;
  std::optional<std::uint64_t> last_update_check_at_ms;
  std::optional<PersistedUpdateResult> last_update_result;
  std::optional<std::uint64_t> adapter_manifest_last_fetch_at_ms;
  std::optional<PersistedAdapterManifestFetchResult> adapter_manifest_last_fetch_result;
  std::map<std::string, PersistedInvariantPrefixEntry> invariant_prefix_recurring;
  std::optional<std::uint64_t> invariant_prefix_salt;
  std::uint32_t guard_defaults_version = 0;
  std::uint32_t llama_tuning_defaults_version = 0;
};

// The whole file text -> the document, or the reader's error text. It names the line and column where a
// syntax error stopped reading; for a broken record, the closing bracket of the innermost object or array
// that was being read. `now_ms` dates the entries of the older list form of "disabled_models".
Result<PersistedState> read_state_document(std::string_view text, std::uint64_t now_ms);
// The document -> the file's bytes: pretty-printed, two-space indent, all 24 keys in order, no final newline.
Result<std::string> write_state_document(const PersistedState& state);

}  // namespace zv::state
