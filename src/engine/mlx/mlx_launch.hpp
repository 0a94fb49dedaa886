#pragma once
// One MLX model load turned into a running, answering engine process: the pre-flight checks of the model's files,
// the launcher and patch scripts written to disk, the command line and environment of the child, the spawn with
// its stderr drained, readiness and the warm-up request. Also the small builders that turn the tuning and the
// catalog facts into flags and variables, and the start-up pass that makes the engines' caches owner-only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/child_process.hpp"
#include "engine/child_registry.hpp"
#include "engine/mlx/mlx_draft.hpp"
#include "engine/mlx/mlx_stderr_protocol.hpp"
#include "engine/readiness.hpp"
#include "models/mlx_catalog.hpp"
#include "settings/mlx_tuning.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::log {
class LogStore;
}

namespace zv::engine::mlx {

using EnvRows = std::vector<std::pair<std::string, std::string>>;

// The variable that carries the launch's key to the launchers (never the command line).
inline constexpr std::string_view kEngineKeyVariable = "ZORVANE_ENGINE_KEY";
inline constexpr std::string_view kStderrLogName = "mlx_vlm_server_stderr.log";

std::vector<std::string> mlx_tuning_args(const settings::MlxTuning& tuning);
struct DflashTuningArgs {
  std::vector<std::string> args;
  EnvRows env;
};
DflashTuningArgs dflash_tuning_args(const settings::MlxTuning& tuning);
// The per-model prefix-cache share for APC_DISK_MAX_GB, none below a 4 GiB cap.
std::optional<std::string> apc_per_model_cap_env(std::uint64_t cap_bytes);
std::optional<std::pair<std::string, std::string>> dflash_memory_limit_env(const models::MlxModelSpec& spec);

struct PlainEnvInputs {
  const models::MlxModelSpec& spec;
  std::filesystem::path base;
  std::uint64_t prefix_cache_cap = 0;
  std::optional<std::uint64_t> metal_working_set;
  std::optional<std::string> apc_disable;  // the gateway's ZORVANE_MLX_APC_DISABLE
};
// The twelve variables of the plain launch, in order (those with a condition only when it holds).
EnvRows plain_launch_env(const PlainEnvInputs& in);
EnvRows dflash_launch_env(const models::MlxModelSpec& spec, const settings::MlxTuning& tuning);

// {"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":<model>,"stream":false}
std::string warm_up_body(std::string_view model);
// The first real request to a freshly healthy engine; a time-out counts as success.
boost::asio::awaitable<Status> warm_up_engine(std::string model, std::uint16_t port, std::string key,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(180));

// Makes the engines' cache and output directories owner-only; the number of modes it changed (a path already
// owner-only is not counted), logged once when above 0.
std::uint64_t harden_apc_cache_permissions(const std::filesystem::path& data_dir, log::LogStore& log);

struct LaunchTiming {
  ReadinessTiming readiness;
  std::chrono::nanoseconds stop_confirm_limit = std::chrono::seconds(10);
  std::chrono::milliseconds warm_up_timeout = std::chrono::seconds(180);
};

struct LaunchInputs {
  const models::MlxModelSpec& spec;
  std::filesystem::path base;
  settings::MlxTuning tuning;
  DraftIntent intent;
  std::uint16_t port = 0;
  std::shared_ptr<ChildSlot> slot;
  std::uint64_t prefix_cache_cap = 0;
  std::optional<std::uint64_t> dflash_budget;  // present when the DFlash2 SSD prefix cache is enabled
};

struct Launched {
  std::unique_ptr<DrainedChild> child;
  std::optional<DflashMetricsReadback> metrics;
  std::shared_ptr<EngagedWitness> witness;
  std::string api_key;
};

boost::asio::awaitable<Result<Launched>> start_inner(context::AppCtx& ctx, const LaunchTiming& timing, LaunchInputs in);

// GET /metrics of a DFlash2 engine as JSON, none on any failure.
boost::asio::awaitable<std::optional<json::Value>> fetch_dflash_metrics_json(std::uint16_t port, std::string key);

}  // namespace zv::engine::mlx
