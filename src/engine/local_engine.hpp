#pragma once
// The two local engines as dispatch preparation, the auto-load and the set-up routes see them: each engine's runtime
// (its running models, set-up state, start, stop, status and dispatch) and what its catalog says about a requested
// name.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/engine_id.hpp"
#include "engine/engine_runtime.hpp"
#include "models/provider_shared.hpp"
#include "util/clock.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine {

// The form in which the client named its model: which field of a model row the name is compared with.
enum class NameScheme : std::uint8_t {
  ClaudeAlias = 0,  // always on "/v1/messages"
  NativeName = 1,   // a GGUF model id, or "models/" and an MLX weights directory
  CodexAlias = 2,   // on the OpenAI routes, the Codex alias of a built-in catalog model
};

// The field of `row` that a name in `scheme` is compared with.
const std::string& scheme_field(const models::Model& row, NameScheme scheme);

// A catalog entry as the auto-load sees it.
struct CatalogEntry {
  std::string id;
  std::string display_label;
  std::uint64_t memory_bytes = 0;  // weights plus a declared drafter
  bool support_only = false;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The catalog entry of a name under the scheme on one engine's catalog.
std::optional<CatalogEntry> resolve_catalog_entry(context::EngineId engine, NameScheme scheme, std::string_view name);
// The catalog entry of a running row's native name (GGUF id, MLX "models/" path).
std::optional<CatalogEntry> catalog_entry_for_native_name(context::EngineId engine, std::string_view native_name);

// 503 "api_error": the name resolved to an engine but to no entry of its catalog.
PipelineOutcome unreachable_catalog_error(context::EngineId engine, std::string_view name);

struct LocalEngineOps {
  context::EngineId engine = context::EngineId::LlamaCpp;
  std::shared_ptr<EngineRuntime> runtime;

  std::optional<CatalogEntry> resolve_catalog_entry(NameScheme scheme, std::string_view name) const;
  bool is_provisioned(context::AppCtx& ctx, const std::string& model_id) const;
  // The catalog entry of the engine's first starting or running instance when that one is running with a catalog
  // model; none otherwise (also while the first such instance is still starting).
  boost::asio::awaitable<std::optional<CatalogEntry>> any_resident(context::AppCtx& ctx) const;
  // Stops the model's instance when it failed (its engine died or its start failed), so that no status reports that
  // failure any longer: the instance reads as one never started. Any other state is left as it is.
  boost::asio::awaitable<void> end_failed_instance(context::AppCtx& ctx, std::string model_id) const;
};

struct EngineSet {
  LocalEngineOps mlx;
  LocalEngineOps llama;

  const LocalEngineOps& of(context::EngineId engine) const { return engine == context::EngineId::Mlx ? mlx : llama; }
};

// Both engines as `IdleEngineRuntime`s.
std::shared_ptr<EngineSet> make_idle_engine_set();

// The catalog memory needs of the models running on either engine, `model_id` itself not counted (saturating).
boost::asio::awaitable<std::uint64_t> total_reserved_ram_bytes(context::AppCtx& ctx, const EngineSet& engines,
                                                               std::string model_id);

}  // namespace zv::engine
