/*
 * Answers questions about a model's load, calibration, prefill progress and stderr output when the
 * model runs on MLX, and passes questions about other engines to the provider it wraps. Most
 * answers come from the model's live instance, found through the manager at each call, so a model
 * without one yields an empty answer. Calibration answers also need the state, log and machine
 * probe, which attach() supplies after construction and which are shared under a mutex.
 */
#include "engine/mlx/mlx_engine_facts.hpp"

#include "engine/mlx/mlx_dispatch.hpp"
#include "engine/mlx/mlx_engine_view.hpp"
#include "engine/mlx/mlx_server_manager.hpp"

namespace zv::engine::mlx {

namespace {

constexpr auto kMlx = context::EngineId::Mlx;

// The instance of a catalog id, or of a row's "models/<dir>" name.
std::shared_ptr<MlxInstance> instance_of(const MlxServerManager& manager, const std::string& model) {
  // The id is tried first. A name such as "models/<dir>" finds no instance that way, so it is
  // turned into its catalog entry, whose id is then looked up. The result is null when neither way
  // finds an instance.
  if (auto found = manager.find_instance(model)) return found;
  const auto* spec = models::mlx_catalog::find_spec_by_relative_path(model);
  return spec ? manager.find_instance(spec->id) : nullptr;
}

}  // namespace

// others_ is never null: a missing provider is replaced by one that knows nothing, so the methods
// below can forward without a check.
MlxEngineFacts::MlxEngineFacts(std::shared_ptr<MlxServerManager> manager, std::shared_ptr<finalize::EngineFacts> others)
    : manager_(std::move(manager)),
      others_(others ? std::move(others) : std::make_shared<finalize::NothingKnownEngineFacts>()) {}

std::optional<finalize::InstanceFacts> MlxEngineFacts::instance(context::EngineId engine, const std::string& model_id) {
  if (engine != kMlx) return others_->instance(engine, model_id);
  const auto found = instance_of(*manager_, model_id);
  if (!found) return std::nullopt;
  // The facts are built inside the callback from the status it is handed, and no reference to that
  // status is kept afterwards.
  return found->read_status([](const ServerStatus& status) {
    return finalize::InstanceFacts{std::nullopt, status.model_id, status.dispatches_since_load, status.load_generation};
  });
}

// n_ctx_per_slot matters only when the question is forwarded; an MLX record is looked up without
// it.
std::optional<finalize::CalibrationFit> MlxEngineFacts::calibration(context::EngineId engine,
                                                                    const std::string& model_id,
                                                                    std::optional<std::uint64_t> n_ctx_per_slot) {
  if (engine != kMlx) return others_->calibration(engine, model_id, n_ctx_per_slot);
  const auto [state, log, machine, python_env_base] = attached();
  // Both are null until attach() has run, and the answer is then that no calibration is known. The
  // machine probe may be missing: the chip is passed on as unknown.
  if (!state || !log) return std::nullopt;
  const auto record = usable_calibration(*state, *log, machine ? machine->cached_chip_raw() : std::nullopt, manager_,
                                         python_env_base, model_id);
  if (!record) return std::nullopt;
  return finalize::CalibrationFit{record->measured_at_ms, record->prefill_fit.a, record->prefill_fit.b,
                                  record->decode_tok_s_mean};
}

std::string MlxEngineFacts::calibration_stale_reason(context::EngineId engine, const std::string& model_id) {
  if (engine != kMlx) return others_->calibration_stale_reason(engine, model_id);
  const auto [state, log, machine, python_env_base] = attached();
  // The empty text stands for no reason to give. Unlike calibration(), this needs no log, so only
  // the state is tested.
  if (!state) return {};
  return calibration_mismatch_reason(*state, machine ? machine->cached_chip_raw() : std::nullopt, manager_,
                                     python_env_base, model_id);
}

void MlxEngineFacts::attach(std::shared_ptr<const state::AppState> state, std::shared_ptr<log::LogStore> log,
                            std::shared_ptr<const platform::MachineProbe> machine,
                            std::filesystem::path python_env_base) {
  // All four values are replaced under one lock, so a reader can't get the state of one call
  // together with the log of another.
  std::lock_guard lock(attached_mutex_);
  attached_ = {std::move(state), std::move(log), std::move(machine), std::move(python_env_base)};
}

MlxEngineFacts::Attached MlxEngineFacts::attached() const {
  std::lock_guard lock(attached_mutex_);
  // The caller gets a copy with its own shared pointers, so the calibration lookup runs without
  // holding the mutex.
  return attached_;
}

std::shared_ptr<const stream::PrefillWitness> MlxEngineFacts::prefill_witness(context::EngineId engine,
                                                                              const std::string& model_id) {
  if (engine != kMlx) return others_->prefill_witness(engine, model_id);
  const auto found = instance_of(*manager_, model_id);
  return found ? found->prefill_witness(mlx_prefill_witness) : nullptr;
}

std::optional<finalize::StderrSnapshot> MlxEngineFacts::stderr_tail(context::EngineId engine,
                                                                    const std::string& model_id) {
  if (engine != kMlx) return others_->stderr_tail(engine, model_id);
  const auto found = instance_of(*manager_, model_id);
  auto tail = found ? found->stderr_tail() : nullptr;
  if (!tail) return std::nullopt;
  // The lines and their sequence number come from a single call, so the number belongs to exactly
  // these lines.
  auto [lines, pushed] = tail->snapshot_with_sequence();
  return finalize::StderrSnapshot{pushed, std::move(lines)};
}

boost::asio::awaitable<void> MlxEngineFacts::catch_up_stderr(context::EngineId engine, const std::string& model_id) {
  if (engine != kMlx) co_return co_await others_->catch_up_stderr(engine, model_id);
  const auto found = instance_of(*manager_, model_id);
  // tail is declared in the if statement and so stays alive until the await has finished, even if
  // the instance goes away meanwhile.
  if (auto tail = found ? found->stderr_tail() : nullptr) co_await tail->catch_up();
}

std::optional<finalize::PrefillTiming> MlxEngineFacts::prefill_timing(context::EngineId engine,
                                                                      const std::vector<std::string>& lines) {
  if (engine != kMlx) return others_->prefill_timing(engine, lines);
  // Works on the lines it is given and needs no instance, so it also serves output captured before
  // the model stopped.
  const auto timing = extract_prefill_timing_from_log_lines(lines);
  if (!timing) return std::nullopt;
  return finalize::PrefillTiming{timing->prompt_tokens, timing->cached_tokens, timing->elapsed_secs};
}

std::optional<finalize::PrefillSample> MlxEngineFacts::newest_prefill_sample(context::EngineId engine,
                                                                             const std::string& model_id) {
  if (engine != kMlx) return others_->newest_prefill_sample(engine, model_id);
  const auto found = instance_of(*manager_, model_id);
  auto tail = found ? found->stderr_tail() : nullptr;
  if (!tail) return std::nullopt;
  std::optional<finalize::PrefillSample> sample;
  // Returning false goes on to the next older line, and true ends the walk. If the newest line is
  // ordinary output and the one before it reports progress, the second call fills the sample and
  // older lines aren't read.
  tail->visit_newest_first([&](std::string_view line) {
    auto progress = parse_prefill_progress_line(line);
    if (!progress) return false;
    // A progress line without a request id gets a fixed substitute key, so all such lines count as
    // one request.
    sample = finalize::PrefillSample{progress->request_id.value_or(request_key_of("")), progress->total_tokens,
                                     progress->processed_tokens};
    return true;
  });
  return sample;
}

void MlxEngineFacts::record_dispatch(context::EngineId engine, const std::string& model_id) {
  if (engine != kMlx) return others_->record_dispatch(engine, model_id);
  // A dispatch for a model without an instance is left uncounted, with no error.
  if (auto found = instance_of(*manager_, model_id)) found->record_dispatch();
}

}  // namespace zv::engine::mlx
