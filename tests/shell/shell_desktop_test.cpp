// The real desktop shell under Xvfb, in a network namespace of its own (the fixed gateway address): the window
// opens on the gateway's page in its native-app look, the page reveals the key and renders the Local Models view,
// a snapshot of the window is saved for the build's artefacts, the clipboard and the save dialog work, and a bare
// X server without a tray host takes the tray's "continuing without one" road while the application goes on and
// quits with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "json/json.hpp"
#include "support/app_process.hpp"
#include "support/net_namespace.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

#ifdef ZV_SHELL_DESKTOP_TEST_APP

TEST(DesktopShell, WindowShowsTheRevealedPageAndTheAppGoesOnWithoutATray) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  std::string why_not;
  auto ns = NetNamespace::create(&why_not);
  if (!ns) GTEST_SKIP() << why_not;
  TempDir dir;

  // Xvfb picks a free display and names it on its standard output.
  AppProcess xvfb(
      ns->command({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
  const auto display_line = xvfb.wait_for_line([](const std::string& l) { return !l.empty(); });
  ASSERT_TRUE(display_line) << xvfb.error_text();
  const std::string display = ":" + xvfb.lines()[*display_line];

  fs::create_directories(ZV_ARTIFACTS_DIR);
  const fs::path screenshot = fs::path(ZV_ARTIFACTS_DIR) / "shell-window.png";
  fs::remove(screenshot);
  fs::create_directories(dir.path / "run");
  fs::create_directories(dir.path / "saved");
  AppProcess app(ns->command({ZV_SHELL_DESKTOP_TEST_APP}),
                 {{"DISPLAY", display},
                  {"XDG_DATA_HOME", (dir.path / "xdg").string()},
                  {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
                  {"HOME", (dir.path / "home").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path / "no-bus").string()},
                  {"WAYLAND_DISPLAY", ""},
                  {"NO_AT_BRIDGE", "1"},
                  {"ZV_TEST_SCREENSHOT", screenshot.string()},
                  {"ZV_TEST_SAVE_DIR", (dir.path / "saved").string()}});

  const auto ready =
      app.wait_for_line([](const std::string& l) { return l.find("\"event\":\"page-") != std::string::npos; }, 0,
                        std::chrono::seconds(120));
  ASSERT_TRUE(ready) << app.error_text();
  const auto page = json::parse(app.lines()[*ready]).value();
  EXPECT_EQ(page["event"], "page-ready") << json::dump(page);
  EXPECT_EQ(page["href"], "http://127.0.0.1:54321/");
  EXPECT_EQ(page["marker"], "object") << "the shell's marker script reached the page";
  EXPECT_EQ(page["key_revealed"], true);
  EXPECT_EQ(page["local_models"], "rendered") << json::dump(page);
  EXPECT_GT(page["local_model_rows"].get<int>(), 0) << "the built-in catalog's rows";
  EXPECT_EQ(page["native_app"], true);
  EXPECT_EQ(page["titlebar_shown"], false) << "the imitation window frame stays hidden in the application window";

  // The clipboard and the save dialog of the shell, as the tray and the dashboard's save route use them.
  auto record = [&](const std::string& event) {
    const std::string marker = "\"event\":\"" + event + "\"";
    const auto at = app.wait_for_line([&](const std::string& l) { return l.find(marker) != std::string::npos; });
    return at ? json::parse(app.lines()[*at]).value() : json::Value(nullptr);
  };
  EXPECT_EQ(record("clipboard")["text"], "http://127.0.0.1:54321");
  const auto dialog = record("save-dialog");
  EXPECT_EQ(dialog["name"], "claude_desktop_config.json");
  EXPECT_EQ(dialog["filter"], "JSON");
  EXPECT_EQ(record("saved")["answer"], (dir.path / "saved" / "claude_desktop_config.json").string());
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);

  const std::string errors = app.error_text();
  const std::string prefix = "Zorvane: couldn't create the system tray icon: ";
  const std::string suffix =
      " \u2014 continuing without one. The main window and gateway are unaffected; the window's close button will "
      "quit Zorvane normally (not just hide it), since there's no tray icon to reopen it from.\n";
  const auto at = errors.find(prefix);
  ASSERT_NE(at, std::string::npos) << errors;
  const auto end = errors.find('\n', at);
  EXPECT_EQ(errors.substr(end + 1 - suffix.size(), suffix.size()), suffix) << errors;

  std::ifstream png(screenshot, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), {});
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "no snapshot at " << screenshot;
  EXPECT_GT(bytes.size(), 4'000u);

  ::kill(xvfb.pid(), SIGTERM);  // lets it remove its display's lock file
  EXPECT_TRUE(xvfb.wait_exit().has_value());
}

#endif

}  // namespace
}  // namespace zv::testing
