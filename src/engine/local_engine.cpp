/*
 * Translates between the names clients use, the rows of running models and the entries of two
 * separate catalogs, and wraps the runtimes with questions that need both. A name goes through the
 * lookup for its engine and scheme, and the spec found is reduced to one common entry type. The
 * memory total and the resident check take what a runtime reports and look it up the same way, so
 * a model outside the catalog simply yields no entry.
 */
#include "engine/local_engine.hpp"

#include <fmt/format.h>

#include <limits>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::engine {

namespace asio = boost::asio;

// Returns a reference into the row, so the result is good only as long as the row lives.
const std::string& scheme_field(const models::Model& row, NameScheme scheme) {
  switch (scheme) {
    case NameScheme::ClaudeAlias: return row.claude_alias;
    case NameScheme::CodexAlias: return row.codex_alias;
    case NameScheme::NativeName: break;
  }
  return row.name;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above b, because testing a + b itself would already have wrapped
  // round.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A template because the catalogs have spec types of their own; a null spec, meaning no match,
// becomes an empty result.
template <class Spec>
std::optional<CatalogEntry> entry_of(const Spec* spec) {
  if (!spec) return std::nullopt;
  const std::uint64_t drafter = spec->drafter ? spec->drafter->required_ram_bytes : 0;
  return CatalogEntry{spec->id, spec->display_name, saturating_add(spec->required_ram_bytes, drafter),
                      spec->role == models::ModelRole::support_only};
}

}  // namespace

std::optional<CatalogEntry> resolve_catalog_entry(context::EngineId engine, NameScheme scheme, std::string_view name) {
  if (engine == context::EngineId::LlamaCpp) {
    switch (scheme) {
      case NameScheme::ClaudeAlias: return entry_of(models::llama_catalog::find_spec_by_claude_alias(name));
      case NameScheme::CodexAlias: return entry_of(models::llama_catalog::find_spec_by_codex_alias(name));
      case NameScheme::NativeName: return entry_of(models::llama_catalog::find_spec(name));
    }
  }
  switch (scheme) {
    case NameScheme::ClaudeAlias: return entry_of(models::mlx_catalog::find_spec_by_claude_alias(name));
    case NameScheme::CodexAlias: return entry_of(models::mlx_catalog::find_spec_by_codex_alias(name));
    case NameScheme::NativeName: break;
  }
  // An MLX model's native name is its path, not its id, so this lookup differs from the GGUF one
  // above.
  return entry_of(models::mlx_catalog::find_spec_by_relative_path(name));
}

std::optional<CatalogEntry> catalog_entry_for_native_name(context::EngineId engine, std::string_view native_name) {
  return resolve_catalog_entry(engine, NameScheme::NativeName, native_name);
}

PipelineOutcome unreachable_catalog_error(context::EngineId engine, std::string_view name) {
  return refused(protocol::ApiErrorKind::ApiError, 503,
                 fmt::format("'{}' matched no real {} catalog entry at auto-load time \u2014 a catalog update removed "
                             "it while this request was being routed to it. Pick a model the Local Models panel lists, "
                             "then retry.",
                             name, context::engine_label(engine)));
}

std::optional<CatalogEntry> LocalEngineOps::resolve_catalog_entry(NameScheme scheme, std::string_view name) const {
  // The qualifier matters: without it the name would find this member function instead of the free
  // one.
  return engine::resolve_catalog_entry(engine, scheme, name);
}

bool LocalEngineOps::is_provisioned(context::AppCtx& ctx, const std::string& model_id) const {
  return runtime->is_provisioned(ctx, model_id);
}

asio::awaitable<std::optional<CatalogEntry>> LocalEngineOps::any_resident(context::AppCtx& ctx) const {
  const std::optional<InstanceStatus> first = co_await runtime->any_running(ctx);
  // Judges the first instance alone: if that one is still starting, a second one that is running
  // isn't looked for.
  if (!first || first->state != settings::ServerState::running || !first->model_id) co_return std::nullopt;
  // The status carries a catalog id, so MLX is searched by id here and not by path.
  co_return engine == context::EngineId::LlamaCpp ? entry_of(models::llama_catalog::find_spec(*first->model_id))
                                                  : entry_of(models::mlx_catalog::find_spec(*first->model_id));
}

// Takes the id by value, as it must survive the suspensions. The state is checked first so that a
// healthy or starting instance isn't stopped; the stop follows only when clearing the failure
// reports false.
asio::awaitable<void> LocalEngineOps::end_failed_instance(context::AppCtx& ctx, std::string model_id) const {
  if (!runtime) co_return;
  const InstanceStatus status = co_await runtime->status(ctx, model_id);
  if (status.state != settings::ServerState::failed) co_return;
  auto clearing = runtime->clear_failure(ctx, model_id);
  if (co_await std::move(clearing)) co_return;
  (void)co_await runtime->stop(ctx, std::move(model_id));
}

namespace {

LocalEngineOps idle_ops(context::EngineId engine) {
  return LocalEngineOps{engine, std::make_shared<IdleEngineRuntime>(engine)};
}

}  // namespace

std::shared_ptr<EngineSet> make_idle_engine_set() {
  auto set = std::make_shared<EngineSet>();
  set->mlx = idle_ops(context::EngineId::Mlx);
  set->llama = idle_ops(context::EngineId::LlamaCpp);
  return set;
}

// The context and the engine set are held by reference, so the caller must keep both alive until
// the sum is awaited.
asio::awaitable<std::uint64_t> total_reserved_ram_bytes(context::AppCtx& ctx, const EngineSet& engines,
                                                        std::string model_id) {
  std::uint64_t total = 0;
  for (const LocalEngineOps* ops : {&engines.mlx, &engines.llama}) {
    const std::vector<models::Model> rows = co_await ops->runtime->running_models(ctx);
    for (const auto& row : rows) {
      auto entry = catalog_entry_for_native_name(ops->engine, row.name);
      // Compares catalog ids, since an MLX row's name is a path and wouldn't equal the id. With
      // models of 8 and 5 GiB running, asking for the second gives 8 GiB, so a model isn't counted
      // against itself.
      if (entry && entry->id != model_id) total = saturating_add(total, entry->memory_bytes);
    }
  }
  co_return total;
}

}  // namespace zv::engine
