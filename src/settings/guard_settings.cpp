/*
 * Holds the bounds of the guard settings and moves the settings between JSON, the full record and
 * its patch. One table of rows, walked by a generic lambda, drives reading, writing and merging,
 * so key names and member pointers stand in one place. The bounds sit in one function that both
 * the merge and `validate` call. `validate` does not walk the table: it lists its checks by hand,
 * in its own order. Readers do not check bounds, so a loaded record is first measured when
 * `validate` runs, on its own or as the last step of a merge.
 */
#include "settings/guard_settings.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace zv::settings {

namespace {

// Which bound a numeric member has; each kind has its own pair of messages.
enum class Rule { none, secs, autoload_wait, breaker, concurrency, sustained_dispatch, token_volume, idle_unload };

// The bound itself passes, as the checks compare with `>`: 86400 is accepted and 86401 refused.
constexpr std::uint64_t kMaxSecs = 86400;

// Gives the message for a value outside the bound, or none when it passes. The `autoload_wait`,
// `concurrency` and `idle_unload` texts name their member outright and ignore `key`, so those
// rules suit just that one member; the others print `key` and can be shared. Members of 32 bits
// widen to `v` without loss.
std::optional<std::string> check_rule(Rule rule, std::string_view key, std::uint64_t v) {
  switch (rule) {
    case Rule::none: return std::nullopt;
    case Rule::secs:
      if (v == 0) {
        return fmt::format("{} must be at least {}s (0 would effectively disable the guard it configures)", key, 1);
      }
      if (v > kMaxSecs) {
        return fmt::format("{} must be at most {}s (24h) — that's already far beyond any real request duration", key,
                           kMaxSecs);
      }
      return std::nullopt;
    case Rule::autoload_wait:
      // The lower limit is inclusive: 19 is refused, 20 passes. The number stands both here and as
      // the message argument, so the two must change together.
      if (v < 20) {
        return fmt::format(
            "autoload_wait_secs must be at least {}s — a real large catalog entry's measured llama.cpp cold-start "
            "ceiling is 8.1-9.1s; anything close to that guarantees every auto-load attempt times out and "
            "spawns-then-kills a real process for nothing",
            20);
      }
      if (v > kMaxSecs) {
        return fmt::format(
            "autoload_wait_secs must be at most {}s (24h) — that's already far beyond any real cold-start duration",
            kMaxSecs);
      }
      return std::nullopt;
    // Shared by failure thresholds, dispatch rate limits and the probation attempt count, which
    // all accept 1 to 100.
    case Rule::breaker:
      if (v == 0) {
        return fmt::format(
            "{} must be at least {} (0 would trip the breaker before a single real call could ever complete)", key, 1);
      }
      if (v > 100) {
        return fmt::format("{} must be at most {} — beyond that the breaker would never meaningfully trip at all", key,
                           100);
      }
      return std::nullopt;
    case Rule::concurrency:
      if (v == 0) {
        return fmt::format(
            "mlx_max_concurrent_per_model must be at least {} (0 would mean no MLX call could ever be admitted)", 1);
      }
      if (v > 16) {
        return fmt::format(
            "mlx_max_concurrent_per_model must be at most {} — beyond that a single model's concurrent dispatches "
            "could exhaust real local hardware resources",
            16);
      }
      return std::nullopt;
    case Rule::sustained_dispatch:
      if (v == 0) {
        return fmt::format(
            "{} must be at least {} (0 would refuse this model's calls almost immediately, indistinguishable from "
            "disabling it)",
            key, 1);
      }
      if (v > 600) {
        return fmt::format(
            "{} must be at most {} — beyond that this sustained check stops meaning anything independent of the "
            "burst-rate cap above it",
            key, 600);
      }
      return std::nullopt;
    case Rule::token_volume:
      if (v < 1000) {
        return fmt::format(
            "{} must be at least {} (a cap this low would trip on the dispatch right after the smallest real "
            "exchange, indistinguishable from disabling this model outright)",
            key, 1000);
      }
      if (v > 100'000'000) {
        return fmt::format("{} must be at most {} — beyond that this stops being a real, deliberate volume ceiling",
                           key, 100'000'000);
      }
      return std::nullopt;
    case Rule::idle_unload:
      // Zero is a legal value apart from the range, so the accepted set has a gap: 0 passes, 1 to
      // 299 are refused, 300 to 86400 pass.
      if (v != 0 && v < 300) {
        return fmt::format(
            "idle_unload_secs must be 0 (disabled) or at least {}s — anything shorter risks thrashing a model that's "
            "genuinely still in use between requests",
            300);
      }
      if (v > kMaxSecs) {
        return fmt::format(
            "idle_unload_secs must be at most {}s (24h) — beyond that, this isn't really an idle-unload policy "
            "anymore",
            kMaxSecs);
      }
      return std::nullopt;
  }
  // Each case above returns, so this is reached only by a value outside the enumerators; it gives
  // the function a result on that path too.
  return std::nullopt;
}

// One row per member in declaration order: the key, the settings member, the patch member (none for
// `autoload_enabled`, which the patch lacks) and the member's bound.
template <class F>
void for_each_guard_member(F&& f) {
  using S = GuardSettings;
  using P = GuardSettingsPatch;
  // Row order is visible outside: it sets the order of keys in written JSON and of the messages a
  // merge refuses with. A new member needs a row here to be read, written or patched, and a
  // separate line in `validate` if it has a bound.
  f("inference_chat_overall_secs", &S::inference_chat_overall_secs, &P::inference_chat_overall_secs, Rule::secs);
  f("inference_chat_stall_secs", &S::inference_chat_stall_secs, &P::inference_chat_stall_secs, Rule::secs);
  f("stream_content_stall_secs", &S::stream_content_stall_secs, &P::stream_content_stall_secs, Rule::secs);
  f("admission_queue_wait_secs", &S::admission_queue_wait_secs, &P::admission_queue_wait_secs, Rule::secs);
  f("local_prime_yields_to_real_requests", &S::local_prime_yields_to_real_requests,
    &P::local_prime_yields_to_real_requests, Rule::none);
  f("mlx_speculative", &S::mlx_speculative, &P::mlx_speculative, Rule::none);
  f("local_prime_on_model_load", &S::local_prime_on_model_load, &P::local_prime_on_model_load, Rule::none);
  f("autoload_wait_secs", &S::autoload_wait_secs, &P::autoload_wait_secs, Rule::autoload_wait);
  // The null pointer stands where a patch member would be. Its type, not a runtime test, makes the
  // lambdas below drop the row, except the writer of the full record, which still emits the key.
  f("autoload_enabled", &S::autoload_enabled, nullptr, Rule::none);
  f("vadud1_auto_load_enabled", &S::vadud1_auto_load_enabled, &P::vadud1_auto_load_enabled, Rule::none);
  f("vadud1_auto_unload_enabled", &S::vadud1_auto_unload_enabled, &P::vadud1_auto_unload_enabled, Rule::none);
  f("control_plane_overall_secs", &S::control_plane_overall_secs, &P::control_plane_overall_secs, Rule::secs);
  f("control_plane_stall_secs", &S::control_plane_stall_secs, &P::control_plane_stall_secs, Rule::secs);
  f("internal_call_overall_secs", &S::internal_call_overall_secs, &P::internal_call_overall_secs, Rule::secs);
  f("internal_call_stall_secs", &S::internal_call_stall_secs, &P::internal_call_stall_secs, Rule::secs);
  f("local_failure_escalation_threshold", &S::local_failure_escalation_threshold,
    &P::local_failure_escalation_threshold, Rule::breaker);
  f("mlx_dispatch_rate_limit", &S::mlx_dispatch_rate_limit, &P::mlx_dispatch_rate_limit, Rule::breaker);
  // This settings member is itself optional, unlike the others, so reading and writing the full
  // record handle an optional type for this row.
  f("mlx_max_concurrent_per_model", &S::mlx_max_concurrent_per_model, &P::mlx_max_concurrent_per_model,
    Rule::concurrency);
  f("llama_dispatch_rate_limit", &S::llama_dispatch_rate_limit, &P::llama_dispatch_rate_limit, Rule::breaker);
  f("mlx_sustained_dispatch_limit", &S::mlx_sustained_dispatch_limit, &P::mlx_sustained_dispatch_limit,
    Rule::sustained_dispatch);
  f("mlx_sustained_token_limit", &S::mlx_sustained_token_limit, &P::mlx_sustained_token_limit, Rule::token_volume);
  f("llama_sustained_dispatch_limit", &S::llama_sustained_dispatch_limit, &P::llama_sustained_dispatch_limit,
    Rule::sustained_dispatch);
  f("llama_sustained_token_limit", &S::llama_sustained_token_limit, &P::llama_sustained_token_limit,
    Rule::token_volume);
  f("idle_unload_secs", &S::idle_unload_secs, &P::idle_unload_secs, Rule::idle_unload);
  f("local_backend_probation_cooldown_secs", &S::local_backend_probation_cooldown_secs,
    &P::local_backend_probation_cooldown_secs, Rule::secs);
  f("local_backend_probation_max_attempts", &S::local_backend_probation_max_attempts,
    &P::local_backend_probation_max_attempts, Rule::breaker);
}

// Names earlier versions wrote into the state file, read as the current member.
std::string_view older_name_of(std::string_view key) {
  // An empty result means the key has no older name, and the caller then skips the second lookup.
  // Only the settings reader asks for older names: the patch reader knows the current ones alone,
  // and both writers emit current keys.
  if (key == "inference_chat_overall_secs") return "ollama_chat_stream_overall_secs";
  if (key == "inference_chat_stall_secs") return "ollama_chat_stream_stall_secs";
  if (key == "control_plane_overall_secs") return "ollama_control_overall_secs";
  if (key == "control_plane_stall_secs") return "ollama_control_stall_secs";
  if (key == "internal_call_overall_secs") return "ollama_internal_call_overall_secs";
  if (key == "internal_call_stall_secs") return "ollama_internal_call_stall_secs";
  if (key == "local_failure_escalation_threshold") return "ollama_failure_escalation_threshold";
  return {};
}

// Tells a real member pointer from the null one at compile time. It has to be used in `if
// constexpr`, since `p.*patch_member` would not compile for a null pointer.
template <class T>
constexpr bool is_patch_member_v = !std::is_null_pointer_v<T>;

}  // namespace

// Starts from the defaults in the struct and overwrites the members whose key is found. An object
// holding just `ollama_control_stall_secs` with 30 gives `control_plane_stall_secs` 30 and leaves
// the rest at their defaults.
GuardSettings GuardSettings::from_json(const json::Object& o) {
  GuardSettings s;
  for_each_guard_member([&](std::string_view key, auto member, auto patch_member, Rule) {
    if constexpr (is_patch_member_v<decltype(patch_member)>) {
      using T = std::remove_reference_t<decltype(s.*member)>;
      const std::string_view older = older_name_of(key);
      const json::Value* current = o.find(key);
      const json::Value* old = older.empty() ? nullptr : o.find(older);
      // With both names present there is no rule for which value wins, so the whole read fails,
      // even if the two values are equal.
      if (current != nullptr && old != nullptr) throw json::ReadError(fmt::format("duplicate field `{}`", key));
      if (current != nullptr) {
        s.*member = json::read_value<T>(*current, o.at(key));
      } else if (old != nullptr) {
        s.*member = json::read_value<T>(*old, o.at(older));
      }
    }
  });
  // The row was skipped above, so the default still stands; setting it here keeps the result false
  // whatever default the struct declares.
  s.autoload_enabled = false;
  return s;
}

void write_json(json::Writer& w, const GuardSettings& s) {
  w.begin_object();
  // The patch pointer is ignored, so this walk includes `autoload_enabled`; the reader above
  // disregards that key when the output is read back.
  for_each_guard_member([&](std::string_view key, auto member, auto, Rule) { w.field(key, s.*member); });
  w.end_object();
}

GuardSettingsPatch GuardSettingsPatch::from_json(const json::Object& o) {
  // Taking the accepted keys from the table keeps them in step with the rows. `autoload_enabled`
  // is left out, so a patch that names it is refused instead of being silently ignored.
  std::vector<std::string_view> keys;
  for_each_guard_member([&](std::string_view key, auto, auto patch_member, Rule) {
    if constexpr (is_patch_member_v<decltype(patch_member)>) keys.push_back(key);
  });
  // Runs before any value is read, so an unknown key is reported ahead of a wrong type elsewhere
  // in the body.
  o.refuse_unknown(keys);
  GuardSettingsPatch p;
  for_each_guard_member([&](std::string_view key, auto, auto patch_member, Rule) {
    if constexpr (is_patch_member_v<decltype(patch_member)>) {
      using T = typename std::remove_reference_t<decltype(p.*patch_member)>::value_type;
      p.*patch_member = o.optional<T>(key);
    }
  });
  return p;
}

void write_json(json::Writer& w, const GuardSettingsPatch& p) {
  w.begin_object();
  for_each_guard_member([&](std::string_view key, auto, auto patch_member, Rule) {
    if constexpr (is_patch_member_v<decltype(patch_member)>) {
      // Tests presence, not the value: a patch that sets a switch to false or `idle_unload_secs`
      // to 0 writes that key, while an unset member leaves no key at all.
      if (const auto& v = p.*patch_member) w.field(key, *v);
    }
  });
  w.end_object();
}

// Collects the messages instead of stopping at the first. The order differs from the table's: the
// plain seconds rules come first, so `autoload_wait_secs` is reported after
// `local_backend_probation_cooldown_secs`. Switches have no bound and do not appear.
SettingsMessages GuardSettings::validate() const {
  SettingsMessages out;
  auto check = [&](Rule rule, std::string_view key, std::uint64_t v) {
    if (auto m = check_rule(rule, key, v)) out.push_back(std::move(*m));
  };
  check(Rule::secs, "inference_chat_overall_secs", inference_chat_overall_secs);
  check(Rule::secs, "inference_chat_stall_secs", inference_chat_stall_secs);
  check(Rule::secs, "stream_content_stall_secs", stream_content_stall_secs);
  check(Rule::secs, "admission_queue_wait_secs", admission_queue_wait_secs);
  check(Rule::secs, "control_plane_overall_secs", control_plane_overall_secs);
  check(Rule::secs, "control_plane_stall_secs", control_plane_stall_secs);
  check(Rule::secs, "internal_call_overall_secs", internal_call_overall_secs);
  check(Rule::secs, "internal_call_stall_secs", internal_call_stall_secs);
  check(Rule::secs, "local_backend_probation_cooldown_secs", local_backend_probation_cooldown_secs);
  check(Rule::autoload_wait, "autoload_wait_secs", autoload_wait_secs);
  check(Rule::breaker, "local_backend_probation_max_attempts", local_backend_probation_max_attempts);
  check(Rule::breaker, "local_failure_escalation_threshold", local_failure_escalation_threshold);
  check(Rule::breaker, "mlx_dispatch_rate_limit", mlx_dispatch_rate_limit);
  // Unset is valid here and has no number to measure, so the rule applies only to a value that is
  // present.
  if (mlx_max_concurrent_per_model) {
    check(Rule::concurrency, "mlx_max_concurrent_per_model", *mlx_max_concurrent_per_model);
  }
  check(Rule::breaker, "llama_dispatch_rate_limit", llama_dispatch_rate_limit);
  check(Rule::sustained_dispatch, "mlx_sustained_dispatch_limit", mlx_sustained_dispatch_limit);
  check(Rule::token_volume, "mlx_sustained_token_limit", mlx_sustained_token_limit);
  check(Rule::sustained_dispatch, "llama_sustained_dispatch_limit", llama_sustained_dispatch_limit);
  check(Rule::token_volume, "llama_sustained_token_limit", llama_sustained_token_limit);
  check(Rule::idle_unload, "idle_unload_secs", idle_unload_secs);
  return out;
}

// Works in two passes over a copy: first the patch's own values, then the merged record. With a
// base `idle_unload_secs` of 900, a patch of 120 is refused by the first pass, while a patch of 0
// passes both and switches idle unloading off.
Checked<GuardSettings> merge_and_validate_guard_settings_patch(const GuardSettings& base,
                                                               const GuardSettingsPatch& patch) {
  GuardSettings merged = base;
  SettingsMessages refused;
  for_each_guard_member([&](std::string_view key, auto member, auto patch_member, Rule rule) {
    if constexpr (is_patch_member_v<decltype(patch_member)>) {
      const auto& value = patch.*patch_member;
      // Leaves just the lambda for this row; the walk goes on with the next one.
      if (!value) return;
      // Switches are split off at compile time, because a bool would otherwise convert to 0 or 1
      // and go through the numeric check.
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*value)>, bool>) {
        merged.*member = *value;
      } else if (auto message = check_rule(rule, key, *value)) {
        // The walk continues after a refusal so that one answer names each bad number. `merged`
        // may by then hold some of the patch, but it is dropped below.
        refused.push_back(std::move(*message));
      } else {
        // For `mlx_max_concurrent_per_model` this puts a number into an optional. As an absent
        // patch member means no change, a patch can set or replace that limit but not return it to
        // unset.
        merged.*member = *value;
      }
    }
  });
  if (!refused.empty()) return Checked<GuardSettings>::refused(std::move(refused));
  // Catches values the patch did not touch, since a loaded base has not been checked. If the base
  // holds `autoload_wait_secs` 10, a patch that changes only `mlx_speculative` is refused, until a
  // patch also brings that member to 20 or more.
  SettingsMessages messages = merged.validate();
  if (!messages.empty()) return Checked<GuardSettings>::refused(std::move(messages));
  return Checked<GuardSettings>::accepted(std::move(merged));
}

}  // namespace zv::settings
