#pragma once
// Compaction on the road: when four times the prompt estimate reaches the window's threshold, the older history
// is compacted through the serving engine under a side-call permit of its model; what goes wrong is only logged.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "admission/per_model_admission.hpp"
#include "context/compaction_services.hpp"
#include "engine/engine_runtime.hpp"
#include "road/dispatch_log.hpp"

namespace zv::road {

// The reply reserve and the compaction threshold of a context window.
std::uint64_t compaction_threshold_tokens(std::uint64_t context_window, bool has_tools, bool thinking);

// True when the estimate is large enough to compact for.
bool needs_compaction(std::uint64_t prompt_estimate, std::uint64_t context_window, bool has_tools, bool thinking);

// The engine the summariser calls, and the permit it waits for.
struct CompactionTarget {
  context::CompactionBackend backend;
  admission::AdmissionKey side_key;
  admission::QueueLine queue_line;
  std::uint64_t window = 0;
};

boost::asio::awaitable<void> compact(engine::DispatchArgs& args, const CompactionTarget& target, bool has_tools,
                                     bool thinking, const DispatchLog& log);

}  // namespace zv::road
