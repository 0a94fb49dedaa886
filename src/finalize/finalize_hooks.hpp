#pragma once
// What finalization reports to admission and asks of the engines, each through one interface with a form that
// does and knows nothing. Admission's failure tracking receives every request's success or failure and its
// token volume; an engine answers for its instance (per-slot context, load counters), its calibration, its
// prefill witness and its stderr tail.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/engine_id.hpp"
#include "settings/guard_settings.hpp"
#include "stream/prefill_witness.hpp"
#include "util/uint128.hpp"

namespace zv::finalize {

class FinalizeHooks {
 public:
  virtual ~FinalizeHooks() = default;
  // Prompt plus reply tokens of one finished request, booked on the engine's 600-second volume ledger.
  virtual void record_volume(context::EngineId engine, const std::string& claude_alias, std::uint64_t tokens) = 0;
  // A request that completed: the model is healthy, verified, and was used just now.
  virtual void record_success(context::EngineId engine, const std::string& claude_alias) = 0;
  // A request the model failed; may escalate to disabling it. `llama_context_override` is the context size the
  // failing instance ran with when it was below the model's native one.
  virtual void record_failure(context::EngineId engine, const std::string& claude_alias,
                              const settings::GuardSettings& settings,
                              std::optional<std::uint64_t> llama_context_override) = 0;
  // The engine answered with something unreadable: stop the model if it is still loaded under the alias.
  virtual void stop_if_alias_still_loaded(context::EngineId engine, const std::string& claude_alias) = 0;
};

// Books nothing.
class NoFinalizeHooks final : public FinalizeHooks {
 public:
  void record_volume(context::EngineId, const std::string&, std::uint64_t) override {}
  void record_success(context::EngineId, const std::string&) override {}
  void record_failure(context::EngineId, const std::string&, const settings::GuardSettings&,
                      std::optional<std::uint64_t>) override {}
  void stop_if_alias_still_loaded(context::EngineId, const std::string&) override {}
};

// The serving instance as its engine manager sees it.
struct InstanceFacts {
  std::optional<std::uint64_t> real_n_ctx_per_slot;
  std::optional<std::string> model_id;
  std::uint64_t dispatches_since_load = 0;
  std::uint64_t load_generation = 0;
};

// A usable calibration: prefill seconds = a * tokens^p, and the decode rate.
struct CalibrationFit {
  util::u128 measured_at_ms = 0;
  double a = 0;
  double p = 0;
  double decode_tok_s = 0;
};

// An engine child's recent stderr lines, oldest first, with the count of lines ever pushed into its tail: the
// count keeps moving when the tail is full and drops its oldest lines.
struct StderrSnapshot {
  std::uint64_t lines_pushed = 0;
  std::vector<std::string> lines;
};

// What the MLX engine's log says of a reply's prefill.
struct PrefillTiming {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  double prefill_seconds = 0;
};

// One prefill progress sample of an engine, with the identity of the engine-side request it belongs to.
struct PrefillSample {
  std::uint64_t request_key = 0;
  std::optional<std::uint64_t> total_tokens;
  std::uint64_t processed = 0;
};

class EngineFacts {
 public:
  virtual ~EngineFacts() = default;
  // `model_id` is the catalog id.
  virtual std::optional<InstanceFacts> instance(context::EngineId engine, const std::string& model_id) = 0;
  virtual std::optional<CalibrationFit> calibration(context::EngineId engine, const std::string& model_id,
                                                    std::optional<std::uint64_t> real_n_ctx_per_slot) = 0;
  // Why the model's stored calibration does not apply now: the first condition that changed since it was measured,
  // else the general sentence; empty when the engine cannot tell. Asked of a stored record `calibration` declined.
  virtual std::string calibration_stale_reason(context::EngineId engine, const std::string& model_id) = 0;
  virtual std::shared_ptr<const stream::PrefillWitness> prefill_witness(context::EngineId engine,
                                                                        const std::string& model_id) = 0;
  virtual std::optional<StderrSnapshot> stderr_tail(context::EngineId engine, const std::string& model_id) = 0;
  // Returns once the tail holds every line the model's engine wrote up to now (its drain reads in bursts).
  virtual boost::asio::awaitable<void> catch_up_stderr(context::EngineId, const std::string&) { co_return; }
  // The prefill figures of the newest reply that the lines describe, read backwards.
  virtual std::optional<PrefillTiming> prefill_timing(context::EngineId engine,
                                                      const std::vector<std::string>& lines) = 0;
  // The newest prefill progress sample of the model's engine, if any.
  virtual std::optional<PrefillSample> newest_prefill_sample(context::EngineId engine, const std::string& model_id) = 0;
  // Counts one finished request in the instance's dispatches since load.
  virtual void record_dispatch(context::EngineId engine, const std::string& model_id) = 0;
};

// Knows of no instance, calibration, witness or stderr.
class NothingKnownEngineFacts final : public EngineFacts {
 public:
  std::optional<InstanceFacts> instance(context::EngineId, const std::string&) override { return std::nullopt; }
  std::optional<CalibrationFit> calibration(context::EngineId, const std::string&,
                                            std::optional<std::uint64_t>) override {
    return std::nullopt;
  }
  std::string calibration_stale_reason(context::EngineId, const std::string&) override { return {}; }
  std::shared_ptr<const stream::PrefillWitness> prefill_witness(context::EngineId, const std::string&) override {
    return nullptr;
  }
  std::optional<StderrSnapshot> stderr_tail(context::EngineId, const std::string&) override { return std::nullopt; }
  std::optional<PrefillTiming> prefill_timing(context::EngineId, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::optional<PrefillSample> newest_prefill_sample(context::EngineId, const std::string&) override {
    return std::nullopt;
  }
  void record_dispatch(context::EngineId, const std::string&) override {}
};

}  // namespace zv::finalize
