// The desktop application as a process of its own on the recording shell, each test in a network namespace of
// its own so that the fixed gateway address can be used: start-up, the single-copy guard, the tray, the orderly
// exit with engines running or a load in progress, the restart, and a configuration that cannot be built.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "json/json.hpp"
#include "support/app_process.hpp"
#include "support/catalog_picks.hpp"
#include "support/child_subreaper.hpp"
#include "support/http_client.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/net_namespace.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_gguf.hpp"
#include "support/wait_until.hpp"
#include "support/xvfb_display.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned short kGatewayPort = 54321;
const std::string kListening = "Zorvane gateway listening on http://127.0.0.1:54321";

// A line of the application's output as JSON, or null for the gateway's own plain lines.
json::Value record_of(const std::string& line) {
  if (!line.starts_with("{")) return nullptr;
  auto parsed = json::parse(line);
  return parsed ? std::move(parsed).value() : json::Value(nullptr);
}

bool is_event(const std::string& line, const std::string& event) {
  const auto record = record_of(line);
  return record.is_object() && record.value("event", "") == event;
}

// Whether the process is gone (or only a zombie waiting for its parent), waiting for the kernel to finish a
// process that was sent SIGKILL (bounded, never a timing check).
bool process_ended(pid_t pid) {
  auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(") ");
    return close == std::string::npos || text[close + 2] == 'Z';
  };
  return wait_until(ended, 10s);
}

class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    auto made = NetNamespace::create(&why_not);
    if (!made) GTEST_SKIP() << why_not;
    ns_.emplace(std::move(*made));
  }

  fs::path data_dir() const { return dir_.path / "xdg" / "com.velmox.zorvane"; }

  std::unique_ptr<AppProcess> start(std::map<std::string, std::string> env = {},
                                    const fs::path& program = ZV_SHELL_TEST_APP) {
    env["XDG_DATA_HOME"] = (dir_.path / "xdg").string();
    env["HOME"] = (dir_.path / "home").string();
    return std::make_unique<AppProcess>(ns_->command({program.string()}), env);
  }

  // Starts the application and waits until it serves.
  std::unique_ptr<AppProcess> start_serving(std::map<std::string, std::string> env = {},
                                            const fs::path& program = ZV_SHELL_TEST_APP) {
    auto app = start(std::move(env), program);
    if (!app->wait_for_line([](const std::string& l) { return l == kListening; })) {
      ADD_FAILURE() << "the gateway never started; stderr: " << app->error_text();
    }
    return app;
  }

  // The first record of `event` (with `key` equal to `value` when given) from line `from` on.
  json::Value wait_record(AppProcess& app, const std::string& event, const std::string& key = {},
                          const std::string& value = {}, std::size_t from = 0) {
    auto at = app.wait_for_line(
        [&](const std::string& line) {
          const auto r = record_of(line);
          return r.is_object() && r.value("event", "") == event && (key.empty() || r.value(key, "") == value);
        },
        from);
    if (!at) {
      ADD_FAILURE() << "no " << event << " record " << key << "=" << value;
      return nullptr;
    }
    return record_of(app.lines()[*at]);
  }

  std::vector<json::Value> records(AppProcess& app, const std::string& event) {
    std::vector<json::Value> out;
    for (const auto& line : app.lines()) {
      if (is_event(line, event)) out.push_back(record_of(line));
    }
    return out;
  }

  // The Live Log entries the application printed as it ended: "category status summary".
  std::vector<std::string> log_entries(AppProcess& app, const std::string& category) {
    std::vector<std::string> out;
    for (const auto& r : records(app, "log")) {
      if (r["category"] != category) continue;
      out.push_back(r["status"].get<std::string>() + " " + r["summary"].get<std::string>());
    }
    return out;
  }

  // Ends the application through the tray's quit item; its exit record and status.
  void quit_and_expect_status_zero(AppProcess& app) {
    app.send_line("menu quit");
    EXPECT_EQ(wait_record(app, "exit")["status"], 0);
    EXPECT_EQ(app.wait_exit(), 0);
  }

  Reply send(const std::string& method, const std::string& target, const Headers& headers = {}) {
    return ns_->run_inside([&] { return send_request(kGatewayPort, method, target, headers); });
  }

  Headers auth() {
    std::ifstream in(data_dir() / "zorvane-state.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return {{"x-api-key", json::parse(text).value()["gateway_key"].get<std::string>()}};
  }

  // The tiny model in the data directory where the first catalog row looks for it, and a script as the engine's
  // llama-server: `help` answers "--help"; otherwise it notes its process id and runs `run`. False (the test
  // skipped) without an installed llama-server.
  [[nodiscard]] bool place_engine(const std::string& help, const std::string& run) {
    if (!fs::exists(llama_server_binary())) {
      [] { GTEST_SKIP() << "no llama-server installed"; }();
      return false;
    }
    place_tiny_llama_files(dir_.path / "tiny", data_dir(), {&gguf()}, {.ends_replies_at_once = true});
    fs::create_directories(dir_.path / "bin");
    std::ofstream(dir_.path / "bin" / "llama-server") << "#!/bin/sh\n[ \"$1\" = --help ] && " << help << "\necho $$ > '"
                                                      << (dir_.path / "engine.pid").string() << "'\n"
                                                      << run << "\n";
    fs::permissions(dir_.path / "bin" / "llama-server", fs::perms::owner_all);
    return true;
  }
  // The engine's process id, written by the engine script once it is launched; 0 until then.
  pid_t engine_pid() const {
    pid_t pid = 0;
    std::ifstream(dir_.path / "engine.pid") >> pid;
    return pid;
  }
  // The application serving with that engine in place, loading the first catalog row through the dashboard's start
  // route until the engine is launched (its process id in `engine_`); null when it does not get there.
  std::unique_ptr<AppProcess> start_loading(const std::string& help, const std::string& run) {
    if (!place_engine(help, run)) return nullptr;
    auto app = start_serving({{"ZV_TEST_ENGINE_BIN", (dir_.path / "bin").string()}});
    const auto target = "/api/llama/server/start?model_id=" + gguf().id + "&context_override=2048";
    EXPECT_EQ(send("POST", target, auth()).status, 202u);
    wait_until([&] { return engine_pid() != 0; }, 60s);
    engine_ = engine_pid();
    if (engine_ <= 0) {
      ADD_FAILURE() << "the engine was never launched";
      return nullptr;
    }
    return app;
  }
  // An engine that is launched but never answers: its start holds the instance until the exit ends it.
  std::unique_ptr<AppProcess> start_loading_a_silent_engine() {
    return start_loading("{ echo '--cache-ram N'; exit 0; }", "exec sleep 600");
  }

  pid_t engine_ = 0;
  // Declared before the processes, so that they end before the namespace goes.
  std::optional<NetNamespace> ns_;
  TempDir dir_;
};

TEST_F(ShellProcess, StartsWithWindowAndTrayAndQuits) {
  auto app = start_serving();
  struct stat info = {};
  ASSERT_EQ(::stat(data_dir().c_str(), &info), 0) << "the data directory was not created";
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(wait_record(*app, "window", "action", "page")["url"], "http://127.0.0.1:54321/");
  const auto menu = wait_record(*app, "menu")["items"];
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[0],
            json::Value(
                {{"id", "status"}, {"label", "Zorvane Gateway: Running on port 127.0.0.1:54321"}, {"enabled", false}}));
  EXPECT_EQ(menu[5], json::Value({{"id", "quit"}, {"label", "Quit Zorvane"}, {"enabled", true}}));
  (void)wait_record(*app, "tray");
  const auto page = send("GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body.find("This Mac"), std::string::npos) << "the page served here names a Mac";
  // The icon a browser asks every origin for.
  const auto icon = send("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200u);
  EXPECT_EQ(icon.header("content-type"), "image/png");

  quit_and_expect_status_zero(*app);
  EXPECT_TRUE(log_entries(*app, "shutdown").empty());
  EXPECT_EQ(records(*app, "exit")[0]["restart"], false);
}

// A run killed while it saved leaves its temporary state file behind (0600, an older gateway key inside); the next
// start clears it away.
TEST_F(ShellProcess, AKilledRunsTemporaryStateFileIsGoneAfterTheNextStart) {
  const pid_t finished = ::fork();
  if (finished == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(finished, nullptr, 0), finished);
  fs::create_directories(data_dir());
  const auto leftover = data_dir() / (".zorvane-state.json.tmp-" + std::to_string(finished));
  std::ofstream(leftover) << R"({"gateway_key":"an-older-key"})";
  ASSERT_TRUE(fs::exists(leftover));

  auto app = start_serving();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(send("GET", "/").status, 200u);
  quit_and_expect_status_zero(*app);
}

TEST_F(ShellProcess, AForeignHolderOfThePortGetsTheCouldntStartDialog) {
  // This test process listens on the gateway's address inside the namespace.
  const int holder = ns_->listen_on_loopback(kGatewayPort);
  ASSERT_GE(holder, 0);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string command((std::istreambuf_iterator<char>(cmdline)), {});
  while (!command.empty() && command.back() == '\0') command.pop_back();
  for (auto& c : command) c = c == '\0' ? ' ' : c;

  auto app = start();
  const auto dialog = wait_record(*app, "dialog");
  EXPECT_EQ(dialog["kind"], "error");
  EXPECT_EQ(dialog["title"], "Zorvane \u2014 Gateway couldn't start");
  EXPECT_EQ(dialog["message"],
            "Zorvane couldn't start because port 127.0.0.1:54321 is already in use.\n\nIt is being "
            "used by process " +
                std::to_string(::getpid()) + ":\n" + command.substr(0, 200) +
                "\n\nQuit that process and relaunch Zorvane.\n\nDetails: Address already in use "
                "(os error 98)");
  EXPECT_EQ(app->wait_exit(), 1);
  EXPECT_TRUE(records(*app, "menu").empty()) << "no tray without a gateway";
  EXPECT_TRUE(records(*app, "label").empty());
  EXPECT_EQ(app->error_text().rfind(
                "Zorvane gateway: failed to bind 127.0.0.1:54321: Address already in use (os error 98)\n", 0),
            0u);
  ::close(holder);
}

// The first copy runs as this application's desktop executable does, installed in a folder of its own, or is the
// shipped zorvane serving headless, which has no window or tray icon to look for: the dialog points to its
// dashboard instead. So it does beside the shipped zorvane started with a display that cannot be opened (a stale
// $DISPLAY), which hands over to the desktop executable and serves without a window all the same.
TEST_F(ShellProcess, ASecondCopyFindsTheFirstAndClosesQuietly) {
  const fs::path installed = dir_.path / "Zorvane 2" / "zorvane-shell-gtk";
  fs::create_directories(installed.parent_path());
  fs::copy_file(ZV_SHELL_TEST_APP, installed);
  std::string why_not;
  const auto unopened = ReservedDisplay::reserve(&why_not);
  ASSERT_TRUE(unopened) << why_not;
  const std::string kLead = "Zorvane is already running, and its gateway is serving on this port.\n\n";
  const std::string kClosing =
      " This extra copy will close now; nothing was changed and the running copy is unaffected.";
  const std::string kDashboard =
      "The running copy has no window: open its dashboard at http://127.0.0.1:54321/ in your browser.";
  const struct {
    const char* what;
    fs::path first;
    std::string display;
    std::string where;
  } kFirstCopies[] = {
      {"the desktop executable", installed, "",
       "Look for the existing Zorvane window \u2014 if it is hidden, choose \"Open Zorvane\" in the menu of the "
       "Zorvane icon in the system tray."},
      {"zorvane headless", ZV_EXECUTABLE, "", kDashboard},
      {"zorvane on a display that cannot be opened", ZV_EXECUTABLE, unopened->name(), kDashboard},
  };
  for (const auto& c : kFirstCopies) {
    SCOPED_TRACE(c.what);
    auto first = start_serving({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}}, c.first);
    auto second = start();
    const auto dialog = wait_record(*second, "dialog");
    EXPECT_EQ(dialog["kind"], "info");
    EXPECT_EQ(dialog["title"], "Zorvane is already running");
    EXPECT_EQ(dialog["message"], kLead + c.where + kClosing);
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_TRUE(records(*second, "window").empty()) << "no window of its own stands behind the dialog";
    EXPECT_TRUE(records(*second, "tray").empty());

    EXPECT_EQ(send("GET", "/api/gateway/status").status, 200u);
    if (c.first == installed) {
      quit_and_expect_status_zero(*first);
    } else {
      ::kill(first->pid(), SIGTERM);
      EXPECT_EQ(first->wait_exit(), 0);
    }
  }
}

TEST_F(ShellProcess, TrayActionsAndLabelsFollowThePauseFlag) {
  auto app = start_serving();
  (void)wait_record(*app, "tray");

  // Paused from the dashboard's route: the labels follow within the sync period.
  ASSERT_EQ(send("POST", "/api/gateway/pause", auth()).status, 200u);
  EXPECT_EQ(wait_record(*app, "label", "id", "status")["label"], "Zorvane Gateway: Paused (port 127.0.0.1:54321)");
  EXPECT_EQ(wait_record(*app, "label", "id", "toggle_pause")["label"], "Resume Gateway");

  // Resumed from the tray: the flag is cleared and the labels change at once.
  const auto seen = app->lines().size();
  app->send_line("menu toggle_pause");
  EXPECT_EQ(wait_record(*app, "label", "id", "toggle_pause", seen)["label"], "Pause Gateway");
  EXPECT_EQ(send("GET", "/api/gateway/status").body, R"({"paused":false,"version":"0.7.2"})");

  app->send_line("menu copy_url");
  EXPECT_EQ(wait_record(*app, "clipboard")["text"], "http://127.0.0.1:54321");
  app->send_line("close");
  (void)wait_record(*app, "window", "action", "hidden");
  app->send_line("menu open");
  (void)wait_record(*app, "window", "action", "shown");
  (void)wait_record(*app, "window", "action", "focused");
  app->send_line("menu status");
  quit_and_expect_status_zero(*app);
  EXPECT_TRUE(records(*app, "clipboard").size() == 1 && records(*app, "dialog").empty());
}

TEST_F(ShellProcess, WithoutATrayClosingTheWindowQuits) {
  auto app = start_serving({{"ZV_TEST_NO_TRAY", "1"}});
  (void)wait_record(*app, "menu");
  // The label sync still runs, on items no tray shows.
  ASSERT_EQ(send("POST", "/api/gateway/pause", auth()).status, 200u);
  (void)wait_record(*app, "label", "label", "Resume Gateway");

  app->send_line("close");
  (void)wait_record(*app, "window", "action", "closed");
  EXPECT_EQ(wait_record(*app, "exit")["status"], 0);
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_TRUE(records(*app, "tray").empty());
  EXPECT_NE(app->error_text().find(
                "Zorvane: couldn't create the system tray icon: no tray host in this test \u2014 continuing without "
                "one. "
                "The main window and gateway are unaffected; the window's close button will quit Zorvane normally (not "
                "just hide it), since there's no tray icon to reopen it from.\n"),
            std::string::npos)
      << app->error_text();
}

TEST_F(ShellProcess, ALostTrayLeavesTheWindowShownAndClosingItQuits) {
  auto app = start_serving();
  (void)wait_record(*app, "tray");
  app->send_line("close");
  (void)wait_record(*app, "window", "action", "hidden");

  const auto seen = app->lines().size();
  app->send_line("lose-tray");
  (void)wait_record(*app, "tray-lost");
  (void)wait_record(*app, "window", "action", "shown", seen);
  EXPECT_EQ(send("GET", "/api/gateway/status").status, 200u);
  app->send_line("close");
  (void)wait_record(*app, "window", "action", "closed");
  EXPECT_EQ(wait_record(*app, "exit")["status"], 0);
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_NE(app->error_text().find("Zorvane: couldn't create the system tray icon: the tray host went away \u2014 "
                                   "continuing without one."),
            std::string::npos)
      << app->error_text();
}

TEST_F(ShellProcess, QuitStopsRunningEnginesAndLeavesNoChild) {
  const std::string engine = "'" + llama_server_binary().string() + "'";
  auto app =
      start_loading("exec " + engine + " --help", "exec " + engine + " \"$@\" " + std::string(kEngineThreadArgs));
  if (!app) return;
  ASSERT_TRUE(wait_until(
      [&] { return send("GET", "/api/llama/server/status/all", auth()).body.find("\"running\"") != std::string::npos; },
      60s))
      << "the model never ran";

  quit_and_expect_status_zero(*app);
  EXPECT_TRUE(process_ended(engine_));
  EXPECT_TRUE(log_entries(*app, "shutdown").empty()) << "the engines stopped within the limit";
  const auto stopped = "info Local RIZE Viraro for '" + gguf().id + "' stopped";
  const auto lines = log_entries(*app, "llama_server");
  EXPECT_NE(std::find(lines.begin(), lines.end(), stopped), lines.end());
}

TEST_F(ShellProcess, AStopBlockedByALoadEndsThroughTheKillSweepAfterTheLimit) {
  auto app = start_loading_a_silent_engine();
  if (!app) return;
  const auto asked = std::chrono::steady_clock::now();
  quit_and_expect_status_zero(*app);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(log_entries(*app, "shutdown"),
            std::vector<std::string>{"warn Graceful shutdown timed out (likely blocked behind an in-flight model "
                                     "cold-load) \u2014 falling back to the same lock-free kill sweep the SIGTERM "
                                     "handler uses"});
  EXPECT_TRUE(process_ended(engine_));
}

TEST_F(ShellProcess, ASecondQuitEndsTheApplicationAtOnce) {
  auto app = start_loading_a_silent_engine();
  if (!app) return;
  app->send_line("menu quit");
  app->send_line("menu quit");
  EXPECT_EQ(wait_record(*app, "exit")["status"], 0);
  EXPECT_EQ(app->wait_exit(), 0);
  // It ended before the limit of the held stop: no time-out entry, and the exit still killed the engine.
  EXPECT_TRUE(log_entries(*app, "shutdown").empty());
  EXPECT_TRUE(process_ended(engine_));
}

TEST_F(ShellProcess, RestartStartsTheApplicationAgainAfterItsExit) {
  // The restarted copy is a child of the ended one: this process adopts it, so that it can be reaped here.
  ChildSubreaper adopting;
  ASSERT_TRUE(adopting.adopting());
  auto app = start_serving();
  app->send_line("restart");
  EXPECT_EQ(wait_record(*app, "exit-request")["restart"], true);
  const auto exit_at = app->wait_for_line([](const std::string& l) { return is_event(l, "exit"); });
  ASSERT_TRUE(exit_at);
  EXPECT_EQ(record_of(app->lines()[*exit_at])["restart"], true);
  // The new copy keeps the output streams: not waited for here.
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(60), false), 0);

  // The new copy writes to the same output and reads the same input.
  ASSERT_TRUE(app->wait_for_line([](const std::string& l) { return l == kListening; }, *exit_at))
      << "the application did not start again";
  const auto restarted = wait_record(*app, "started", {}, {}, *exit_at);
  ASSERT_TRUE(restarted.is_object());
  const pid_t copy = restarted["pid"].get<pid_t>();
  struct EndsWithTheTest {
    pid_t pid;
    ~EndsWithTheTest() {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } ends{copy};
  (void)wait_record(*app, "tray", {}, {}, *exit_at);
  EXPECT_EQ(send("GET", "/api/gateway/status").status, 200u);
  app->send_line("menu quit");
  const auto second_exit = app->wait_for_line([](const std::string& l) { return is_event(l, "exit"); }, *exit_at + 1);
  ASSERT_TRUE(second_exit);
  EXPECT_EQ(record_of(app->lines()[*second_exit])["restart"], false);
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ShellProcess, AConfigurationThatCannotBeBuiltEndsWithStatus101) {
  auto app = start({{"ZV_TEST_APP_VERSION", "0.7"}});
  EXPECT_EQ(app->wait_exit(), 101);
  EXPECT_EQ(app->error_text(),
            "Zorvane: building the generated shell configuration failed: the version \"0.7\" is not a semantic "
            "version\n");
  for (const auto& line : app->lines()) EXPECT_NE(line, kListening);
}

}  // namespace
}  // namespace zv::testing
