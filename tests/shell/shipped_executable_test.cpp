// The zorvane executable as users start it, in a network namespace of its own (the fixed gateway address): without
// a display it serves headless and never maps a GUI library; on a display it hands over, in the same process, to
// the desktop executable beside it, which opens the window there (and loads its page again when the page's web
// process dies) and serves headless when the display cannot be opened after all. A second copy started while a
// copy of Zorvane serves (either executable, wherever it is installed) says that Zorvane is already running, in a
// dialog on a display and in one line on standard error headless, and ends with status 0; a port held by another
// program keeps the port message and status 1. Asked for its usage or version, either executable answers without
// starting anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

const std::string kServingLine = "Zorvane gateway listening on http://127.0.0.1:54321";
const std::string kBindFailure =
    "Zorvane gateway: failed to bind 127.0.0.1:54321: Address already in use (os error 98)\n";
const std::string kAlreadyRunning = "Zorvane is already running";
const std::string kCouldntStart = "Zorvane \u2014 Gateway couldn't start";

// The line a headless copy writes when the copy with process ID `pid` already serves.
std::string already_running_line(pid_t pid) {
  return "Zorvane is already running (process " + std::to_string(pid) +
         " on 127.0.0.1:54321) \u2014 this extra copy will close now; the running copy is unaffected.\n";
}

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
    if (xvfb_) {
      EXPECT_TRUE(xvfb_->stop());
    }
  }

  // Xvfb in the namespace: its display's name, empty when it did not start.
  std::string start_xvfb() {
    std::string why_not;
    xvfb_ = XvfbDisplay::start(*ns_, "1280x1024x24", &why_not);
    if (!xvfb_) {
      ADD_FAILURE() << why_not;
      return {};
    }
    return xvfb_->name();
  }

  // `program` (zorvane) started as a user starts it, with `display` as $DISPLAY (none when empty).
  std::unique_ptr<AppProcess> start(const std::string& display, const fs::path& program = ZV_EXECUTABLE) {
    fs::create_directories(dir_.path / "run");
    return std::make_unique<AppProcess>(
        ns_->command({program.string()}),
        std::map<std::string, std::string>{
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"XDG_DATA_HOME", (dir_.path / "xdg").string()},
            {"XDG_RUNTIME_DIR", (dir_.path / "run").string()},
            {"HOME", (dir_.path / "home").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path / "no-bus").string()},
            {"NO_AT_BRIDGE", "1"},
        });
  }

  // `program` (zorvane) started with `display` as $DISPLAY (none when empty), serving; null when it never served.
  std::unique_ptr<AppProcess> start_serving(const std::string& display, const fs::path& program = ZV_EXECUTABLE) {
    auto app = start(display, program);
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

  // Zorvane installed a second time, in a folder of its own named `name`: copies of its executables.
  fs::path install_copy(const std::string& name) {
    const fs::path folder = dir_.path / name;
    fs::create_directories(folder);
    fs::copy_file(ZV_EXECUTABLE, folder / "zorvane");
#ifdef ZV_DESKTOP_EXECUTABLE
    fs::copy_file(ZV_DESKTOP_EXECUTABLE, folder / "zorvane-shell-gtk");
#endif
    return folder;
  }

  // A second zorvane started headless while `first` serves: one line saying so, status 0, the first unaffected.
  void expect_headless_second_copy_closes(const AppProcess& first) {
    auto second = start("");
    EXPECT_EQ(second->wait_exit(), 0) << second->error_text();
    EXPECT_EQ(second->error_text(), kBindFailure + already_running_line(first.pid()));
    EXPECT_EQ(gateway_status(), 200u) << "the first copy still serves";
  }

  // A second zorvane started on `display` while the port is held: the one window it shows is a dialog titled
  // `title`, which `closer` answers (it closes windows of that title), and then it ends with `status`.
  void expect_desktop_second_copy_shows(AppProcess& closer, const std::string& display, const std::string& title,
                                        int status) {
    const auto seen = closer.lines().size();
    auto second = start(display);
    const auto of_second = [pid = second->pid()](const std::string& l) {
      const auto line = json::parse(l);
      return line && (*line)["event"] == "mapped" && (*line)["pid"] == pid;
    };
    const auto mapped = closer.wait_for_line(of_second, seen);
    ASSERT_TRUE(mapped) << "the second copy showed no window; stderr: " << second->error_text();
    const auto shown = json::parse(closer.lines()[*mapped]).value()["title"];
    EXPECT_EQ(shown, title) << second->error_text();
    if (shown != title) ::kill(second->pid(), SIGKILL);  // nobody answers another dialog
    EXPECT_EQ(second->wait_exit(), status) << second->error_text();
    const auto lines = closer.lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end(), of_second), 1)
        << "the dialog alone, no window of the second copy's own";
  }

#ifdef ZV_WINDOW_CLOSER
  // The window closer on `display`, closing windows titled `title`; null when it did not start watching.
  std::unique_ptr<AppProcess> start_closer(const std::string& display, const std::string& title) {
    auto closer = std::make_unique<AppProcess>(ns_->command({ZV_WINDOW_CLOSER, title}),
                                               std::map<std::string, std::string>{{"DISPLAY", display}});
    if (!closer->wait_for_line([](const std::string& l) { return l == R"({"event":"watching"})"; })) {
      ADD_FAILURE() << "the window closer did not start: " << closer->error_text();
      return nullptr;
    }
    return closer;
  }
#endif

  std::optional<NetNamespace> ns_;  // declared before the processes, so that they end before it goes
  TempDir dir_;
  std::unique_ptr<XvfbDisplay> xvfb_;
};

TEST_F(ShippedExecutable, WithoutADisplayServesWithoutLoadingGuiLibraries) {
  auto app = start_serving("");
  ASSERT_TRUE(app);
  EXPECT_EQ(executable_of(app->pid()), fs::canonical(ZV_EXECUTABLE));
  EXPECT_EQ(desktop_libraries_mapped(app->pid()), std::vector<std::string>{});
  stop(*app);
}

// zorvane serving headless, from the build or installed a second time elsewhere (in a folder "Zorvane 2", the name
// a duplicated copy gets): a second zorvane started headless cannot show a dialog, so it says in one line that
// Zorvane is already running, and ends with status 0.
TEST_F(ShippedExecutable, ASecondHeadlessCopySaysZorvaneIsAlreadyRunningAndEndsWithStatusZero) {
  const fs::path elsewhere = install_copy("Zorvane 2") / "zorvane";
  for (const fs::path& program : {fs::path(ZV_EXECUTABLE), elsewhere}) {
    SCOPED_TRACE(program.string());
    auto first = start_serving("", program);
    ASSERT_TRUE(first);
    EXPECT_EQ(executable_of(first->pid()), fs::canonical(program));
    expect_headless_second_copy_closes(*first);
    stop(*first);
  }
}

// A program that is not Zorvane holds the port: a headless copy keeps the port message and status 1.
TEST_F(ShippedExecutable, AHeadlessCopyBesideAForeignHolderOfThePortEndsWithStatusOne) {
  const int holder = ns_->listen_on_loopback(54321);
  ASSERT_GE(holder, 0);
  auto second = start("");
  EXPECT_EQ(second->wait_exit(), 1) << second->error_text();
  EXPECT_EQ(second->error_text(), kBindFailure);
  ::close(holder);
}

// Asked for its usage or its version, either executable answers and ends before anything else runs: no listener,
// no data folder, no hand-over (the display named here cannot be opened, so a copy that handed over would serve
// headless and never end). Any other command line gets the usage on standard error and status 2.
TEST_F(ShippedExecutable, HelpAndVersionAnswerAndOtherArgumentsAreRefusedWithoutStartingAnything) {
  std::vector<std::string> programs{ZV_EXECUTABLE};
#ifdef ZV_DESKTOP_EXECUTABLE
  programs.push_back(ZV_DESKTOP_EXECUTABLE);
#endif
  const fs::path xdg = dir_.path / "xdg";
  const fs::path home = dir_.path / "home";
  const std::string desktop = (fs::canonical(ZV_EXECUTABLE).parent_path() / "zorvane-shell-gtk").string();
  enum class Answer { usage, version, refused };
  const struct {
    std::vector<std::string> args;
    bool with_xdg;  // XDG_DATA_HOME set; without it HOME names the data folder
    Answer answer;
    std::string refused = {};
  } kCases[] = {
      {{"--help"}, true, Answer::usage},           {{"--help"}, false, Answer::usage},
      {{"--version"}, true, Answer::version},      {{"--bogus"}, true, Answer::refused, "--bogus"},
      {{"extra"}, true, Answer::refused, "extra"}, {{"--version", "extra"}, true, Answer::refused, "extra"},
  };
  const auto text_of = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  };
  std::map<std::string, std::string> usage_of;  // each program's usage with XDG_DATA_HOME set
  std::vector<std::string> versions;
  for (const auto& program : programs) {
    const std::string name = fs::path(program).filename().string();
    for (const auto& c : kCases) {
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(name + " " + c.args[0] + (c.with_xdg ? "" : " (HOME alone)"));
      AppProcess run(ns_->command(argv), {{"DISPLAY", ":" + std::to_string(900 + ::getpid() % 99)},
                                          {"WAYLAND_DISPLAY", ""},
                                          {"HOME", home.string()},
                                          {"XDG_DATA_HOME", c.with_xdg ? xdg.string() : ""}});
      const auto status = run.wait_exit(std::chrono::seconds(20));
      const std::string out = text_of(run.lines());
      switch (c.answer) {
        case Answer::usage: {
          EXPECT_EQ(status, 0);
          EXPECT_EQ(run.error_text(), "");
          EXPECT_TRUE(out.starts_with("Usage: " + name + " [--help | --version]\n")) << out;
          EXPECT_NE(out.find("\n  Dashboard:           http://127.0.0.1:54321/\n"), std::string::npos) << out;
          const fs::path data = c.with_xdg ? xdg : home / ".local" / "share";
          EXPECT_NE(out.find("\n  Data folder:         " + (data / "com.velmox.zorvane").string() + "\n"),
                    std::string::npos)
              << out;
          EXPECT_NE(out.find("\n  Desktop executable:  " + desktop), std::string::npos) << out;
          if (c.with_xdg) usage_of[name] = out;
          break;
        }
        case Answer::version:
          EXPECT_EQ(status, 0);
          EXPECT_EQ(run.error_text(), "");
          ASSERT_EQ(run.lines().size(), 1u) << out;
          EXPECT_TRUE(out.starts_with(name + " ")) << out;
          versions.push_back(out.substr(name.size() + 1, out.size() - name.size() - 2));
          break;
        case Answer::refused:
          EXPECT_EQ(status, 2);
          EXPECT_EQ(out, "");
          EXPECT_EQ(run.error_text(), name + ": unexpected argument \"" + c.refused + "\"\n\n" + usage_of[name]);
          break;
      }
      if (!status) ::kill(run.pid(), SIGKILL);
      EXPECT_FALSE(fs::exists(xdg)) << "a data folder under XDG_DATA_HOME";
      EXPECT_FALSE(fs::exists(home)) << "a data folder under HOME";
      const int port = ns_->listen_on_loopback(54321);
      EXPECT_GE(port, 0) << "something listens on the gateway's port";
      if (port >= 0) ::close(port);
    }
  }
  // Both say the version that the gateway reports to its dashboard.
  auto app = start_serving("");
  ASSERT_TRUE(app);
  const auto status = json::parse(send_to_gateway("/api/gateway/status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ(versions, std::vector<std::string>(programs.size(), (*status)["version"].get<std::string>()));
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
// the display, handed over), from the build or installed a second time elsewhere (in a folder "Zorvane 2"): each
// is Zorvane. A second copy on the display says so in its dialog, which blocks until it is answered (the window
// closer answers it as a user closing it would); a second copy started headless says so in one line.
TEST_F(ShippedExecutable, ASecondCopySaysZorvaneIsAlreadyRunningWhicheverCopyServes) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = start_xvfb();
  ASSERT_FALSE(display.empty());
  auto closer = start_closer(display, kAlreadyRunning);
  ASSERT_TRUE(closer);
  const fs::path elsewhere = install_copy("Zorvane 2");
  const struct {
    const char* what;
    fs::path program;
    std::string display;
    fs::path serving;  // the executable of the process that serves
  } kFirstCopies[] = {
      {"headless", ZV_EXECUTABLE, "", ZV_EXECUTABLE},
      {"on the display", ZV_EXECUTABLE, display, ZV_DESKTOP_EXECUTABLE},
      {"installed in Zorvane 2, headless", elsewhere / "zorvane", "", elsewhere / "zorvane"},
      {"installed in Zorvane 2, on the display", elsewhere / "zorvane", display, elsewhere / "zorvane-shell-gtk"},
  };
  for (const auto& c : kFirstCopies) {
    SCOPED_TRACE(c.what);
    auto first = start_serving(c.display, c.program);
    ASSERT_TRUE(first);
    EXPECT_EQ(executable_of(first->pid()), fs::canonical(c.serving));
    expect_desktop_second_copy_shows(*closer, display, kAlreadyRunning, 0);
    // Beside a headless first copy, the test above.
    if (!c.display.empty()) expect_headless_second_copy_closes(*first);
    EXPECT_EQ(gateway_status(), 200u) << "the first copy still serves";
    stop(*first);
  }
}

// A program that is not Zorvane holds the port: a second copy on the display says that the gateway couldn't start,
// and ends with status 1.
TEST_F(ShippedExecutable, OnADisplayAForeignHolderOfThePortGetsTheCouldntStartDialog) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = start_xvfb();
  ASSERT_FALSE(display.empty());
  auto closer = start_closer(display, kCouldntStart);
  ASSERT_TRUE(closer);
  const int holder = ns_->listen_on_loopback(54321);
  ASSERT_GE(holder, 0);
  expect_desktop_second_copy_shows(*closer, display, kCouldntStart, 1);
  ::close(holder);
}

// A stale $DISPLAY (in tmux, or a broken ssh -X): the desktop executable serves headless and says which display
// it could not open and where the dashboard is, on standard error and in the Live Log.
TEST_F(ShippedExecutable, OnADisplayThatCannotBeOpenedTheDesktopExecutableServesHeadlessAndSaysSo) {
  std::string why_not;
  const auto display = ReservedDisplay::reserve(&why_not);
  ASSERT_TRUE(display) << why_not;
  auto app = start_serving(display->name());
  ASSERT_TRUE(app);
  EXPECT_EQ(executable_of(app->pid()), fs::canonical(ZV_DESKTOP_EXECUTABLE));
  const std::string said = "The display DISPLAY=" + display->name() +
                           " could not be opened: running without a window. Open the dashboard at "
                           "http://127.0.0.1:54321/ in your browser.";
  EXPECT_TRUE(app->wait_for_error_text("Zorvane: " + said + "\n")) << app->error_text();
  const auto gateway_lines = [&] {
    std::vector<std::string> out;
    const auto logs = json::parse(send_to_gateway("/api/logs", key_header()).body);
    if (!logs) return out;
    for (const auto& entry : (*logs)["entries"]) {
      if (entry["category"] != "gateway") continue;
      out.push_back(entry["status"].get<std::string>() + " " + entry["summary"].get<std::string>());
    }
    return out;
  };
  EXPECT_TRUE(wait_until([&] { return !gateway_lines().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(gateway_lines(), std::vector<std::string>{"warn " + said});
  stop(*app);
  EXPECT_EQ(app->error_text(), "Zorvane: " + said + "\n") << "nothing else on standard error";
}

#endif

}  // namespace
}  // namespace zv::testing
