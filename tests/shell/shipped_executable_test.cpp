// The zorvane executable as users start it, in a network namespace of its own (the fixed gateway address): without
// a display it serves headless and never maps a GUI library; on a display it hands over, in the same process, to
// the desktop executable beside it, which opens the window there and serves headless when the display cannot be
// opened after all.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/net_namespace.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

const std::string kServingLine = "Zorvane gateway listening on http://127.0.0.1:54321";

// The GUI libraries the headless gateway must not load.
const std::vector<std::string> kDesktopLibraries = {
    "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator", "libX11"};

std::vector<std::string> desktop_libraries_mapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), {});
  std::vector<std::string> found;
  for (const auto& library : kDesktopLibraries) {
    if (text.find("/" + library) != std::string::npos) found.push_back(library);
  }
  return found;
}

fs::path executable_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

class ShippedExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    auto made = NetNamespace::create(&why_not);
    if (!made) GTEST_SKIP() << why_not;
    ns_.emplace(std::move(*made));
  }

  // zorvane started with `display` as $DISPLAY (none when empty), serving; null when it never served.
  std::unique_ptr<AppProcess> start_serving(const std::string& display) {
    fs::create_directories(dir_.path / "run");
    auto app = std::make_unique<AppProcess>(
        ns_->command({ZV_EXECUTABLE}), std::map<std::string, std::string>{
                                           {"DISPLAY", display},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"XDG_DATA_HOME", (dir_.path / "xdg").string()},
                                           {"XDG_RUNTIME_DIR", (dir_.path / "run").string()},
                                           {"HOME", (dir_.path / "home").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path / "no-bus").string()},
                                           {"NO_AT_BRIDGE", "1"},
                                       });
    if (!app->wait_for_line([](const std::string& l) { return l == kServingLine; }, 0, std::chrono::seconds(120))) {
      ADD_FAILURE() << "the gateway never started; stderr: " << app->error_text();
      return nullptr;
    }
    EXPECT_EQ(ns_->run_inside([] { return send_request(54321, "GET", "/api/gateway/status"); }).status, 200u);
    return app;
  }

  void stop(AppProcess& app) {
    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(app.wait_exit().has_value());
  }

  std::optional<NetNamespace> ns_;  // declared before the processes, so that they end before it goes
  TempDir dir_;
};

TEST_F(ShippedExecutable, WithoutADisplayServesWithoutLoadingGuiLibraries) {
  auto app = start_serving("");
  ASSERT_TRUE(app);
  EXPECT_EQ(executable_of(app->pid()), fs::canonical(ZV_EXECUTABLE));
  EXPECT_EQ(desktop_libraries_mapped(app->pid()), std::vector<std::string>{});
  stop(*app);
}

#ifdef ZV_DESKTOP_EXECUTABLE

TEST_F(ShippedExecutable, OnADisplayHandsOverToTheDesktopExecutable) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  AppProcess xvfb(
      ns_->command({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
  const auto display_line = xvfb.wait_for_line([](const std::string& l) { return !l.empty(); });
  ASSERT_TRUE(display_line) << xvfb.error_text();
  const std::string display = ":" + xvfb.lines()[*display_line];

  auto app = start_serving(display);
  ASSERT_TRUE(app);
  EXPECT_EQ(executable_of(app->pid()), fs::canonical(ZV_DESKTOP_EXECUTABLE)) << "the same process, handed over";
  EXPECT_FALSE(desktop_libraries_mapped(app->pid()).empty()) << "the window's libraries are loaded";
  stop(*app);
  ::kill(xvfb.pid(), SIGTERM);  // lets it remove its display's lock file
  EXPECT_TRUE(xvfb.wait_exit().has_value());
}

TEST_F(ShippedExecutable, OnADisplayThatCannotBeOpenedTheDesktopExecutableServesHeadless) {
  auto app = start_serving(":" + std::to_string(900 + ::getpid() % 99));
  ASSERT_TRUE(app);
  EXPECT_EQ(executable_of(app->pid()), fs::canonical(ZV_DESKTOP_EXECUTABLE));
  stop(*app);
}

#endif

}  // namespace
}  // namespace zv::testing
