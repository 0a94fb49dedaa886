#pragma once
// What the request-cost benchmarks share: the 1 MiB coding-session body and the process's CPU and context
// switches.

#include <string>

namespace zv::bench {

// About 1 MiB in the Anthropic form of a long coding session: a first user turn, then 100 turns of a tool call
// and its 10 KB result, with one tool declared (about 10 MiB with 1,000 turns).
std::string coding_session_body(const std::string& model, int turns = 100);

struct Usage {
  double cpu_seconds = 0;
  double context_switches = 0;
};

// The whole process's CPU (user and system) and context switches so far.
Usage process_usage();
// The calling thread's.
Usage thread_usage();

}  // namespace zv::bench
