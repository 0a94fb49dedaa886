// The real desktop shell under Xvfb, in a network namespace of its own (the fixed gateway address): the window
// opens on the gateway's page in its native-app look, the page reveals the key and renders the Local Models view,
// a snapshot of the window is saved for the build's artefacts, the clipboard and the save dialog work, and a bare
// X server without a tray host takes the tray's "continuing without one" road while the application goes on and
// quits with status 0. On a 1280 x 800 screen with a panel that hosts the tray, the window fits the work area, and
// when the panel goes away with the tray icon's window, the application goes on without a tray. A second copy shows
// only its "already running" dialog, no window of its own. A page whose web process dies is loaded again, and when
// it keeps dying the window shows its own message with a Reload button.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "json/json.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/net_namespace.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/xvfb_display.hpp"
#include "web_processes.hpp"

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

  auto xvfb = XvfbDisplay::start(*ns, "1280x1024x24", &why_not);
  ASSERT_TRUE(xvfb) << why_not;
  const std::string display = xvfb->name();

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

  EXPECT_TRUE(xvfb->stop());
}

// Xvfb on a screen of the given size in a network namespace of its own, and the desktop test application on it.
class DesktopScreen : public ::testing::Test {
 protected:
  void start_screen(const std::string& size) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    std::string why_not;
    auto made = NetNamespace::create(&why_not);
    if (!made) GTEST_SKIP() << why_not;
    ns_.emplace(std::move(*made));
    xvfb_ = XvfbDisplay::start(*ns_, size, &why_not);
    ASSERT_TRUE(xvfb_) << why_not;
    display_ = xvfb_->name();
    fs::create_directories(ZV_ARTIFACTS_DIR);
  }

  void TearDown() override {
    if (xvfb_) {
      EXPECT_TRUE(xvfb_->stop());
    }
  }

  std::unique_ptr<AppProcess> start_on_screen(const std::vector<std::string>& argv,
                                              std::map<std::string, std::string> env = {}) {
    env["DISPLAY"] = display_;
    return std::make_unique<AppProcess>(ns_->command(argv), env);
  }

  // The application, taking commands; `copy` names its data and runtime directories.
  std::unique_ptr<AppProcess> start_app(const std::string& copy, std::map<std::string, std::string> env = {},
                                        const fs::path& program = ZV_SHELL_DESKTOP_TEST_APP) {
    const fs::path home = dir_.path / copy;
    fs::create_directories(home / "run");
    env.insert({{"XDG_DATA_HOME", (home / "xdg").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"HOME", (home / "home").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path / "no-bus").string()},
                {"WAYLAND_DISPLAY", ""},
                {"NO_AT_BRIDGE", "1"},
                {"ZV_TEST_COMMANDS", "1"}});
    return start_on_screen({program.string()}, env);
  }

  // The first `event` from line `from` on.
  static json::Value wait_event(AppProcess& app, const std::string& event,
                                std::chrono::seconds limit = std::chrono::seconds(60), std::size_t from = 0) {
    const std::string marker = "\"event\":\"" + event + "\"";
    const auto at =
        app.wait_for_line([&](const std::string& l) { return l.find(marker) != std::string::npos; }, from, limit);
    if (!at) {
      ADD_FAILURE() << "no " << event << " event; stderr: " << app.error_text();
      return nullptr;
    }
    return json::parse(app.lines()[*at]).value();
  }

  unsigned gateway_status() {
    return ns_->run_inside([] { return send_request(54321, "GET", "/api/gateway/status").status; });
  }

  std::optional<NetNamespace> ns_;
  TempDir dir_;
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::string display_;
};

TEST_F(DesktopScreen, OnASmallScreenTheWindowFitsTheWorkAreaAndOutlivesTheTrayHost) {
  start_screen("1280x800x24");
  if (IsSkipped() || HasFatalFailure()) return;
  auto panel = start_on_screen({ZV_DESKTOP_PANEL});
  const auto ready = wait_event(*panel, "panel-ready");
  ASSERT_TRUE(ready.is_object()) << panel->error_text();
  const auto area = ready["work_area"];
  ASSERT_EQ(area, json::Value::array({0, 0, 1280, 770}));

  const fs::path screen_shot = fs::path(ZV_ARTIFACTS_DIR) / "shell-screen.png";
  fs::remove(screen_shot);
  auto app =
      start_app("first", {{"ZV_TEST_SCREEN_SHOT", screen_shot.string()},
                          {"ZV_TEST_SCREENSHOT", (fs::path(ZV_ARTIFACTS_DIR) / "shell-window-1280x800.png").string()}});
  ASSERT_TRUE(wait_event(*app, "page-ready", std::chrono::seconds(120)).is_object());
  (void)wait_event(*panel, "docked");

  app->send_line("window");
  const auto window = wait_event(*app, "window");
  ASSERT_TRUE(window.is_object());
  EXPECT_EQ(window["mapped"], true);
  const auto frame = window["frame"];
  const int x = frame[0], y = frame[1], width = frame[2], height = frame[3];
  EXPECT_TRUE(x >= 0 && y >= 0 && x + width <= 1280 && y + height <= 770)
      << "the window " << json::dump(frame) << " is not inside the work area " << json::dump(area);
  EXPECT_GE(width, 340);
  EXPECT_GE(height, 480);
  EXPECT_TRUE(fs::exists(screen_shot)) << "no screen shot at " << screen_shot;
  EXPECT_EQ(app->error_text().find("couldn't create the system tray icon"), std::string::npos) << app->error_text();

  // The panel dies, and the X server destroys the tray icon's window with it.
  ::kill(panel->pid(), SIGKILL);
  EXPECT_TRUE(panel->wait_exit().has_value());
  const std::string lost =
      "Zorvane: couldn't create the system tray icon: the system tray host (XEmbed) went away \u2014 continuing "
      "without one. The main window and gateway are unaffected; the window's close button will quit Zorvane normally "
      "(not just hide it), since there's no tray icon to reopen it from.\n";
  EXPECT_TRUE(app->wait_for_error_text(lost)) << app->error_text();
  EXPECT_EQ(gateway_status(), 200u) << app->error_text();

  // Without a tray, closing the window quits.
  app->send_line("close");
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(60)), 0) << app->error_text();
  EXPECT_EQ(app->error_text().find("CRITICAL"), std::string::npos) << app->error_text();
}

TEST_F(DesktopScreen, ASecondCopyShowsItsDialogWithoutAWindowOfItsOwn) {
  start_screen("1280x1024x24");
  if (IsSkipped() || HasFatalFailure()) return;
  // The first copy runs as this application's desktop executable does.
  const fs::path installed = dir_.path / "app" / "zorvane-shell-gtk";
  fs::create_directories(installed.parent_path());
  fs::copy_file(ZV_SHELL_DESKTOP_TEST_APP, installed);
  auto first = start_app("first", {}, installed);
  ASSERT_TRUE(wait_event(*first, "page-ready", std::chrono::seconds(120)).is_object());

  auto second = start_app("second", {{"ZV_TEST_ANSWER_DIALOGS", "1"}});
  const auto dialog = wait_event(*second, "dialog");
  EXPECT_EQ(dialog["title"], "Zorvane is already running");
  EXPECT_EQ(dialog["windows"], json::Value::array()) << "a window of the second copy is on screen";
  EXPECT_EQ(second->wait_exit(), 0) << second->error_text();

  EXPECT_EQ(gateway_status(), 200u);
  first->send_line("quit");
  EXPECT_EQ(first->wait_exit(), 0) << first->error_text();
}

// Beside a copy serving headless, the dialog of a second copy on the desktop points to the running copy's dashboard
// and lays its address out whole on one line.
TEST_F(DesktopScreen, ASecondCopyBesideAHeadlessOneShowsTheDashboardAddressWhole) {
  start_screen("1280x1024x24");
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path home = dir_.path / "headless";
  fs::create_directories(home / "run");
  AppProcess first(ns_->command({ZV_EXECUTABLE}), {{"DISPLAY", ""},
                                                   {"WAYLAND_DISPLAY", ""},
                                                   {"XDG_DATA_HOME", (home / "xdg").string()},
                                                   {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                   {"HOME", (home / "home").string()}});
  ASSERT_TRUE(first.wait_for_line([](const std::string& l) { return l.starts_with("Zorvane gateway listening on "); },
                                  0, std::chrono::seconds(120)))
      << first.error_text();

  const fs::path shot = fs::path(ZV_ARTIFACTS_DIR) / "shell-already-running-dialog.png";
  fs::remove(shot);
  auto second = start_app("second", {{"ZV_TEST_ANSWER_DIALOGS", "1"}, {"ZV_TEST_DIALOG_SHOT", shot.string()}});
  const auto dialog = wait_event(*second, "dialog");
  EXPECT_EQ(dialog["title"], "Zorvane is already running");
  const auto lines = dialog["lines"];
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const json::Value& line) {
                            return line.get<std::string>().find("http://127.0.0.1:54321/") != std::string::npos;
                          }))
      << "the address is broken across the lines " << json::dump(lines);
  EXPECT_TRUE(fs::exists(shot)) << "no snapshot of the dialog at " << shot;
  EXPECT_EQ(second->wait_exit(), 0) << second->error_text();

  EXPECT_EQ(gateway_status(), 200u);
  ::kill(first.pid(), SIGTERM);
  EXPECT_TRUE(first.wait_exit().has_value());
}

// The page's web process dies (as it can in the software GL stack): the window loads the page again, which is
// drawn and reveals the key anew. When it keeps dying (a third time within a minute) the window shows its own
// message with a Reload button instead of loading it again and again, and Reload brings the page back.
TEST_F(DesktopScreen, APageWhoseWebProcessDiesIsLoadedAgainUntilItKeepsDying) {
  start_screen("1280x1024x24");
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path shot = fs::path(ZV_ARTIFACTS_DIR) / "shell-window-page-stopped.png";
  fs::remove(shot);
  auto app = start_app("first", {{"ZV_TEST_WINDOW_SHOT", shot.string()}});
  const auto first_page = wait_event(*app, "page-ready", std::chrono::seconds(120));
  ASSERT_TRUE(first_page.is_object());
  const int first_reveals = first_page["key_reveals"].get<int>();

  std::vector<pid_t> killed;
  // Kills the page's web process once it has one; what the window shows then.
  const auto kill_web_process = [&] {
    const auto from = app->lines().size();
    std::vector<pid_t> web;
    EXPECT_TRUE(wait_until(
        [&] {
          web.clear();
          for (const pid_t pid : web_processes_of(app->pid())) {
            if (std::find(killed.begin(), killed.end(), pid) == killed.end()) web.push_back(pid);
          }
          return !web.empty();
        },
        std::chrono::seconds(60)));
    for (const pid_t pid : web) ::kill(pid, SIGKILL);
    killed.insert(killed.end(), web.begin(), web.end());
    return wait_event(*app, "web-process-ended", std::chrono::seconds(60), from)["showing"];
  };
  const auto page_drawn_again = [&] {
    const auto from = app->lines().size();
    app->send_line("await-page");
    return wait_event(*app, "page-ready", std::chrono::seconds(60), from);
  };

  // Each end but the third within a minute loads the page again. A web process may also die on its own (as it
  // can in the software GL stack); such an end counts too, so the kills go on until the message shows, at most
  // three of them.
  const auto reloading =
      "The dashboard in the Zorvane window stopped unexpectedly (its web process crashed); loading it again";
  int reveals = first_reveals;
  int kills = 0;
  int reloads_seen = 0;
  for (std::string showing; showing != "stopped" && kills < 3;) {
    showing = kill_web_process();
    ++kills;
    if (showing != "page") continue;
    ++reloads_seen;
    const auto page = page_drawn_again();
    EXPECT_GT(page["key_reveals"].get<int>(), reveals) << json::dump(page);
    EXPECT_EQ(page["local_models"], "rendered") << json::dump(page);
    reveals = page["key_reveals"].get<int>();
  }
  ASSERT_GE(reloads_seen, 1) << "no kill was followed by the page loaded again";
  auto from = app->lines().size();
  app->send_line("stopped-message");
  const auto message = wait_event(*app, "stopped-message", std::chrono::seconds(60), from);
  EXPECT_EQ(message["page_shown"], false) << "a third end within a minute shows the message";
  EXPECT_EQ(message["labels"],
            json::Value::array({"The dashboard stopped unexpectedly",
                                "Zorvane's gateway keeps serving your coding tools.\nReload to open the dashboard "
                                "again."}));
  EXPECT_EQ(message["buttons"], json::Value::array({"Reload"}));
  const auto log = message["log"];
  ASSERT_GE(log.size(), 3u) << json::dump(log);
  EXPECT_EQ(log[log.size() - 3], reloading);
  EXPECT_EQ(log[log.size() - 2], reloading);
  EXPECT_EQ(log[log.size() - 1],
            "The dashboard in the Zorvane window stopped unexpectedly (its web process crashed), 3 times within a "
            "minute; the window offers to reload it");
  EXPECT_TRUE(fs::exists(shot)) << "no snapshot of the window at " << shot;
  EXPECT_EQ(gateway_status(), 200u) << "the gateway keeps serving";

  from = app->lines().size();
  app->send_line("press-reload");
  EXPECT_EQ(wait_event(*app, "pressed", std::chrono::seconds(60), from)["button"], "Reload");
  const auto page = page_drawn_again();
  EXPECT_GT(page["key_reveals"].get<int>(), reveals) << json::dump(page);
  EXPECT_EQ(page["local_models"], "rendered") << json::dump(page);

  app->send_line("quit");
  EXPECT_EQ(app->wait_exit(), 0) << app->error_text();
}

#endif

}  // namespace
}  // namespace zv::testing
