#pragma once
// Finalization's reports booked with admission: each request's token volume, its success or failure (which may
// disable the model) and the stop of a model left loaded under a disabled alias.

#include <memory>

#include "finalize/finalize_hooks.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::finalize {

class AdmissionFinalizeHooks final : public FinalizeHooks {
 public:
  // The context owns these hooks, so they hold it weakly; once it is gone they book nothing.
  explicit AdmissionFinalizeHooks(std::weak_ptr<context::AppCtx> ctx) : ctx_(std::move(ctx)) {}

  void record_volume(context::EngineId engine, const std::string& claude_alias, std::uint64_t tokens) override;
  void record_success(context::EngineId engine, const std::string& claude_alias) override;
  // Counted on the blocking pool: reaching the threshold disables the model and saves the state file.
  void record_failure(context::EngineId engine, const std::string& claude_alias,
                      const settings::GuardSettings& settings,
                      std::optional<std::uint64_t> llama_context_override) override;
  void stop_if_alias_still_loaded(context::EngineId engine, const std::string& claude_alias) override;

 private:
  std::weak_ptr<context::AppCtx> ctx_;
};

}  // namespace zv::finalize
