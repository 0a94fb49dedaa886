// Whether the process holding the gateway's port is another copy of this application, as the Linux program judges
// it, by the executable it runs: the rule on executable paths, and real processes started from copies of a small
// program laid out as installations, also once an update has put a new file in place of the one a copy started
// from.
#include "platform/port_holder.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// The copy that runs zorvane serves headless; one that runs zorvane-shell-gtk has the window and tray icon.
TEST(PortHolderRule, AnExecutableNamedLikeOneOfThisApplicationsIsACopyWhereverItLies) {
  const struct {
    const char* executable;
    bool copy;
    bool headless = false;
  } kCases[] = {
      {"/opt/zorvane/zorvane", true, true},
      {"/opt/zorvane/zorvane-shell-gtk", true},
      {"/home/u/Zorvane 2/zorvane", true, true},
      {"/home/u/Zorvane 2/zorvane-shell-gtk", true},
      {"/usr/local/bin/zorvane-shell-gtk (deleted)", true},  // replaced by an update since it started
      {"/usr/local/bin/zorvane (deleted)", true, true},
      {"/opt/zorvane/Zorvane", false},
      {"/opt/zorvane/zorvane-beta", false},
      {"/opt/zorvane/zorvane-shell-gtk.previous", false},
      {"/opt/zorvane/zorvane (deleted) (deleted)", false},
      {"/opt/zorvane/zorvane/shell", false},
      {"/usr/bin/python3", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::is_zorvane_executable(c.executable), c.copy) << c.executable;
    EXPECT_EQ(platform::is_headless_copy({.pid = 5, .executable = c.executable}), c.headless) << c.executable;
  }
  EXPECT_FALSE(platform::is_headless_copy({.executable = "/opt/zorvane/zorvane"})) << "no process holds the port";
  EXPECT_FALSE(platform::is_headless_copy({.pid = 5, .command_line = "/opt/zorvane/zorvane"}))
      << "its executable could not be read";
  // The desktop executable that could not open its display goes by the headless executable's name.
  const auto desktop_named = [](const char* executable, const char* name) {
    return platform::is_headless_copy({.pid = 5, .executable = executable, .process_name = name});
  };
  EXPECT_TRUE(desktop_named("/opt/zorvane/zorvane-shell-gtk", "zorvane"));
  EXPECT_FALSE(desktop_named("/opt/zorvane/zorvane-shell-gtk", "zorvane-shell-g")) << "the name it starts with";
  EXPECT_FALSE(desktop_named("/usr/bin/python3", "zorvane")) << "not a copy of Zorvane";
}

TEST(PortHolderProcess, AProcessRunningAnExecutableNamedLikeThisApplicationsIsACopy) {
  TempDir dir;
  const auto install = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file("/bin/sleep", at);
    return at;
  };
  const auto is_copy = [](const AppProcess& process) {
    return platform::is_another_copy(platform::describe_port_holder(static_cast<std::uint32_t>(process.pid())));
  };
  const auto gateway = install(dir.path / "app" / "zorvane");
  AppProcess on_gateway({gateway.string(), "600"});
  AppProcess on_desktop({install(dir.path / "app" / "zorvane-shell-gtk").string(), "600"});
  AppProcess on_second_install({install(dir.path / "Zorvane 2" / "zorvane").string(), "600"});
  AppProcess on_other_name({install(dir.path / "other" / "zorvane-beta").string(), "600"});
  AppProcess on_sleep({"/bin/sleep", "600"});

  EXPECT_TRUE(is_copy(on_gateway));
  EXPECT_TRUE(is_copy(on_desktop));
  EXPECT_TRUE(is_copy(on_second_install)) << "installed a second time elsewhere";
  EXPECT_FALSE(is_copy(on_other_name));
  EXPECT_FALSE(is_copy(on_sleep));
  const auto holder = platform::describe_port_holder(static_cast<std::uint32_t>(on_gateway.pid()));
  EXPECT_EQ(holder.pid, static_cast<std::uint32_t>(on_gateway.pid()));
  EXPECT_EQ(holder.command_line, gateway.string() + " 600");
  EXPECT_EQ(holder.executable, gateway);
  EXPECT_EQ(holder.process_name, "zorvane");

  // An update keeps the running file as "<name>.previous" and renames the new one over it.
  fs::create_hard_link(gateway, fs::path(gateway).concat(".previous"));
  fs::rename(install(dir.path / "app" / "zorvane.new"), gateway);
  EXPECT_TRUE(is_copy(on_gateway)) << "started from the file an update replaced";

  const pid_t gone = on_other_name.pid();
  ::kill(gone, SIGKILL);
  EXPECT_TRUE(on_other_name.wait_exit().has_value());
  const auto gone_holder = platform::describe_port_holder(static_cast<std::uint32_t>(gone));
  EXPECT_EQ(gone_holder.command_line, std::nullopt);
  EXPECT_EQ(gone_holder.executable, std::nullopt);
  EXPECT_FALSE(platform::is_another_copy(gone_holder)) << "a process that is gone";
  EXPECT_FALSE(platform::is_another_copy({})) << "no holder found";
}

}  // namespace
}  // namespace zv::testing
