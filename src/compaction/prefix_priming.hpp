#pragma once
// Warms a llama.cpp engine's prompt cache with a recurring system-and-tools prefix before the next real request
// needs it: a synthetic one-token chat request carrying the remembered shape, admitted like any request of the
// model, optionally giving way as soon as a real request starts queueing. MLX models are never primed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compaction/engine_link.hpp"
#include "compaction/invariant_prefix_cache.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::async {
enum class TaskEnd : std::uint8_t;
}
namespace zv::engine::llama {
class LlamaServerManager;
}

namespace zv::compaction {

inline constexpr std::chrono::seconds kPrimingTimeLimit{600};
inline constexpr std::chrono::milliseconds kPrimingYieldCheck{250};
inline constexpr std::uint32_t kPrimingMinimumSlots = 2;

// The engine body of a priming request: the shape's system and tools, the fixed user message, one reply token
// and the effort "high" as the model's override lowers it.
Result<json::Value> priming_wire_body(const std::string& model, const PrimeCandidate& candidate,
                                      std::optional<std::string> reasoning_effort_override,
                                      std::optional<std::string> high_effort_remap);

// The failure a priming attempt reports when its step ended without the engine's answer: with an exception of its
// own (`thrown`, its words), stopped, or dropped unfinished by its executor.
std::string unanswered_step_failure(async::TaskEnd end, std::string_view thrown);

// What priming reads of a llama.cpp model's instance.
struct PrimeTarget {
  std::uint64_t load_generation = 0;
  std::optional<std::uint16_t> port;  // none: not running
  std::string api_key;
};
using PrimeTargetSource = std::function<boost::asio::awaitable<PrimeTarget>(std::string model)>;

// The instances of the llama.cpp manager.
PrimeTargetSource llama_prime_targets(std::shared_ptr<engine::llama::LlamaServerManager> manager);

class PrefixPrimer : public std::enable_shared_from_this<PrefixPrimer> {
 public:
  PrefixPrimer(std::shared_ptr<InvariantPrefixCache> shapes, EngineLink link);

  void set_context(std::weak_ptr<context::AppCtx> ctx) { ctx_ = std::move(ctx); }
  void set_targets(PrimeTargetSource targets) { targets_ = std::move(targets); }

  // Starts a detached priming task and returns at once.
  void spawn(std::string model, std::string admission_key, bool is_mlx, bool from_dispatch_tail);
  // The task body.
  boost::asio::awaitable<void> maybe_prime(std::string model, std::string admission_key, bool is_mlx,
                                           bool from_dispatch_tail);

 private:
  std::shared_ptr<InvariantPrefixCache> shapes_;
  EngineLink link_;
  std::weak_ptr<context::AppCtx> ctx_;
  PrimeTargetSource targets_;
};

}  // namespace zv::compaction
