#pragma once
// The user-tunable guard settings of the gateway (time limits, breaker thresholds, dispatch limits, idle unload,
// probation, priming and Vadud1 switches) and their all-optional update form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace zv::settings {

// Every message of every rule an update broke, in the rules' order; empty means the update passes.
using SettingsMessages = std::vector<std::string>;

// The outcome of merging an update into settings: the merged record, or every message that refused it.
template <class T>
class Checked {
 public:
  static Checked accepted(T value) { return Checked(std::move(value), {}); }
  static Checked refused(SettingsMessages messages) { return Checked(std::nullopt, std::move(messages)); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const SettingsMessages& messages() const { return messages_; }

 private:
  Checked(std::optional<T> value, SettingsMessages messages)
      : value_(std::move(value)), messages_(std::move(messages)) {}
  std::optional<T> value_;
  SettingsMessages messages_;
};

struct GuardSettings {
  static constexpr std::string_view json_name = "GuardSettings";

  std::uint64_t inference_chat_overall_secs = 600;
  std::uint64_t inference_chat_stall_secs = 180;
  std::uint64_t stream_content_stall_secs = 600;
  std::uint64_t admission_queue_wait_secs = 30;
  bool local_prime_yields_to_real_requests = false;
  bool mlx_speculative = true;
  bool local_prime_on_model_load = false;
  std::uint64_t autoload_wait_secs = 180;
  bool autoload_enabled = false;  // never read from JSON: always false
  bool vadud1_auto_load_enabled = true;
  bool vadud1_auto_unload_enabled = true;
  std::uint64_t control_plane_overall_secs = 20;
  std::uint64_t control_plane_stall_secs = 20;
  std::uint64_t internal_call_overall_secs = 45;
  std::uint64_t internal_call_stall_secs = 45;
  std::uint32_t local_failure_escalation_threshold = 10;
  std::uint32_t mlx_dispatch_rate_limit = 30;
  std::optional<std::uint32_t> mlx_max_concurrent_per_model;  // unset: the machine's recommendation applies
  std::uint32_t llama_dispatch_rate_limit = 30;
  std::uint32_t mlx_sustained_dispatch_limit = 42;
  std::uint64_t mlx_sustained_token_limit = 8'000'000;
  std::uint32_t llama_sustained_dispatch_limit = 42;
  std::uint64_t llama_sustained_token_limit = 8'000'000;
  std::uint64_t idle_unload_secs = 900;  // 0 switches idle unloading off
  std::uint64_t local_backend_probation_cooldown_secs = 300;
  std::uint32_t local_backend_probation_max_attempts = 3;

  // The state-file reader: skips unknown keys, accepts the older key names, refuses a member given twice
  // (also under its current and its older name); `autoload_enabled` is ignored. Bounds are not checked.
  static GuardSettings from_json(const json::Object& o);

  // Every failing rule's message, in rule order; empty when the settings are valid.
  SettingsMessages validate() const;

  bool operator==(const GuardSettings&) const = default;
};

// Written with all 26 members in declaration order.
void write_json(json::Writer& w, const GuardSettings& s);

// The update body: the members of GuardSettings except `autoload_enabled`, all optional (absent or null = no change).
struct GuardSettingsPatch {
  static constexpr std::string_view json_name = "GuardSettingsPatch";

  std::optional<std::uint64_t> inference_chat_overall_secs;
  std::optional<std::uint64_t> inference_chat_stall_secs;
  std::optional<std::uint64_t> stream_content_stall_secs;
  std::optional<std::uint64_t> admission_queue_wait_secs;
  std::optional<bool> local_prime_yields_to_real_requests;
  std::optional<bool> mlx_speculative;
  std::optional<bool> local_prime_on_model_load;
  std::optional<std::uint64_t> autoload_wait_secs;
  std::optional<bool> vadud1_auto_load_enabled;
  std::optional<bool> vadud1_auto_unload_enabled;
  std::optional<std::uint64_t> control_plane_overall_secs;
  std::optional<std::uint64_t> control_plane_stall_secs;
  std::optional<std::uint64_t> internal_call_overall_secs;
  std::optional<std::uint64_t> internal_call_stall_secs;
  std::optional<std::uint32_t> local_failure_escalation_threshold;
  std::optional<std::uint32_t> mlx_dispatch_rate_limit;
  std::optional<std::uint32_t> mlx_max_concurrent_per_model;
  std::optional<std::uint32_t> llama_dispatch_rate_limit;
  std::optional<std::uint32_t> mlx_sustained_dispatch_limit;
  std::optional<std::uint64_t> mlx_sustained_token_limit;
  std::optional<std::uint32_t> llama_sustained_dispatch_limit;
  std::optional<std::uint64_t> llama_sustained_token_limit;
  std::optional<std::uint64_t> idle_unload_secs;
  std::optional<std::uint64_t> local_backend_probation_cooldown_secs;
  std::optional<std::uint32_t> local_backend_probation_max_attempts;

  // Refuses every key outside the 25 (the error lists them in declaration order), wrong types and repeats.
  static GuardSettingsPatch from_json(const json::Object& o);

  bool operator==(const GuardSettingsPatch&) const = default;
};

// Written with only the set members, in declaration order.
void write_json(json::Writer& w, const GuardSettingsPatch& p);

// The settings update: each present number is checked against its own rule in declaration order (switches are
// copied); any failure refuses the whole patch with those messages. Otherwise the merged settings must pass
// `validate` as a whole. Nothing of `base` is changed in either case.
Checked<GuardSettings> merge_and_validate_guard_settings_patch(const GuardSettings& base,
                                                               const GuardSettingsPatch& patch);

}  // namespace zv::settings
