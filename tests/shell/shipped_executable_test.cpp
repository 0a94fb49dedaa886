// The zorvane executable as users start it, in a network namespace of its own (the fixed gateway address): without
// a display it serves headless and never maps a GUI library; on a display it hands over, in the same process, to
// the desktop executable beside it, which opens the window there (and loads its page again when the page's web
// process dies) and serves headless when the display cannot be opened after all. A second copy started on a
// display while either of the two serves says that Zorvane is already running, and ends with status 0.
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
#include "web_processes.hpp"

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

  void TearDown() override {
    if (!xvfb_) return;
    ::kill(xvfb_->pid(), SIGTERM);  // lets it remove its display's lock file
    EXPECT_TRUE(xvfb_->wait_exit().has_value());
  }

  // Xvfb in the namespace: its display's name, empty when it did not start.
  std::string start_xvfb() {
    xvfb_ = std::make_unique<AppProcess>(
        ns_->command({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
    const auto display_line = xvfb_->wait_for_line([](const std::string& l) { return !l.empty(); });
    if (!display_line) {
      ADD_FAILURE() << "Xvfb did not start: " << xvfb_->error_text();
      return {};
    }
    return ":" + xvfb_->lines()[*display_line];
  }

  // zorvane started as a user starts it, with `display` as $DISPLAY (none when empty).
  std::unique_ptr<AppProcess> start(const std::string& display) {
    fs::create_directories(dir_.path / "run");
    return std::make_unique<AppProcess>(
        ns_->command({ZV_EXECUTABLE}), std::map<std::string, std::string>{
                                           {"DISPLAY", display},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"XDG_DATA_HOME", (dir_.path / "xdg").string()},
                                           {"XDG_RUNTIME_DIR", (dir_.path / "run").string()},
                                           {"HOME", (dir_.path / "home").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path / "no-bus").string()},
                                           {"NO_AT_BRIDGE", "1"},
                                       });
  }

  // zorvane started with `display` as $DISPLAY (none when empty), serving; null when it never served.
  std::unique_ptr<AppProcess> start_serving(const std::string& display) {
    auto app = start(display);
    if (!app->wait_for_line([](const std::string& l) { return l == kServingLine; }, 0, std::chrono::seconds(120))) {
      ADD_FAILURE() << "the gateway never started; stderr: " << app->error_text();
      return nullptr;
    }
    EXPECT_EQ(gateway_status(), 200u);
    return app;
  }

  Reply send_to_gateway(const std::string& target, const Headers& headers = {}) {
    return ns_->run_inside([&] { return send_request(54321, "GET", target, headers); });
  }
  unsigned gateway_status() { return send_to_gateway("/api/gateway/status").status; }

  // The gateway key from the state file of the copy that serves.
  Headers key_header() {
    std::ifstream in(dir_.path / "xdg" / "com.velmox.zorvane" / "zorvane-state.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto state = json::parse(text);
    return {{"x-api-key", state ? (*state)["gateway_key"].get<std::string>() : std::string()}};
  }

  void stop(AppProcess& app) {
    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(app.wait_exit().has_value());
  }

  std::optional<NetNamespace> ns_;  // declared before the processes, so that they end before it goes
  TempDir dir_;
  std::unique_ptr<AppProcess> xvfb_;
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
  const std::string display = start_xvfb();
  ASSERT_FALSE(display.empty());

  auto app = start_serving(display);
  ASSERT_TRUE(app);
  EXPECT_EQ(executable_of(app->pid()), fs::canonical(ZV_DESKTOP_EXECUTABLE)) << "the same process, handed over";
  EXPECT_FALSE(desktop_libraries_mapped(app->pid()).empty()) << "the window's libraries are loaded";

  // The window's page reveals the key once it is drawn. Then its web process dies (as it can in the software GL
  // stack): a new one takes its place and the page, loaded again, reveals the key to itself a second time.
  const auto summaries = [&] {
    std::vector<std::string> out;
    const auto logs = json::parse(send_to_gateway("/api/logs", key_header()).body);
    if (!logs) return out;
    for (const auto& entry : (*logs)["entries"]) out.push_back(entry["summary"].get<std::string>());
    return out;
  };
  const auto reveals = [&] {
    const auto all = summaries();
    return std::count(all.begin(), all.end(), "Gateway key issued to the dashboard");
  };
  // A web process that died on its own before (as it can in the software GL stack) has been replaced
  // already: the counts are taken from what is there when the test kills it.
  ASSERT_TRUE(wait_until([&] { return reveals() >= 1; }, std::chrono::seconds(60)));
  const auto reveals_before = reveals();
  const auto first_web_processes = web_processes_of(app->pid());
  ASSERT_FALSE(first_web_processes.empty());
  for (const pid_t web : first_web_processes) ::kill(web, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return reveals() > reveals_before; }, std::chrono::seconds(60))) << app->error_text();
  const auto later_web_processes = web_processes_of(app->pid());
  EXPECT_FALSE(later_web_processes.empty());
  for (const pid_t web : first_web_processes) {
    EXPECT_EQ(std::count(later_web_processes.begin(), later_web_processes.end(), web), 0);
  }
  const auto all = summaries();
  EXPECT_GE(std::count(all.begin(), all.end(),
                       "The dashboard in the Zorvane window stopped unexpectedly (its web process crashed); loading it "
                       "again"),
            1);
  stop(*app);
}

// The copy that serves runs zorvane (headless, started from a terminal or as a service) or zorvane-shell-gtk (on
// the display, handed over): either is this application. The second copy's dialog blocks until it is answered;
// the window closer answers it as a user closing it would.
TEST_F(ShippedExecutable, ASecondCopyOnADisplaySaysZorvaneIsAlreadyRunningWhicheverExecutableServes) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = start_xvfb();
  ASSERT_FALSE(display.empty());
  const std::string already_running = "Zorvane is already running";
  AppProcess closer(ns_->command({ZV_WINDOW_CLOSER, already_running}), {{"DISPLAY", display}});
  ASSERT_TRUE(closer.wait_for_line([](const std::string& l) { return l == R"({"event":"watching"})"; }))
      << closer.error_text();

  for (const std::string& first_display : {std::string(), display}) {
    SCOPED_TRACE(first_display.empty() ? "the first copy serves headless" : "the first copy serves on the display");
    auto first = start_serving(first_display);
    ASSERT_TRUE(first);
    const auto seen = closer.lines().size();
    auto second = start(display);
    const auto of_second = [pid = second->pid()](const std::string& l) {
      const auto line = json::parse(l);
      return line && (*line)["event"] == "mapped" && (*line)["pid"] == pid;
    };
    const auto mapped = closer.wait_for_line(of_second, seen);
    ASSERT_TRUE(mapped) << "the second copy showed no window; stderr: " << second->error_text();
    const auto title = json::parse(closer.lines()[*mapped]).value()["title"];
    EXPECT_EQ(title, already_running) << second->error_text();
    if (title != already_running) ::kill(second->pid(), SIGKILL);  // nobody answers another dialog
    EXPECT_EQ(second->wait_exit(), 0) << second->error_text();
    const auto lines = closer.lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end(), of_second), 1)
        << "the dialog alone, no window of the second copy's own";
    EXPECT_EQ(executable_of(first->pid()),
              fs::canonical(first_display.empty() ? ZV_EXECUTABLE : ZV_DESKTOP_EXECUTABLE));
    EXPECT_EQ(gateway_status(), 200u) << "the first copy still serves";
    stop(*first);
  }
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
