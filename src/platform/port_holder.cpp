/*
 * Finds the process that listens on a port, gathers what can be read of it and decides whether it
 * is another copy of this application. The port is cut from an address, turned into a PID and then
 * into a PortHolder, which the two predicates judge without reading the process again. A holder
 * without a PID is never a copy. Which field decides depends on the platform: the command line on
 * macOS, the executable's file name elsewhere.
 */
#include "platform/port_holder.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cwctype>

#include "platform/process_table.hpp"
#include "platform/tool_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::platform {

namespace {

// Full Unicode lower-casing of UTF-8 text as far as the C library knows it; bytes that do not decode are kept.
std::string lower_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Only bytes from 0x80 up can be part of a broken sequence; one that decodes to nothing is
    // copied alone, so the loop still moves forward.
    if (static_cast<unsigned char>(text[i]) >= 0x80 && util::utf8_sequence_length(text, i) == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const char32_t cp = util::decode_utf8(text, i);
    util::append_utf8(out, static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
  }
  return out;
}

}  // namespace

bool port_holder_is_another_zorvane(std::string_view command_line) {
  constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";
  const auto at = command_line.find(kBundleMarker);
  if (at == std::string_view::npos) return false;
  // For "/Applications/Zorvane 2.app/Contents/MacOS/zorvane" this leaves "/Applications/Zorvane
  // 2", and after the last slash "Zorvane 2", which is compared in lower case.
  std::string_view bundle = command_line.substr(0, at);
  const auto slash = bundle.rfind('/');
  if (slash != std::string_view::npos) bundle = bundle.substr(slash + 1);
  const std::string name = lower_utf8(bundle);
  if (name == "zorvane") return true;
  constexpr std::string_view kCopyPrefix = "zorvane ";
  // At least one character must follow the space, and all of them must be ASCII digits: "zorvane
  // 12" passes, "zorvane " and "zorvane beta" do not.
  if (name.size() <= kCopyPrefix.size() || !name.starts_with(kCopyPrefix)) return false;
  for (std::size_t i = kCopyPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

namespace {

std::optional<std::uint16_t> port_of(std::string_view address) {
  // The last colon separates the port, so colons inside the host part do no harm.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_unsigned(address.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

PortHolder describe_port_holder(std::uint32_t pid) {
  PortHolder holder;
  holder.pid = pid;
  // Each field is read on its own, so a process that exits midway, or one that is only partly
  // readable, leaves some of them empty while the PID stays set.
  if (auto raw = pid_command_line(static_cast<pid_t>(pid))) {
    const auto text = util::lossy_utf8(*raw);
    if (const auto trimmed = util::trim_ws(text); !trimmed.empty()) holder.command_line = std::string(trimmed);
  }
  holder.executable = process_executable(static_cast<pid_t>(pid));
  holder.process_name = process_name(static_cast<pid_t>(pid));
  return holder;
}

PortHolder find_port_holder(std::string_view address) {
  const auto port = port_of(address);
  if (!port) return {};
  const auto pid = find_pid_listening_on(*port);
  if (!pid) return {};
  return describe_port_holder(static_cast<std::uint32_t>(*pid));
}

namespace {

// The name of the file a process runs, also when it has been replaced since the process started: the link to such
// a file names it so.
std::string executable_name(const std::filesystem::path& executable) {
  std::string name = executable.filename().string();
  constexpr std::string_view kReplaced = " (deleted)";
  // "zorvane (deleted)" becomes "zorvane", so a copy still running after an update is recognised.
  if (name.ends_with(kReplaced)) name.resize(name.size() - kReplaced.size());
  return name;
}

}  // namespace

bool is_zorvane_executable(const std::filesystem::path& executable) {
  const std::string name = executable_name(executable);
  return name == kGatewayExecutableName || name == kDesktopExecutableName;
}

bool is_headless_copy(const PortHolder& holder) {
  // The process name is a weak sign, since a process can choose it; it counts only once the holder
  // is known to be a copy.
  if (!is_another_copy(holder)) return false;
  return (holder.executable && executable_name(*holder.executable) == kGatewayExecutableName) ||
         holder.process_name == kGatewayExecutableName;
}

void name_this_process_headless() {
#if defined(__linux__)
  ::prctl(PR_SET_NAME, std::string(kGatewayExecutableName).c_str());
#endif
}

bool is_another_copy(const PortHolder& holder) {
  if (!holder.pid) return false;
#if defined(__APPLE__)
  return holder.command_line && port_holder_is_another_zorvane(*holder.command_line);
#else
  return holder.executable && is_zorvane_executable(*holder.executable);
#endif
}

}  // namespace zv::platform
