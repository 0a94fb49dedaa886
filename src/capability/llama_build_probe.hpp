#pragma once
// The build label of the llama.cpp engine ("b" and its build number), found once per process by asking the
// engine executable for its version, and kept in a process-wide cell that readers consult without probing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace zv::capability {

inline constexpr std::chrono::seconds LLAMA_VERSION_PROBE_LIMIT{5};

// The label in a "--version" output (standard output and standard error joined): the first line containing
// "build " (else the first line); "b" and the digits that start the text after "build " when there are any,
// else that line trimmed; none when the chosen line is empty after trimming.
std::optional<std::string> llama_build_label(std::string_view version_output);

// The cell: empty until the first probe, then fixed (possibly holding "no build found") for the process.
std::optional<std::optional<std::string>> probed_llama_build();

// The cell's value when set; otherwise runs `binary --version` under its limit (none when there is no binary,
// it cannot be started or does not finish in time), stores the result if the cell is still empty and returns
// it.
boost::asio::awaitable<std::optional<std::string>> detect_and_cache_llama_build(
    std::optional<std::filesystem::path> binary, std::shared_ptr<const Clock> clock);

}  // namespace zv::capability
