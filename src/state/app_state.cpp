/*
 * Keeps the gateway's lasting state in one in-memory document and writes it to disk as a whole
 * after a change. AppState::load builds the object from the file; after that a typical setter
 * checks its input, changes state_ under the state lock, lets go of the lock and calls persist(),
 * which copies the document and hands the copy to save_document. Per-model entries come in two
 * families: disabling, pins, reasoning effort, vision checks and status flags are stored under
 * canonical catalog ids, while calibrations, tuning overrides and the MLX thinking setting use the
 * model id exactly as given. Key rotation is the exception to the usual order, since it saves
 * first and changes memory afterwards.
 */
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/state_load.hpp"
#include "util/text.hpp"
#include "util/uint128.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zv::state {
namespace {

// An entry is dropped only when its age is greater than this, so one exactly 30 days old still
// counts.
constexpr std::uint64_t PREFIX_MAX_AGE_MS = 2'592'000'000;  // 30 days
// The limit is shared by all engines and models together; it is not a limit for each model.
constexpr std::size_t PREFIX_MAX_ENTRIES = 20;
// Written into each new entry. Entries with a lower number are skipped by
// recurring_invariant_prefixes, so raising it makes the stored ones invisible to readers at once,
// though they stay in the document until they age out or are pushed out.
constexpr std::uint8_t PREFIX_KEY_SCHEME = 2;

// Levels are compared exactly, including case. The refusal text in set_reasoning_effort_override
// spells the same list out by hand, so a new level has to be added in both places.
constexpr std::array<std::string_view, 4> REASONING_EFFORT_LEVELS = {"off", "low", "medium", "high"};

// A key the system makes: the product's name, a hyphen, and the 32 hexadecimal digits of a random UUID v4.
std::string new_gateway_key() { return "zorvane-" + util::uuid_v4_simple(); }

// Padding to 16 digits gives a fingerprint exactly one spelling, for example 255 becomes
// 00000000000000ff, so the same fingerprint leads to the same map key each time.
std::string hex_u64(std::uint64_t value) { return fmt::format("{:016x}", value); }

// `fingerprint_hex` as stored: hexadecimal digits in either case, an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_fingerprint_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = util::hex_digit_value(c);
    // Tested before the shift, because a value above 0x0fffffffffffffff has its top four bits in
    // use and would lose them. Sixteen f digits pass, since the value is exactly at the limit
    // before the last one; a seventeenth is refused. Leading zeros keep the value at 0 and so
    // never overflow it.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Model keys reach the state from request paths and bodies; text that is not UTF-8 would make the state file
// unreadable at the next start, so it is refused before anything changes.
Status check_model_key(std::string_view key) {
  if (util::is_valid_utf8(key)) return {};
  return fail("A model name that is not valid UTF-8 text cannot be stored.");
}

// The same for the texts inside a record: one bad text held in memory would make every later save fail.
template <class T>
Status check_record_text(const T& record) {
  // The record is checked in its JSON form, so one test covers the texts that would be written,
  // with no list of fields to keep up to date here.
  if (util::is_valid_utf8(json::to_string(record))) return {};
  return fail("Text that is not valid UTF-8 cannot be stored.");
}

// A float that is not finite cannot be read back from the state file: storing one would lose the whole file at
// the next start.
Status unstorable_calibration(const std::string& why) {
  return fail("This calibration cannot be stored: " + why + ".");
}

void print_to_stderr(const std::string& line) { std::cerr << line << '\n' << std::flush; }

}  // namespace

// ---------------------------------------------------------------------------------------------- start-up

std::shared_ptr<AppState> AppState::load(const std::filesystem::path& path, AppStateOptions options) {
  // The defaults are filled in before load_state_file runs, because it is handed the clock and the
  // error printer. now_ms() also relies on this: it uses the clock without a null check.
  if (!options.clock) options.clock = system_clock();
  if (!options.print_error) options.print_error = print_to_stderr;
  if (!options.writer) options.writer = std::make_unique<RealDiskWriter>();
  LoadedState loaded = load_state_file(path, *options.clock, options.print_error);
  // Taken out into a local first. The constructor takes both the writer and the options by value,
  // and C++ doesn't fix which parameter is built first, so moving both in one call could leave the
  // writer null.
  auto writer = std::move(options.writer);
  auto app =
      std::make_shared<AppState>(Private{}, path, std::move(loaded.startup_warning), std::move(writer),
                                 std::move(loaded.document), std::move(options), std::move(loaded.refuse_saves_reason));
  // The outcome is dropped on purpose so that load still returns a usable object. What was loaded
  // stays in memory, and the next save writes the whole document again.
  if (loaded.save_now) (void)app->persist();
  return app;
}

// Public because std::make_shared has to call it; the Private tag, a type whose name is private to
// the class, points other code to load instead.
AppState::AppState(Private, std::filesystem::path path, std::optional<std::string> startup_warning,
                   std::unique_ptr<DiskWriter> writer, PersistedState state, AppStateOptions options,
                   std::optional<std::string> refuse_saves_reason)
    : path_(std::move(path)),
      startup_warning_(std::move(startup_warning)),
      writer_(std::move(writer)),
      options_(std::move(options)),
      refuse_saves_reason_(std::move(refuse_saves_reason)),
      state_(std::move(state)) {}

// Nothing is saved on destruction. A key or salt made by one of the _without_saving methods is
// lost with the object unless a persist() succeeded after it.
AppState::~AppState() = default;

std::uint64_t AppState::now_ms() const { return options_.clock->now_unix_ms(); }

// ---------------------------------------------------------------------------------------------- persist

Status AppState::persist() {
  // Taken before the copy, not just before the write. Otherwise a thread could copy the document,
  // be overtaken by a second thread that copies and saves a newer one, and then write its older
  // copy over it.
  std::lock_guard persist_guard(persist_mutex_);
  PersistedState copy;
  {
    // Held for the copy alone, so readers and other changes go on while the disk is busy.
    std::lock_guard state_guard(state_mutex_);
    copy = state_;
  }
  return save_document(copy);
}

Status AppState::save_document(const PersistedState& document) {
  // Comes first so that neither serialising nor the disk writer is reached while saves are
  // refused.
  if (refuse_saves_reason_) return fail(*refuse_saves_reason_);
  // The document is turned into bytes completely before the disk is touched; if that fails, the
  // file on disk stays as it was.
  auto bytes = write_state_document(document);
  if (!bytes) return fail("couldn't serialize state: " + bytes.error());
  return save_state_file(*writer_, path_, *bytes);
}

// The parts of the copy belong to one moment, which a series of separate accessor calls can't
// promise.
PersistedState AppState::snapshot() const {
  std::lock_guard guard(state_mutex_);
  return state_;
}

// ---------------------------------------------------------------------------------------------- per-model state

std::string AppState::canonical_model_key(std::string_view key) {
  // An exact catalog id wins over an alias with the same spelling. After that the order is Claude
  // aliases, then Codex aliases, with the llama catalog before the MLX one each time; changing the
  // order could move a text that matches twice to another model's state.
  if (models::llama_catalog::find_spec(key) != nullptr || models::mlx_catalog::find_spec(key) != nullptr)
    return std::string(key);
  if (const auto* s = models::llama_catalog::find_spec_by_claude_alias(key)) return s->id;
  if (const auto* s = models::mlx_catalog::find_spec_by_claude_alias(key)) return s->id;
  if (const auto* s = models::llama_catalog::find_spec_by_codex_alias(key)) return s->id;
  if (const auto* s = models::mlx_catalog::find_spec_by_codex_alias(key)) return s->id;
  // A text no catalog knows is its own key, so state can also be kept for models outside the
  // catalogs.
  return std::string(key);
}

// The lookup uses the canonical key only. An entry still stored under an alias is not found until
// migrate_per_model_state_to_catalog_ids has moved it.
bool AppState::is_disabled(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  return state_.disabled_models.contains(canonical_model_key(model));
}

std::optional<DisabledEntry> AppState::disabled_entry(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  auto it = state_.disabled_models.find(canonical_model_key(model));
  if (it == state_.disabled_models.end()) return std::nullopt;
  return it->second;
}

Status AppState::disable_model_with_llama_context_override(std::string_view model, DisableReason reason,
                                                           std::optional<std::uint64_t> llama_context_override) {
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // Replaces an existing entry completely: the time of disabling becomes now, the probation
    // count goes back to 0 and the last attempt is cleared.
    state_.disabled_models[canonical_model_key(model)] =
        DisabledEntry{reason, now_ms(), 0, std::nullopt, llama_context_override};
    // Raised after the change and still under the lock. A reader that caches the disabled models
    // should read the revision first and the entries second: the entries are then at least as new
    // as the number, and a later change shows up as a different number.
    disabled_revision_.fetch_add(1, std::memory_order_release);
  }
  return persist();
}

// The key isn't checked for UTF-8 because nothing is stored under it. Enabling a model that has no
// entry still raises the revision and saves.
Status AppState::enable_model(std::string_view model) {
  {
    std::lock_guard guard(state_mutex_);
    state_.disabled_models.erase(canonical_model_key(model));
    disabled_revision_.fetch_add(1, std::memory_order_release);
  }
  return persist();
}

Result<std::uint32_t> AppState::record_probation_attempt(std::string_view model) {
  std::uint32_t attempts = 0;
  {
    std::lock_guard guard(state_mutex_);
    auto it = state_.disabled_models.find(canonical_model_key(model));
    // A model the user disabled is left alone here: attempts are counted only for automatic
    // disables.
    if (it == state_.disabled_models.end() || it->second.reason != DisableReason::auto_failure_escalation) return 0u;
    auto& entry = it->second;
    // Stops at the largest value instead of wrapping round to 0, which callers read as "no
    // automatic disable".
    if (entry.probation_attempts < UINT32_MAX) ++entry.probation_attempts;
    entry.last_probation_attempt_ms = now_ms();
    // Copied while the lock is held, because another thread may erase the entry as soon as it is
    // released.
    attempts = entry.probation_attempts;
  }
  // On a failed save the caller gets the error instead of the count, but the attempt stays counted
  // in memory, so calling again counts a second one.
  if (auto saved = persist(); !saved) return std::move(saved).take_error();
  return attempts;
}

Status AppState::redisable_after_failed_probation_probe(std::string_view model, util::u128 disabled_at_ms,
                                                        std::uint32_t probation_attempts) {
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // Unlike a fresh disable, this keeps the time and attempt count the caller passes in, so a
    // model that fails its probe goes back with its history instead of starting over. Only the
    // last attempt is set to now, and no llama context override is kept.
    state_.disabled_models[canonical_model_key(model)] = DisabledEntry{
        DisableReason::auto_failure_escalation, disabled_at_ms, probation_attempts, now_ms(), std::nullopt};
    disabled_revision_.fetch_add(1, std::memory_order_release);
  }
  return persist();
}

Result<bool> AppState::auto_recover_if_failure_escalated(std::string_view model) {
  // Must be called with the state lock held. It doesn't take the lock itself, since std::mutex
  // can't be locked twice by one thread.
  const auto is_automatic = [this](std::string_view m) {
    auto it = state_.disabled_models.find(canonical_model_key(m));
    return it != state_.disabled_models.end() && it->second.reason == DisableReason::auto_failure_escalation;
  };
  {
    std::lock_guard guard(state_mutex_);
    if (!is_automatic(model)) return false;
  }
  {
    // Looked at again: the user may have enabled or re-disabled the model in between.
    std::lock_guard guard(state_mutex_);
    if (!is_automatic(model)) return false;
    state_.disabled_models.erase(canonical_model_key(model));
    disabled_revision_.fetch_add(1, std::memory_order_release);
  }
  // An error here means only that the save failed: the entry is already gone from memory and the
  // model counts as enabled for this run.
  if (auto saved = persist(); !saved) return std::move(saved).take_error();
  return true;
}

bool AppState::is_pinned(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  return state_.pinned_models.contains(canonical_model_key(model));
}

Status AppState::pin_model(std::string_view model) {
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // Pinning twice leaves a single entry, though the document is saved each time.
    state_.pinned_models.insert(canonical_model_key(model));
  }
  return persist();
}

Status AppState::unpin_model(std::string_view model) {
  {
    std::lock_guard guard(state_mutex_);
    state_.pinned_models.erase(canonical_model_key(model));
  }
  return persist();
}

std::optional<std::string> AppState::reasoning_effort_override(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  auto it = state_.reasoning_effort_overrides.find(canonical_model_key(model));
  // No entry and the level "off" are different answers: "off" is a stored choice, while an empty
  // result means that nothing was chosen for this model.
  if (it == state_.reasoning_effort_overrides.end()) return std::nullopt;
  return it->second;
}

Status AppState::set_reasoning_effort_override(std::string_view model, std::optional<std::string_view> level) {
  // An absent level skips this check, because it asks for removal and not for a value.
  if (level && std::find(REASONING_EFFORT_LEVELS.begin(), REASONING_EFFORT_LEVELS.end(), *level) ==
                   REASONING_EFFORT_LEVELS.end()) {
    return fail(fmt::format(R"(invalid reasoning effort level {} — must be one of ["off", "low", "medium", "high"])",
                            util::quoted_excerpt(*level, util::debug_str)));
  }
  if (auto bad = check_model_key(model); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    const auto key = canonical_model_key(model);
    if (level) {
      state_.reasoning_effort_overrides[key] = std::string(*level);
    } else {
      state_.reasoning_effort_overrides.erase(key);
    }
  }
  return persist();
}

// The document lists only the models whose thinking is hidden, so a model that was never set gives
// true. The id is used as given, so an alias and its catalog id are separate entries.
bool AppState::mlx_preserve_thinking_in_history(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return !state_.mlx_thinking_history_hidden.contains(std::string(model_id));
}

Status AppState::set_mlx_preserve_thinking_in_history(std::string_view model_id, bool preserve) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // The set holds the exceptions, so turning the setting on removes the id and turning it off
    // adds it.
    if (preserve) {
      state_.mlx_thinking_history_hidden.erase(std::string(model_id));
    } else {
      state_.mlx_thinking_history_hidden.insert(std::string(model_id));
    }
  }
  return persist();
}

namespace {
// For use under the state lock. It returns a copy, so the result stays valid after the lock is
// released and the entry is changed or erased. The key is looked up as given; a caller that wants
// the canonical one converts it first.
template <class Map>
std::optional<typename Map::mapped_type> find_copy(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<LlamaCalibrationRecord> AppState::get_llama_calibration(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.llama_calibration, model_id);
}

Status AppState::set_llama_calibration(std::string_view model_id, LlamaCalibrationRecord record) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  if (auto bad = check_record_text(record); !bad) return bad;
  // Checked before the lock is taken, like the texts above, so a refused record leaves both the
  // earlier calibration and a recorded failure as they were.
  if (auto bad = calibration::check_storable(record); !bad) return unstorable_calibration(bad.error());
  {
    std::lock_guard guard(state_mutex_);
    state_.llama_calibration[std::string(model_id)] = std::move(record);
    // A successful calibration ends an earlier failure. Both changes happen under one lock, so no
    // reader sees the new record next to the old failure.
    state_.llama_calibration_failures.erase(std::string(model_id));
  }
  return persist();
}

std::optional<LlamaCalibrationFailure> AppState::get_llama_calibration_failure(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.llama_calibration_failures, model_id);
}

Status AppState::set_llama_calibration_failure(std::string_view model_id, LlamaCalibrationFailure failure) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  if (auto bad = check_record_text(failure); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // An earlier successful record is not removed, so a model can have both a usable calibration
    // and a later failure.
    state_.llama_calibration_failures[std::string(model_id)] = std::move(failure);
  }
  return persist();
}

std::optional<MlxCalibrationRecord> AppState::get_mlx_calibration(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.mlx_calibration, model_id);
}

Status AppState::set_mlx_calibration(std::string_view model_id, MlxCalibrationRecord record) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  if (auto bad = check_record_text(record); !bad) return bad;
  if (auto bad = calibration::check_storable(record); !bad) return unstorable_calibration(bad.error());
  {
    std::lock_guard guard(state_mutex_);
    // No failure entry has to be cleared as in set_llama_calibration, since failures are recorded
    // for llama only.
    state_.mlx_calibration[std::string(model_id)] = std::move(record);
  }
  return persist();
}

std::optional<CredentialCheckResult> AppState::vision_check_status(std::string_view model) const {
  std::lock_guard guard(state_mutex_);
  // Stored under the canonical key, unlike the calibrations, so an alias and its catalog id share
  // one result.
  return find_copy(state_.vision_check_status, canonical_model_key(model));
}

Status AppState::set_vision_check_status(std::string_view model, CredentialCheckResult result) {
  if (auto bad = check_model_key(model); !bad) return bad;
  if (auto bad = check_record_text(result); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.vision_check_status[canonical_model_key(model)] = std::move(result);
  }
  return persist();
}

Status AppState::clear_vision_check_status(std::string_view model) {
  {
    std::lock_guard guard(state_mutex_);
    state_.vision_check_status.erase(canonical_model_key(model));
  }
  return persist();
}

std::optional<ModelStatusFlag> AppState::model_status_flag(std::string_view model, ModelStatusFlagKind kind) const {
  std::lock_guard guard(state_mutex_);
  auto it = state_.model_status_flags.find(canonical_model_key(model));
  if (it == state_.model_status_flags.end()) return std::nullopt;
  // mark_model_status_flag keeps at most one flag of a kind. Should a loaded list hold several,
  // the first is returned.
  for (const auto& flag : it->second) {
    if (flag.kind == kind) return flag;
  }
  return std::nullopt;
}

Status AppState::mark_model_status_flag(std::string_view model, ModelStatusFlag flag) {
  if (auto bad = check_model_key(model); !bad) return bad;
  if (auto bad = check_record_text(flag); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // Creates an empty list for a model that has no flags yet.
    auto& flags = state_.model_status_flags[canonical_model_key(model)];
    // Removes the old flag of this kind before the new one is added, so marking again replaces it
    // and moves it to the end: A, B marked with a new A becomes B, A. This has to come before the
    // push_back, which moves from the flag the comparison reads.
    std::erase_if(flags, [&](const ModelStatusFlag& f) { return f.kind == flag.kind; });
    flags.push_back(std::move(flag));
  }
  return persist();
}

Status AppState::clear_model_status_flag(std::string_view model, ModelStatusFlagKind kind) {
  {
    std::lock_guard guard(state_mutex_);
    // Searched with find, because indexing the map would add an empty list for a model that never
    // had a flag.
    auto it = state_.model_status_flags.find(canonical_model_key(model));
    if (it != state_.model_status_flags.end()) {
      std::erase_if(it->second, [&](const ModelStatusFlag& f) { return f.kind == kind; });
    }
  }
  return persist();
}

// A model with several kinds of state appears once for each kind. Calibrations, tuning overrides
// and the thinking setting are left out, as they are in the migration below; they aren't stored
// under canonical keys.
std::vector<PerModelStateKey> AppState::per_model_state_keys() const {
  std::lock_guard guard(state_mutex_);
  std::vector<PerModelStateKey> out;
  for (const auto& [key, entry] : state_.disabled_models) out.push_back({"disabled", key});
  for (const auto& key : state_.pinned_models) out.push_back({"pinned", key});
  for (const auto& [key, level] : state_.reasoning_effort_overrides) out.push_back({"reasoning-effort", key});
  for (const auto& [key, result] : state_.vision_check_status) out.push_back({"vision-check", key});
  for (const auto& [key, flags] : state_.model_status_flags) out.push_back({"status-flag", key});
  return out;
}

namespace {
// Moves every entry stored under a non-canonical key; an entry already under the canonical key wins.
template <class Map>
std::size_t rekey_map(Map& map) {
  // The keys are collected first, because taking entries out of the map and adding others during
  // the loop would disturb the iteration.
  std::vector<std::string> stale;
  for (const auto& [key, value] : map) {
    if (AppState::canonical_model_key(key) != key) stale.push_back(key);
  }
  for (const auto& old_key : stale) {
    // Extracting the node lets its key be changed without copying the value. If the canonical key
    // is already taken, the node is destroyed at the end of this pass and its value is dropped. Of
    // two aliases for the same model, the one that comes first in the map is therefore kept.
    auto node = map.extract(old_key);
    auto canonical = AppState::canonical_model_key(old_key);
    if (!map.contains(canonical)) {
      node.key() = std::move(canonical);
      map.insert(std::move(node));
    }
  }
  // Counts dropped entries as well as moved ones, so a map that only lost duplicates still makes
  // the migration save.
  return stale.size();
}
}  // namespace

Result<std::size_t> AppState::migrate_per_model_state_to_catalog_ids() {
  std::size_t moved = 0;
  {
    std::lock_guard guard(state_mutex_);
    moved += rekey_map(state_.disabled_models);
    disabled_revision_.fetch_add(1, std::memory_order_release);
    moved += rekey_map(state_.reasoning_effort_overrides);
    moved += rekey_map(state_.vision_check_status);
    moved += rekey_map(state_.model_status_flags);
    // The pins are a set of bare keys with no values, which rekey_map can't walk, so they get
    // their own loop with the same collect-first order.
    std::vector<std::string> stale;
    for (const auto& key : state_.pinned_models) {
      if (canonical_model_key(key) != key) stale.push_back(key);
    }
    for (const auto& old_key : stale) {
      state_.pinned_models.erase(old_key);
      if (state_.pinned_models.insert(canonical_model_key(old_key)).second) ++moved;
    }
  }
  // With nothing to move, the disk isn't touched, which makes repeated runs cheap.
  if (moved == 0) return std::size_t{0};
  if (auto saved = persist(); !saved) return std::move(saved).take_error();
  return moved;
}

// ---------------------------------------------------------------------------------------------- system-wide records

AppState::GatewayKey AppState::gateway_key_without_saving() {
  std::lock_guard guard(state_mutex_);
  // An empty stored key counts as no key. The test and the assignment share one lock, so when two
  // callers arrive together both get the same key and only one is told that it is new.
  if (state_.gateway_key && !state_.gateway_key->empty()) return {*state_.gateway_key, false};
  state_.gateway_key = new_gateway_key();
  return {*state_.gateway_key, true};
}

WithSave<std::string> AppState::get_gateway_key() {
  GatewayKey key = gateway_key_without_saving();
  // Only the caller that made the key saves it. Another caller may therefore get an empty,
  // successful save result while that first save is still running.
  if (!key.is_new) return {std::move(key.value), {}};
  return {key.value, persist()};
}

WithSave<std::string> AppState::rotate_gateway_key() {
  // Held from the copy until the new key is in memory. If it were released in between, another
  // persist() could copy the document with the old key and write it over the file that already
  // holds the new one. This is also why save_document is called below: persist() would try to take
  // the same lock again.
  std::lock_guard persist_guard(persist_mutex_);
  const std::string key = new_gateway_key();
  PersistedState candidate;
  {
    std::lock_guard state_guard(state_mutex_);
    candidate = state_;
  }
  const std::optional<std::string> old_key = candidate.gateway_key;
  candidate.gateway_key = key;
  // Saved before it is used: a key that clients were given but that the file doesn't hold would be replaced
  // by the old one at the next start. Without a saved key to fall back on, the new one is used all the same.
  Status saved = save_document(candidate);
  if (!saved.ok() && old_key) return {*old_key, std::move(saved)};
  {
    std::lock_guard state_guard(state_mutex_);
    // Only the key is put into the live document, not the whole candidate. Other setters may have
    // changed state_ while the disk was being written, and assigning the candidate would undo
    // their changes.
    state_.gateway_key = key;
  }
  return {key, std::move(saved)};
}

Vadud1State AppState::get_vadud1_state() const {
  std::lock_guard guard(state_mutex_);
  return state_.vadud1;
}

Status AppState::set_vadud1_state(Vadud1State state) {
  if (auto bad = check_record_text(state); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    state_.vadud1 = std::move(state);
  }
  return persist();
}

Status AppState::update_vadud1_state(const std::function<bool(Vadud1State&)>& change) {
  {
    std::lock_guard guard(state_mutex_);
    // The callback works on a copy, so a refused text, a false result or an exception leaves the
    // stored value untouched.
    Vadud1State next = state_.vadud1;
    // A false result counts as success without a save, and edits the callback made to its copy are
    // thrown away.
    if (!change(next)) return {};
    // Has to be checked under the lock here, because the new value exists only after the callback
    // has run on the current one.
    if (auto bad = check_record_text(next); !bad) return bad;
    state_.vadud1 = std::move(next);
  }
  return persist();
}

std::optional<PersistedUpdateResult> AppState::get_last_update_result() const {
  std::lock_guard guard(state_mutex_);
  return state_.last_update_result;
}

Status AppState::set_last_update_result(std::optional<PersistedUpdateResult> result) {
  if (auto bad = check_record_text(result); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // An absent result is accepted too and clears the stored one.
    state_.last_update_result = std::move(result);
  }
  return persist();
}

std::optional<std::uint64_t> AppState::get_last_update_check_at_ms() const {
  std::lock_guard guard(state_mutex_);
  return state_.last_update_check_at_ms;
}

Status AppState::set_last_update_check_at_ms(std::uint64_t at_ms) {
  {
    std::lock_guard guard(state_mutex_);
    state_.last_update_check_at_ms = at_ms;
  }
  return persist();
}

std::optional<std::uint64_t> AppState::get_adapter_manifest_last_fetch_at_ms() const {
  std::lock_guard guard(state_mutex_);
  return state_.adapter_manifest_last_fetch_at_ms;
}

std::optional<PersistedAdapterManifestFetchResult> AppState::get_adapter_manifest_last_fetch_result() const {
  std::lock_guard guard(state_mutex_);
  return state_.adapter_manifest_last_fetch_result;
}

Status AppState::set_adapter_manifest_last_fetch_result(PersistedAdapterManifestFetchResult result) {
  if (auto bad = check_record_text(result); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    // Read before the next line moves the result away. The time and the result change under one
    // lock, so a snapshot has both from the same fetch.
    state_.adapter_manifest_last_fetch_at_ms = result.checked_at_ms;
    state_.adapter_manifest_last_fetch_result = std::move(result);
  }
  return persist();
}

Status AppState::note_invariant_prefix_recurring(std::string_view engine, std::string_view model_id,
                                                 std::uint64_t fingerprint) {
  if (auto bad = check_model_key(model_id); !bad) return bad;
  // The engine name goes into the map key and the stored entry as well, so it must meet the same
  // UTF-8 rule.
  if (auto bad = check_model_key(engine); !bad) return bad;
  {
    std::lock_guard guard(state_mutex_);
    const std::uint64_t now = now_ms();
    auto& map = state_.invariant_prefix_recurring;
    // Old entries are dropped first, so they don't take up places when the size limit is applied
    // below.
    std::erase_if(
        map, [&](const auto& item) { return util::age_ms(now, item.second.last_seen_unix_ms) > PREFIX_MAX_AGE_MS; });
    const auto hex = hex_u64(fingerprint);
    // Engine, model and fingerprint together form the key: engine e, model m and fingerprint 255
    // give e:m:00000000000000ff. Seeing the same three again only renews the time, while another
    // fingerprint for the same model gets its own entry.
    map[fmt::format("{}:{}:{}", engine, model_id, hex)] =
        PersistedInvariantPrefixEntry{std::string(engine), std::string(model_id), hex, now, PREFIX_KEY_SCHEME};
    // A full map of 20 grows to 21 with a new key and loses one entry; the loop also trims a
    // loaded document that holds more. The entry seen longest ago goes first, and among equal
    // times the one that comes first in the map.
    while (map.size() > PREFIX_MAX_ENTRIES) {
      auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen_unix_ms < b.second.last_seen_unix_ms;
      });
      map.erase(oldest);
    }
  }
  return persist();
}

std::vector<RecurringPrefix> AppState::recurring_invariant_prefixes() const {
  std::lock_guard guard(state_mutex_);
  const std::uint64_t now = now_ms();
  std::vector<RecurringPrefix> out;
  for (const auto& [key, entry] : state_.invariant_prefix_recurring) {
    // Unsuitable entries are only skipped, not erased: this is a read, and the clean-up by age
    // happens the next time a prefix is noted.
    if (entry.key_scheme < PREFIX_KEY_SCHEME || util::age_ms(now, entry.last_seen_unix_ms) > PREFIX_MAX_AGE_MS)
      continue;
    // An entry whose stored text can't be parsed is left out without failing the whole list.
    if (auto fingerprint = parse_fingerprint_hex(entry.fingerprint_hex)) {
      out.push_back(RecurringPrefix{entry.engine, entry.model_id, *fingerprint});
    }
  }
  return out;
}

AppState::PrefixSalt AppState::invariant_prefix_salt_without_saving() {
  {
    std::lock_guard guard(state_mutex_);
    if (state_.invariant_prefix_salt) return {*state_.invariant_prefix_salt, false};
  }
  // Drawn with the lock released, so other callers don't wait for the random source.
  const std::uint64_t drawn = util::random_u64();
  std::lock_guard guard(state_mutex_);
  // Looked at again, because another thread may have stored a salt during the draw. Its value then
  // wins and this draw is dropped, so all callers share one salt. Presence is what counts, not the
  // value: a drawn 0 is a salt like any other.
  if (state_.invariant_prefix_salt) return {*state_.invariant_prefix_salt, false};
  state_.invariant_prefix_salt = drawn;
  return {drawn, true};
}

WithSave<std::uint64_t> AppState::invariant_prefix_salt() {
  const PrefixSalt salt = invariant_prefix_salt_without_saving();
  // As with the gateway key, only the caller that drew the salt saves it and learns whether the
  // save worked.
  if (!salt.is_new) return {salt.value, {}};
  return {salt.value, persist()};
}

// ---------------------------------------------------------------------------------------------- settings

settings::GuardSettings AppState::get_guard_settings() const {
  std::lock_guard guard(state_mutex_);
  return state_.guard_settings;
}

SettingsUpdate<settings::GuardSettings> AppState::set_guard_settings(const settings::GuardSettingsPatch& patch) {
  settings::GuardSettings updated;
  {
    std::lock_guard guard(state_mutex_);
    // Merged under the lock, so two patches arriving together build on each other instead of the
    // second one working from an outdated record. A refused patch returns before state_ is
    // changed.
    auto merged = settings::merge_and_validate_guard_settings_patch(state_.guard_settings, patch);
    if (!merged) return {std::nullopt, merged.messages(), {}};
    updated = std::move(merged).value();
    state_.guard_settings = updated;
  }
  return {std::move(updated), {}, persist()};
}

WithSave<settings::GuardSettings> AppState::reset_guard_settings() {
  {
    std::lock_guard guard(state_mutex_);
    state_.guard_settings = settings::GuardSettings{};
  }
  // Returns the defaults themselves and doesn't read state_ again, since another thread may
  // already have changed it.
  return {settings::GuardSettings{}, persist()};
}

settings::LlamaTuning AppState::get_llama_tuning() const {
  std::lock_guard guard(state_mutex_);
  return state_.llama_tuning;
}

SettingsUpdate<settings::LlamaTuning> AppState::set_llama_tuning(const settings::LlamaTuningPatch& patch) {
  settings::LlamaTuning updated;
  {
    std::lock_guard guard(state_mutex_);
    // Also reads and replaces the record under one lock, so patches to different fields sent at
    // the same time are both kept.
    auto merged = merge_and_validate_llama_tuning_patch(state_.llama_tuning, patch);
    if (!merged) return {std::nullopt, merged.messages(), {}};
    updated = std::move(merged).value();
    state_.llama_tuning = updated;
  }
  return {std::move(updated), {}, persist()};
}

WithSave<settings::LlamaTuning> AppState::reset_llama_tuning() {
  {
    std::lock_guard guard(state_mutex_);
    state_.llama_tuning = settings::LlamaTuning{};
  }
  return {settings::LlamaTuning{}, persist()};
}

// Gives the stored patch, not a complete tuning; the caller has to merge it onto a base to get the
// values in effect.
std::optional<settings::LlamaTuningPatch> AppState::get_llama_tuning_override(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.llama_tuning_overrides, model_id);
}

SettingsUpdate<settings::LlamaTuning> AppState::set_llama_tuning_override(std::string_view model_id,
                                                                          const settings::LlamaTuning& base,
                                                                          const settings::LlamaTuningPatch& patch) {
  if (auto bad = check_model_key(model_id); !bad) return {std::nullopt, {bad.error()}, {}};
  // The merge onto the caller's base serves to validate the patch and to produce the returned
  // tuning. It needs nothing from state_, so it runs before the lock is taken.
  auto merged = settings::merge_and_validate_llama_tuning_patch(base, patch);
  if (!merged) return {std::nullopt, merged.messages(), {}};
  {
    std::lock_guard guard(state_mutex_);
    // Only the patch is stored, and it replaces the earlier one as a whole: if the old patch set
    // one field and the new one sets another, just the new field remains overridden.
    state_.llama_tuning_overrides[std::string(model_id)] = patch;
  }
  return {std::move(merged).value(), {}, persist()};
}

WithSave<bool> AppState::clear_llama_tuning_override(std::string_view model_id) {
  {
    std::lock_guard guard(state_mutex_);
    // Nothing to remove gives false and skips the save.
    if (state_.llama_tuning_overrides.erase(std::string(model_id)) == 0) return {false, {}};
  }
  return {true, persist()};
}

settings::MlxTuning AppState::get_mlx_tuning() const {
  std::lock_guard guard(state_mutex_);
  return state_.mlx_tuning;
}

SettingsUpdate<settings::MlxTuning> AppState::set_mlx_tuning(const settings::MlxTuningPatch& patch) {
  settings::MlxTuning updated;
  {
    std::lock_guard guard(state_mutex_);
    // Same rule as for the llama tuning: reading, merging and storing form one step under the
    // lock, and a refusal leaves the record unchanged.
    auto merged = settings::merge_and_validate_mlx_tuning_patch(state_.mlx_tuning, patch);
    if (!merged) return {std::nullopt, merged.messages(), {}};
    updated = std::move(merged).value();
    state_.mlx_tuning = updated;
  }
  return {std::move(updated), {}, persist()};
}

WithSave<settings::MlxTuning> AppState::reset_mlx_tuning() {
  {
    std::lock_guard guard(state_mutex_);
    state_.mlx_tuning = settings::MlxTuning{};
  }
  return {settings::MlxTuning{}, persist()};
}

std::optional<settings::MlxTuningPatch> AppState::get_mlx_tuning_override(std::string_view model_id) const {
  std::lock_guard guard(state_mutex_);
  return find_copy(state_.mlx_tuning_overrides, model_id);
}

SettingsUpdate<settings::MlxTuning> AppState::set_mlx_tuning_override(std::string_view model_id,
                                                                      const settings::MlxTuning& base,
                                                                      const settings::MlxTuningPatch& patch) {
  if (auto bad = check_model_key(model_id); !bad) return {std::nullopt, {bad.error()}, {}};
  // The base comes from the caller and isn't compared with the stored MLX tuning, so the returned
  // record is only as current as the base passed in.
  auto merged = settings::merge_and_validate_mlx_tuning_patch(base, patch);
  if (!merged) return {std::nullopt, merged.messages(), {}};
  {
    std::lock_guard guard(state_mutex_);
    // Replaces the model's earlier patch without merging the two; the base is not stored.
    state_.mlx_tuning_overrides[std::string(model_id)] = patch;
  }
  return {std::move(merged).value(), {}, persist()};
}

WithSave<bool> AppState::clear_mlx_tuning_override(std::string_view model_id) {
  {
    std::lock_guard guard(state_mutex_);
    // The id must be spelled as it was when the override was set, since no alias is resolved here.
    if (state_.mlx_tuning_overrides.erase(std::string(model_id)) == 0) return {false, {}};
  }
  return {true, persist()};
}

}  // namespace zv::state
