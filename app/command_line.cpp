#include "command_line.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "context/gateway_config.hpp"
#include "desktop_launch.hpp"
#include "platform/port_holder.hpp"
#include "shell/app_config.hpp"

namespace zv::app {

namespace {

constexpr int kUsageError = 2;

std::string what_program_does(std::string_view program) {
  if (program == platform::kDesktopExecutableName) {
    return fmt::format(
        "{} is its desktop executable, which zorvane hands over to on a desktop. Started without\n"
        "arguments, it serves the gateway and its dashboard in a window with a tray icon, or headless when\n"
        "the display cannot be opened.\n",
        program);
  }
  return fmt::format(
      "Started without arguments, {} serves the gateway and its dashboard until it is stopped (SIGINT or\n"
      "SIGTERM); on a desktop it hands over to the desktop executable beside it, which opens the window and\n"
      "tray icon.\n",
      program);
}

std::string data_folder() {
  auto dir = context::resolve_app_data_dir();
  if (!dir) return fmt::format("unknown ({})", dir.error());
  return dir.value().string();
}

std::string desktop_executable() {
  const auto path = executable_beside_this_one(platform::kDesktopExecutableName);
  if (!path) return fmt::format("{}, beside this executable", platform::kDesktopExecutableName);
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec))
    return fmt::format("{} (not installed: zorvane runs headless)", path->string());
  return path->string();
}

// Standard output written out, or the failure status when it could not be (a closed or full output).
int print_answer(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

std::string usage_text(std::string_view program) {
  return fmt::format(
      "Usage: {program} [--help | --version]\n"
      "\n"
      "Zorvane is a local gateway that lets AI coding clients use language models running on this machine.\n"
      "{what}"
      "\n"
      "  Dashboard:           {dashboard}\n"
      "  Data folder:         {data}\n"
      "  Desktop executable:  {desktop}\n"
      "\n"
      "Options:\n"
      "  --help     print this text and exit\n"
      "  --version  print the version and exit\n",
      fmt::arg("program", program), fmt::arg("what", what_program_does(program)),
      fmt::arg("dashboard", shell::dashboard_url(context::GatewayConfig{}.listen_address)),
      fmt::arg("data", data_folder()), fmt::arg("desktop", desktop_executable()));
}

std::optional<int> answer_command_line(std::string_view program, int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--help") return print_answer(usage_text(program));
  if (argc == 2 && first == "--version") return print_answer(fmt::format("{} {}\n", program, shell::kVersion));
  const std::string_view refused = first == "--help" || first == "--version" ? argv[2] : first;
  std::fputs(fmt::format("{}: unexpected argument \"{}\"\n\n{}", program, refused, usage_text(program)).c_str(),
             stderr);
  return kUsageError;
}

}  // namespace zv::app
