/*
 * Asks the engine executable for its version and keeps the answer for the rest of the process,
 * even when the answer is that no label was found. Detection looks in the cell first, runs the
 * executable only when the cell is empty, and stores what the parser made of the output.
 */
#include "capability/llama_build_probe.hpp"

#include "platform/set_once.hpp"
#include "platform/tool_runner.hpp"
#include "util/text.hpp"

namespace zv::capability {

namespace {

platform::SetOnce<std::optional<std::string>>& build_cell() {
  static platform::SetOnce<std::optional<std::string>> cell;
  return cell;
}

}  // namespace

std::optional<std::string> llama_build_label(std::string_view output) {
  std::string_view chosen;
  bool found = false;
  std::size_t start = 0;
  bool first = true;
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = output.substr(start, end - start);
    if (first) chosen = line;
    first = false;
    if (line.find("build ") != std::string_view::npos) {
      chosen = line;
      found = true;
      break;
    }
    // Empty output also ends here after one empty line, which later trims to nothing and gives
    // none.
    if (end == output.size()) break;
    start = end + 1;
  }
  if (found) {
    // The 6 is the length of "build ": "build 4321 (abc)" leaves "4321 (abc)" and gives "b4321",
    // while "build unknown" has no leading digit and falls through to the trimmed line.
    const std::string_view after = chosen.substr(chosen.find("build ") + 6);
    std::size_t digits = 0;
    while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
    if (digits > 0) return "b" + std::string(after.substr(0, digits));
  }
  const std::string_view line = util::trim_ascii_ws(chosen);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::optional<std::optional<std::string>> probed_llama_build() { return build_cell().get(); }

boost::asio::awaitable<std::optional<std::string>> detect_and_cache_llama_build(
    std::optional<std::filesystem::path> binary, std::shared_ptr<const Clock> clock) {
  // The outer optional tells whether a probe has finished, the inner one whether it found a label,
  // so a stored none returns here too.
  if (auto known = build_cell().get()) co_return *known;
  std::optional<std::string> label;
  if (binary) {
    // Built before the co_await: g++ 12 mishandles braced temporaries inside co_await expressions.
    std::vector<std::string> args{"--version"};
    auto running = platform::run_tool(*binary, std::move(args), platform::ToolLimits{LLAMA_VERSION_PROBE_LIMIT}, clock);
    const platform::ToolOutput run = co_await std::move(running);
    // The exit status is not looked at: some builds end "--version" with a non-zero status.
    if (run.started && !run.timed_out) label = llama_build_label(run.out + run.err);
  }
  build_cell().set_if_empty(label);
  // Read back instead of returning `label`: two callers can both find the cell empty before either
  // probe ends, and both must report the value stored first.
  co_return *build_cell().get();
}

}  // namespace zv::capability
