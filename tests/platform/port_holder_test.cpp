// Whether the process holding the gateway's port runs one of this application's executables, on real processes
// started from copies of a small program laid out as an installation: by file, and by path once an update has put
// a new file in place of the one a copy started from.
#include "platform/port_holder.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <vector>

#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

TEST(PortHolderProcess, RunsOneOfTheApplicationsExecutablesByFileOrByPath) {
  TempDir dir;
  const auto install = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file("/bin/sleep", at);
    return at;
  };
  const auto gateway = install(dir.path / "app" / "zorvane");
  const auto desktop = install(dir.path / "app" / "zorvane-shell-gtk");
  const auto elsewhere = install(dir.path / "other" / "zorvane");
  AppProcess on_gateway({gateway.string(), "600"});
  AppProcess on_desktop({desktop.string(), "600"});
  AppProcess on_elsewhere({elsewhere.string(), "600"});
  const std::vector<fs::path> both = {gateway, desktop};
  const std::vector<fs::path> desktop_only = {desktop};

  EXPECT_TRUE(platform::runs_one_of(on_gateway.pid(), both));
  EXPECT_TRUE(platform::runs_one_of(on_desktop.pid(), both));
  EXPECT_FALSE(platform::runs_one_of(on_gateway.pid(), desktop_only)) << "a file of the same content is another";
  EXPECT_FALSE(platform::runs_one_of(on_elsewhere.pid(), both)) << "the same name elsewhere is another program";
  EXPECT_FALSE(platform::runs_one_of(on_gateway.pid(), {}));

  // An update writes the new file beside the old one and renames it over it.
  fs::rename(install(dir.path / "app" / "zorvane.new"), gateway);
  EXPECT_TRUE(platform::runs_one_of(on_gateway.pid(), both)) << "started from the file an update replaced";
  EXPECT_FALSE(platform::runs_one_of(on_elsewhere.pid(), both));

  const pid_t gone = on_elsewhere.pid();
  ::kill(gone, SIGKILL);
  EXPECT_TRUE(on_elsewhere.wait_exit().has_value());
  EXPECT_FALSE(platform::runs_one_of(gone, both)) << "a process that is gone";
}

}  // namespace
}  // namespace zv::testing
