/*
 * Builds the answers that engine routes share: catalog lookups, the list of models, the stop of a
 * model and the RAM estimate. Expected refusals travel as an ErrorAnswer in a variant, so callers
 * must check which alternative they hold. The list and the stop both reach the engine through its
 * runtime in the context's services. A stop first cancels a calibration, then stops the model, and
 * last ends the set-up of the Loads it called off.
 */
#include "admission/engine_bodies.hpp"

#include <fmt/format.h>

#include <limits>

#include "async/shielded.hpp"
#include "calibration/calibrator.hpp"
#include "context/app_ctx.hpp"
#include "engine/local_engine.hpp"
#include "engine/shared_start.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace zv::admission {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Testing against kMax - b avoids the overflow that a + b itself could have; a sum that does not
// fit becomes kMax instead of wrapping to a small figure.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

// The pointer alternative is never null, because a miss becomes a 404 that quotes an excerpt of
// the id.
std::variant<const models::LlamaModelSpec*, ErrorAnswer> resolve_llama_spec(std::string_view model_id) {
  if (const auto* spec = models::llama_catalog::find_spec(model_id)) return spec;
  return ErrorAnswer{404,
                     fmt::format("{} is not a real RIZE Viraro catalog entry", util::quoted_excerpt(model_id, '\''))};
}

std::variant<const models::MlxModelSpec*, ErrorAnswer> resolve_mlx_spec(std::string_view model_id) {
  if (const auto* spec = models::mlx_catalog::find_spec(model_id)) return spec;
  return ErrorAnswer{404, fmt::format("{} is not a real MLX catalog entry", util::quoted_excerpt(model_id, '\''))};
}

void complete_model_row(const state::AppState& state, models::Model& row) {
  const auto disabled = state.disabled_entry(row.claude_alias);
  row.disabled = disabled.has_value();
  // An enabled model sets neither member below, so without these resets a reason or time already
  // in the row would stay beside disabled = false.
  row.disabled_reason.reset();
  row.disabled_at_ms.reset();
  if (disabled) {
    row.disabled_reason = std::string(state::disable_reason_name(disabled->reason));
    row.disabled_at_ms = disabled->disabled_at_ms;
  }
  row.reasoning_effort_override = state.reasoning_effort_override(row.claude_alias);
}

boost::asio::awaitable<json::Value> engine_models_body(context::AppCtx& ctx, context::EngineId engine) {
  auto rows = co_await ctx.services.engines->of(engine).runtime->list_models(ctx);
  json::Value models = json::Value::array();
  for (auto& row : rows) {
    complete_model_row(*ctx.state, row);
    models.push_back(models::to_json(row));
  }
  co_return json::Value{{"models", std::move(models)}};
}

namespace {

boost::asio::awaitable<json::Value> stop_model(context::AppCtx& ctx, context::EngineId engine, std::string model_id,
                                               std::string display_name) {
  const bool mlx = engine == context::EngineId::Mlx;
  calibration::Calibrator* calibrator = ctx.llama_calibrator.get();
  if (mlx) calibrator = ctx.mlx_calibrator.get();
  // A calibrator may be absent, and request_cancel returning false means there is nothing to
  // announce, so the stop then goes on without this log line.
  if (calibrator != nullptr && calibrator->request_cancel(model_id)) {
    ctx.log->append(
        {.category = mlx ? log::LogCategory::MlxCalibration : log::LogCategory::LlamaCalibration,
         .status = "info",
         .summary = fmt::format("Stopping {} also ends the calibration currently running on it", display_name),
         .backend = context::engine_log_name(engine),
         .real_model = model_id});
  }
  engine::EngineRuntime& runtime = *ctx.services.engines->of(engine).runtime;
  // Whoever waits for the model to come up, or for its answer, is told that it was stopped, rather than that it failed
  // to load or could not be reached.
  auto stopping = engine::stop_on_purpose(ctx, runtime, model_id, engine::stopped_note(display_name));
  const bool stopped = co_await std::move(stopping);
  // After the stop's note, which has called off every Load sent before it: their set-up ends with them, and none sent
  // after the stop is touched.
  auto ending = runtime.end_called_off_load_setup(ctx, model_id);
  const engine::LoadSetupStop setup = co_await std::move(ending);
  json::Value body{{"stopped", stopped}};
  // With no set-up to report, the answer carries only "stopped" and no provisioning line is
  // logged.
  if (setup == engine::LoadSetupStop::none) co_return body;
  const bool ended = setup == engine::LoadSetupStop::ended;
  std::string line =
      ended ? fmt::format("Stopping {} also ends the drafter download its Load was waiting for", display_name)
            : fmt::format(
                  "Stopping {} can't end the dflash-mlx install its Load was waiting for \u2014 interrupting "
                  "it could leave the model's environment broken, so it runs to its end; the model isn't "
                  "started after it",
                  display_name);
  ctx.log->append({.category = log::LogCategory::MlxProvision,
                   .status = ended ? "info" : "warn",
                   .summary = line,
                   .backend = context::engine_log_name(engine),
                   .real_model = model_id});
  // The log entry above took a copy of the line, so it can be moved here. Only a set-up that keeps
  // running adds the note; one that was ended shows in the log alone.
  if (!ended) body["note"] = std::move(line);
  co_return body;
}

}  // namespace

boost::asio::awaitable<json::Value> engine_server_stop_body(context::AppCtx& ctx, context::EngineId engine,
                                                            std::string model_id, std::string display_name) {
  // The stop runs to its end once begun, also when its client hangs up meanwhile (it may wait for a start).
  auto stopping = stop_model(ctx, engine, std::move(model_id), std::move(display_name));
  // The strings were moved into the coroutine's own parameters, so they live as long as the stop
  // does. `ctx` is passed by reference and must outlive a stop whose client has already gone.
  co_return co_await async::shielded(ctx.executor, std::move(stopping));
}

bool prompt_cache_defect_mitigated(std::string_view) { return true; }

std::variant<RequiredRam, ErrorAnswer> resolve_required_ram_bytes(const models::LlamaModelSpec& spec,
                                                                  std::optional<std::uint64_t> context_override,
                                                                  std::uint32_t cache_mib) {
  // The defect check answers true for every tag, so the cache share is 0, `cache_mib` has no
  // effect and both figures of the result are equal. `engine_build` is dereferenced here and must
  // be set.
  const std::uint64_t cache_bytes =
      prompt_cache_defect_mitigated(spec.engine_build->tag) ? 0 : std::uint64_t{cache_mib} * 1'048'576;
  const std::uint64_t base = saturating_add(spec.required_ram_bytes, spec.drafter ? spec.drafter->size_bytes : 0);
  // Without an override the catalog figure plus the drafter is the answer, so a model lacking KV
  // bytes per token is refused only when a different context is asked for.
  if (!context_override) return RequiredRam{base, saturating_add(base, cache_bytes)};

  const std::uint64_t n = *context_override;
  if (n == 0 || n > spec.context_length) {
    return ErrorAnswer{400, fmt::format("context_override must be between 1 and this model's catalog context length "
                                        "({})",
                                        spec.context_length)};
  }
  const ErrorAnswer no_estimate{400,
                                "This model has no known reduced-context RAM estimate \u2014 its memory scaling with "
                                "context isn't verified, so a smaller context can't be safely offered."};
  if (!spec.kv_bytes_per_token) return no_estimate;
  const std::uint64_t k = *spec.kv_bytes_per_token;
  // Dividing kMax by k shows beforehand whether either product below would overflow; the k != 0
  // test keeps that division valid.
  if (k != 0 && (spec.context_length > kMax / k || n > kMax / k)) return no_estimate;
  const std::uint64_t full = k * spec.context_length;
  // A KV share larger than the whole need would make the unsigned subtraction below wrap to a huge
  // number, so such an entry gives no estimate.
  if (base < full) return no_estimate;
  // Takes out the KV share of the full context and adds that of n tokens. With base 10,000, k 2
  // and a context of 4,000, full is 8,000, and n = 1,000 gives 10,000 - 8,000 + 2,000 = 4,000.
  // Since n is at most the catalog context, the result never exceeds base.
  const std::uint64_t reduced = base - full + k * n;
  return RequiredRam{reduced, saturating_add(reduced, cache_bytes)};
}

}  // namespace zv::admission
