#pragma once
// The dashboard's two routes over the summary cache: its counters (no key) and the read-back of one compacted
// message set by its content hash (key required).

#include <memory>

#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::compaction {

class CompactionCache;

// GET "/api/compaction-cache/stats" and GET "/api/compaction-cache/source/:content_hash".
void register_compaction_cache_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                      std::shared_ptr<CompactionCache> cache);

// The answer of the source route for an authorised caller.
http::Response compaction_cache_source(const CompactionCache& cache, const std::string& content_hash);

}  // namespace zv::compaction
