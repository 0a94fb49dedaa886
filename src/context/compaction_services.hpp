#pragma once
// Context compaction and prefix caching as the request road uses them. Until the compaction area exists it
// enters as `NoCompaction`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "context/engine_id.hpp"
#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"
#include "settings/guard_settings.hpp"
#include "stream/prefill_witness.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::context {

// Where the summary calls of a compaction go.
struct CompactionBackend {
  std::string base_address;                              // "127.0.0.1:<port>"
  std::string model;                                     // the engine-side model name
  std::optional<std::chrono::duration<double>> timeout;  // none: the summariser's own
  std::shared_ptr<const stream::PrefillWitness> witness;
  std::optional<std::uint32_t> id_slot;  // llama-server only
  std::string api_key;                   // the engine's per-launch key
  bool engine_count_enabled = true;      // exact token counts may be asked of the engine
};

// What a dispatch asks of compaction for one request.
struct CompactionRequest {
  const CompactionBackend& backend;
  protocol::AnthropicRequest& request;
  const settings::GuardSettings& settings;
  std::uint64_t context_window = 0;
  bool has_tools = false;
  bool thinking = false;
};

class CompactionServices {
 public:
  virtual ~CompactionServices() = default;
  // After a dispatched reply: the serving model's recurring prompt prefix may be primed in its engine's cache.
  virtual void offer_prefix_after_reply(context::AppCtx& ctx, context::EngineId engine,
                                        const std::string& native_name) = 0;
  // The operations below do nothing unless an implementation says otherwise.
  // Compacts the request's messages in place when they need it; a text when compaction did not go as planned.
  virtual boost::asio::awaitable<std::optional<std::string>> maybe_compact(context::AppCtx&, CompactionRequest) {
    co_return std::nullopt;
  }
  // The system note to send for a conversation: the one anchored for it earlier (same key and content hash, still
  // fresh), else `fresh_note`, which is then anchored; true when the anchored note differs from the fresh one.
  virtual std::pair<std::string, bool> anchor_note(const std::string& /*conversation*/,
                                                   const std::string& /*content_hash*/, const std::string& fresh_note) {
    return {fresh_note, false};
  }
  // Records the request's system-and-tools shape for priming after the model's next load.
  virtual void observe_shape(context::EngineId, const std::string& /*model*/, std::uint64_t /*prefix_fingerprint*/,
                             const std::optional<json::Value>& /*system*/,
                             const std::optional<json::Value>& /*tools*/) {}
};

// Compacts nothing, anchors nothing (every note is fresh), remembers no prompt prefix and primes nothing.
class NoCompaction final : public CompactionServices {
 public:
  void offer_prefix_after_reply(context::AppCtx&, context::EngineId, const std::string&) override {}
};

}  // namespace zv::context
