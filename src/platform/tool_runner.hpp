#pragma once
// Runs one command-line tool as a child process and collects what it prints: started by absolute path with an
// argument vector (never through a shell), standard input from /dev/null, a small fixed environment, in a
// process group of its own. A run that outlasts its time limit (on the given clock) or prints more than its
// output cap is killed with its whole group and reaped; it never outlives the call, and neither does anything it
// left running in its group once it ended.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace zv::platform {

struct ToolLimits {
  std::chrono::milliseconds time_limit{5000};
  std::size_t output_cap = 4 * 1024 * 1024;  // bytes of standard output and standard error together
};

struct ToolOutput {
  bool started = false;
  bool timed_out = false;
  bool over_cap = false;
  std::optional<int> exit_code;  // none when the tool did not exit normally
  std::string out;
  std::string err;

  // The tool ran to its own end and its output was collected in full (whatever its exit status).
  bool completed() const { return started && !timed_out && !over_cap; }
  bool succeeded() const { return completed() && exit_code == 0; }
};

boost::asio::awaitable<ToolOutput> run_tool(std::filesystem::path program, std::vector<std::string> args,
                                            ToolLimits limits, std::shared_ptr<const Clock> clock);

// Where the tools are found: the first of the directories holding an executable file of that name. The shipped
// program looks only in the system's own directories, never in PATH.
class ToolLocator {
 public:
  explicit ToolLocator(std::vector<std::filesystem::path> directories) : directories_(std::move(directories)) {}
  // "/usr/sbin", "/usr/bin", "/bin", "/sbin".
  static ToolLocator system();

  std::optional<std::filesystem::path> find(std::string_view name) const;

 private:
  std::vector<std::filesystem::path> directories_;
};

}  // namespace zv::platform
