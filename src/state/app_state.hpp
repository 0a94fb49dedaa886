#pragma once
// AppState: the single owner of the state file "zorvane-state.json" and of the document it holds.
//
// Every accessor copies out under the state lock; every change is made under the state lock, the lock is
// released, and the whole document is saved before the accessor returns. A failed save keeps the change in
// memory and hands the error text back to the caller.
//
// A save waits for the disk (and sleeps between retries), so changes never run on the gateway's I/O threads:
// coroutines there hand them to the blocking pool with change_on_blocking_pool (state/blocking_change.hpp).
// Reads only take the state lock for a copy and never wait for a save.
//
// Lock order: persist lock, then state lock, then the catalog index and the engines' spec caches (the
// canonical key lookups run under the state lock). No accessor calls back into AppState while holding a lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/guard_settings.hpp"
#include "settings/llama_tuning.hpp"
#include "settings/mlx_tuning.hpp"
#include "state/state_document.hpp"
#include "state/state_file.hpp"
#include "state/state_records.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/uint128.hpp"

namespace zv::state {

// ---------------------------------------------------------------------------------------------- results

// A value that is in force in memory, with the outcome of the save that tried to put it on disk.
template <class T>
struct WithSave {
  T value;
  Status save;
};

// An update of a settings record: refused with every message (nothing changed, nothing saved), or accepted
// with the new record and the outcome of its save.
template <class T>
struct SettingsUpdate {
  std::optional<T> value;             // present when accepted
  std::vector<std::string> messages;  // the refusal, when not accepted
  Status save;                        // the save outcome, when accepted
  bool accepted() const { return value.has_value(); }
};

struct RecurringPrefix {
  std::string engine;
  std::string model_id;
  std::uint64_t fingerprint = 0;
  friend bool operator==(const RecurringPrefix&, const RecurringPrefix&) = default;
};

struct PerModelStateKey {
  std::string label;  // "disabled", "pinned", "reasoning-effort", "vision-check", "status-flag"
  std::string key;    // as stored, not canonicalised
  friend bool operator==(const PerModelStateKey&, const PerModelStateKey&) = default;
};

// ---------------------------------------------------------------------------------------------- AppState

// What tests vary; the gateway passes nothing and gets the real disk, the system clock and stderr.
struct AppStateOptions {
  std::unique_ptr<DiskWriter> writer;                   // null: RealDiskWriter
  std::shared_ptr<const Clock> clock;                   // null: the system clock
  std::function<void(const std::string&)> print_error;  // one line without its newline; null: stderr
};

class AppState {
 public:
  // Never fails: a missing file gives the fresh document, an unreadable or unparsable one is set aside and
  // reported, out-of-date values are repaired. Every problem is printed and kept in startup_warning().
  static std::shared_ptr<AppState> load(const std::filesystem::path& path, AppStateOptions options = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  const std::filesystem::path& path() const { return path_; }
  // What load had to report, one message per line; the gateway puts it in the Live Log ("state", "warn").
  const std::optional<std::string>& startup_warning() const { return startup_warning_; }

  // Saves the whole document: three attempts (waits of 20 ms and 80 ms), then the failed-save marker.
  Status persist();
  // A copy of the whole document.
  PersistedState snapshot() const;

  // ------------------------------------------------------------------ per-model state
  // The stable catalog id behind a model id or client alias; unknown texts come back unchanged.
  static std::string canonical_model_key(std::string_view key);

  bool is_disabled(std::string_view model) const;
  // Goes up after each change of which models are disabled.
  std::uint64_t disabled_models_revision() const { return disabled_revision_.load(std::memory_order_acquire); }
  std::optional<DisabledEntry> disabled_entry(std::string_view model) const;
  Status disable_model_with_llama_context_override(std::string_view model, DisableReason reason,
                                                   std::optional<std::uint64_t> llama_context_override);
  Status enable_model(std::string_view model);
  // The new attempt count; 0 (nothing changed, nothing saved) unless the entry is an automatic disable.
  Result<std::uint32_t> record_probation_attempt(std::string_view model);
  Status redisable_after_failed_probation_probe(std::string_view model, util::u128 disabled_at_ms,
                                                std::uint32_t probation_attempts);
  // Whether an automatic disable was removed.
  Result<bool> auto_recover_if_failure_escalated(std::string_view model);

  bool is_pinned(std::string_view model) const;
  Status pin_model(std::string_view model);
  Status unpin_model(std::string_view model);

  std::optional<std::string> reasoning_effort_override(std::string_view model) const;
  // Levels: "off", "low", "medium", "high"; none removes the entry.
  Status set_reasoning_effort_override(std::string_view model, std::optional<std::string_view> level);

  bool mlx_preserve_thinking_in_history(std::string_view model_id) const;
  Status set_mlx_preserve_thinking_in_history(std::string_view model_id, bool preserve);

  std::optional<LlamaCalibrationRecord> get_llama_calibration(std::string_view model_id) const;
  Status set_llama_calibration(std::string_view model_id, LlamaCalibrationRecord record);
  std::optional<LlamaCalibrationFailure> get_llama_calibration_failure(std::string_view model_id) const;
  Status set_llama_calibration_failure(std::string_view model_id, LlamaCalibrationFailure failure);
  std::optional<MlxCalibrationRecord> get_mlx_calibration(std::string_view model_id) const;
  Status set_mlx_calibration(std::string_view model_id, MlxCalibrationRecord record);

  std::optional<CredentialCheckResult> vision_check_status(std::string_view model) const;
  Status set_vision_check_status(std::string_view model, CredentialCheckResult result);
  Status clear_vision_check_status(std::string_view model);

  std::optional<ModelStatusFlag> model_status_flag(std::string_view model, ModelStatusFlagKind kind) const;
  Status mark_model_status_flag(std::string_view model, ModelStatusFlag flag);
  Status clear_model_status_flag(std::string_view model, ModelStatusFlagKind kind);

  std::vector<PerModelStateKey> per_model_state_keys() const;
  // Moves entries stored under aliases onto canonical keys; the number of entries moved.
  Result<std::size_t> migrate_per_model_state_to_catalog_ids();

  // ------------------------------------------------------------------ system-wide records
  // The key, made and saved first when there is none; `save` carries a failed save of a new key.
  WithSave<std::string> get_gateway_key();
  // The key, made in memory when there is none; nothing is saved. For callers that may not wait for the
  // disk: they save a new key with persist() where blocking is allowed.
  struct GatewayKey {
    std::string value;
    bool is_new = false;  // made by this call and not saved yet
  };
  GatewayKey gateway_key_without_saving();
  // A new key, in force once it is on disk: when its save fails the current key stays in force and is returned
  // with the save error.
  WithSave<std::string> rotate_gateway_key();

  Vadud1State get_vadud1_state() const;
  Status set_vadud1_state(Vadud1State state);
  // One read-modify-write of the pick under the state lock, so concurrent writers never overwrite each other's
  // change; `change` must not call back into AppState. Saved only when `change` returns true.
  Status update_vadud1_state(const std::function<bool(Vadud1State&)>& change);

  std::optional<PersistedUpdateResult> get_last_update_result() const;
  Status set_last_update_result(std::optional<PersistedUpdateResult> result);
  std::optional<std::uint64_t> get_last_update_check_at_ms() const;
  Status set_last_update_check_at_ms(std::uint64_t at_ms);

  std::optional<std::uint64_t> get_adapter_manifest_last_fetch_at_ms() const;
  std::optional<PersistedAdapterManifestFetchResult> get_adapter_manifest_last_fetch_result() const;
  Status set_adapter_manifest_last_fetch_result(PersistedAdapterManifestFetchResult result);

  Status note_invariant_prefix_recurring(std::string_view engine, std::string_view model_id, std::uint64_t fingerprint);
  std::vector<RecurringPrefix> recurring_invariant_prefixes() const;
  // The salt, drawn from the OS secure random source and saved first when there is none.
  WithSave<std::uint64_t> invariant_prefix_salt();
  // The salt, drawn in memory when there is none; nothing is saved (the caller saves a new one with persist()).
  struct PrefixSalt {
    std::uint64_t value = 0;
    bool is_new = false;  // drawn by this call and not saved yet
  };
  PrefixSalt invariant_prefix_salt_without_saving();

  // ------------------------------------------------------------------ settings
  settings::GuardSettings get_guard_settings() const;
  SettingsUpdate<settings::GuardSettings> set_guard_settings(const settings::GuardSettingsPatch& patch);
  WithSave<settings::GuardSettings> reset_guard_settings();

  settings::LlamaTuning get_llama_tuning() const;
  SettingsUpdate<settings::LlamaTuning> set_llama_tuning(const settings::LlamaTuningPatch& patch);
  WithSave<settings::LlamaTuning> reset_llama_tuning();
  std::optional<settings::LlamaTuningPatch> get_llama_tuning_override(std::string_view model_id) const;
  SettingsUpdate<settings::LlamaTuning> set_llama_tuning_override(std::string_view model_id,
                                                                  const settings::LlamaTuning& base,
                                                                  const settings::LlamaTuningPatch& patch);
  WithSave<bool> clear_llama_tuning_override(std::string_view model_id);

  settings::MlxTuning get_mlx_tuning() const;
  SettingsUpdate<settings::MlxTuning> set_mlx_tuning(const settings::MlxTuningPatch& patch);
  WithSave<settings::MlxTuning> reset_mlx_tuning();
  std::optional<settings::MlxTuningPatch> get_mlx_tuning_override(std::string_view model_id) const;
  SettingsUpdate<settings::MlxTuning> set_mlx_tuning_override(std::string_view model_id,
                                                              const settings::MlxTuning& base,
                                                              const settings::MlxTuningPatch& patch);
  WithSave<bool> clear_mlx_tuning_override(std::string_view model_id);

 private:
  struct Private {};

 public:
  AppState(Private, std::filesystem::path path, std::optional<std::string> startup_warning,
           std::unique_ptr<DiskWriter> writer, PersistedState state, AppStateOptions options,
           std::optional<std::string> refuse_saves_reason);

 private:
  std::uint64_t now_ms() const;
  // Writes the document to the state file; the caller holds the persist lock.
  Status save_document(const PersistedState& document);

  const std::filesystem::path path_;
  const std::optional<std::string> startup_warning_;
  const std::unique_ptr<DiskWriter> writer_;
  AppStateOptions options_;
  // Set when an unreadable state file could not be set aside: saving would destroy it, so every save is
  // refused with this text for the rest of the run.
  const std::optional<std::string> refuse_saves_reason_;

  mutable std::mutex state_mutex_;
  PersistedState state_;
  std::atomic<std::uint64_t> disabled_revision_{0};
  std::mutex persist_mutex_;
};

}  // namespace zv::state
