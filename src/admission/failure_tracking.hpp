#pragma once
// Per-alias dispatch health: consecutive failures (a success clears them), the aliases that completed a dispatch
// since launch, and each alias's last dispatch instant. An unbroken run of failures that reaches
// `local_failure_escalation_threshold` disables the model with the reason "auto_failure_escalation".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "context/engine_id.hpp"
#include "settings/guard_settings.hpp"
#include "util/clock.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::admission {

class ModelHealthTracker {
 public:
  std::uint32_t record_failure(const std::string& alias);  // the new count
  void record_success(const std::string& alias);
  std::uint32_t failures(const std::string& alias) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint32_t, std::less<>> counts_;
};

class VerifiedModelTracker {
 public:
  void mark_verified(const std::string& alias);
  bool is_verified(const std::string& alias) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> verified_;
};

class LastDispatchTracker {
 public:
  explicit LastDispatchTracker(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
  void touch(const std::string& alias);
  std::optional<std::chrono::steady_clock::time_point> last_dispatch_instant(const std::string& alias) const;

 private:
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> instants_;
};

// Counts one failure of the alias and disables it once the threshold is reached (state file reason
// "auto_failure_escalation", a critical "state" Live Log line, the count back to 0). The state file is written on
// the calling thread.
void record_local_model_failure_and_maybe_escalate(context::AppCtx& ctx, const std::string& alias,
                                                   const settings::GuardSettings& settings, context::EngineId engine,
                                                   std::optional<std::uint64_t> llama_context_override);

// What the reply finalizers report about each finished request.
struct DispatchReport {
  std::string alias;  // the served model's claude alias
  context::EngineId engine = context::EngineId::LlamaCpp;
  settings::GuardSettings settings;
  std::optional<std::uint64_t> llama_context_override;
};

// A reply completed: the failure count is cleared, the alias is verified and its last dispatch instant is now.
void record_dispatch_success(context::AppCtx& ctx, const std::string& alias);
// A reply failed on the engine's side: one failure toward escalation.
void record_dispatch_failure(context::AppCtx& ctx, const DispatchReport& report);
// A reply's token count, for the sustained token limit of its engine.
void record_dispatch_volume(context::AppCtx& ctx, context::EngineId engine, const std::string& alias,
                            std::uint64_t tokens);
// A fault of the gateway itself (say a closed cancellation channel): logged at "error" and never counted against
// the model, so a fault of ours cannot disable a healthy model.
void record_internal_fault(context::AppCtx& ctx, context::EngineId engine, const std::string& model,
                           std::string message);

// Whether an engine's answer counts as a failure of the model: statuses 408 and 429 and everything outside
// 400-499 do; other client errors do not.
bool engine_status_counts_as_failure(unsigned status);
// Whether a time-out text counts: a stall after prefill had advanced ("with no further prefill progress") does not.
bool timeout_counts_as_failure(std::string_view text);

}  // namespace zv::admission
