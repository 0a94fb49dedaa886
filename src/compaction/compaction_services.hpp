#pragma once
// Context compaction and prefix caching as the request road uses them. Until the compaction area exists it
// enters as `NoCompaction`.

#include <string>

#include "engine/engine_id.hpp"

namespace zv::gateway {
struct AppCtx;
}

namespace zv::compaction {

class CompactionServices {
 public:
  virtual ~CompactionServices() = default;
  // After a dispatched reply: the serving model's recurring prompt prefix may be primed in its engine's cache.
  virtual void offer_prefix_after_reply(gateway::AppCtx& ctx, engine::EngineId engine,
                                        const std::string& native_name) = 0;
};

// Compacts nothing, remembers no prompt prefix and primes nothing.
class NoCompaction final : public CompactionServices {
 public:
  void offer_prefix_after_reply(gateway::AppCtx&, engine::EngineId, const std::string&) override {}
};

}  // namespace zv::compaction
