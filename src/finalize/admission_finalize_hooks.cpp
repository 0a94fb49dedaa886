/*
 * Passes what finalization learned about a request on to the admission functions, as long as the
 * application context still exists. Each method locks the weak pointer first and does nothing when
 * that fails. Volume and success are booked within the call, a failure is posted to the blocking
 * executor, and the stop runs as a detached coroutine, so a caller gets no result from the last
 * two.
 */
#include "finalize/admission_finalize_hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "admission/failure_tracking.hpp"
#include "admission/residency_rules.hpp"
#include "context/app_ctx.hpp"

namespace zv::finalize {

void AdmissionFinalizeHooks::record_volume(context::EngineId engine, const std::string& claude_alias,
                                           std::uint64_t tokens) {
  if (auto ctx = ctx_.lock()) admission::record_dispatch_volume(*ctx, engine, claude_alias, tokens);
}

void AdmissionFinalizeHooks::record_success(context::EngineId, const std::string& claude_alias) {
  if (auto ctx = ctx_.lock()) admission::record_dispatch_success(*ctx, claude_alias);
}

void AdmissionFinalizeHooks::record_failure(context::EngineId engine, const std::string& claude_alias,
                                            const settings::GuardSettings& settings,
                                            std::optional<std::uint64_t> llama_context_override) {
  auto ctx = ctx_.lock();
  if (!ctx) return;
  admission::DispatchReport report{claude_alias, engine, settings, llama_context_override};
  // The captured shared pointer keeps the context alive until the pool has run the job, which may
  // be after this call returned.
  boost::asio::post(ctx->blocking_executor,
                    [ctx, report = std::move(report)] { admission::record_dispatch_failure(*ctx, report); });
}

void AdmissionFinalizeHooks::stop_if_alias_still_loaded(context::EngineId engine, const std::string& claude_alias) {
  auto ctx = ctx_.lock();
  if (!ctx) return;
  boost::asio::co_spawn(ctx->executor, admission::stop_local_backend_if_alias_still_loaded(*ctx, engine, claude_alias),
                        boost::asio::detached);
}

}  // namespace zv::finalize
