// The shell's rules as plain functions: the application configuration and the window's first size, the start-up
// dialogs and their holder descriptions, when a crashed page is loaded again, the tray menu, labels and image, and
// the exit handling with its graceful stop on an injected clock.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <mutex>

#include "async/cancellation.hpp"
#include "context/app_ctx.hpp"
#include "engine/local_engine.hpp"
#include "gateway/runtime.hpp"
#include "log/log.hpp"
#include "shell/app_config.hpp"
#include "shell/page_crash.hpp"
#include "shell/port_conflict.hpp"
#include "shell/shutdown.hpp"
#include "shell/tray.hpp"
#include "shell/window_fit.hpp"
#include "support/wait_until.hpp"

namespace zv::testing {
namespace {

using namespace zv::shell;
using namespace std::chrono_literals;

// ------------------------------------------------------------------------------------------------ configuration

TEST(AppConfiguration, HoldsTheApplicationsFixedValues) {
  auto config = build_app_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->product_name, "Zorvane");
  EXPECT_EQ(config->version, "0.7.2");
  EXPECT_EQ(config->identifier, "com.velmox.zorvane");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.title, "Zorvane");
  EXPECT_EQ(config->window.url, "http://127.0.0.1:54321/");
  EXPECT_EQ(std::make_pair(config->window.width, config->window.height), std::make_pair(960, 860));
  EXPECT_EQ(std::make_pair(config->window.min_width, config->window.min_height), std::make_pair(340, 480));
  EXPECT_TRUE(config->updater.endpoints.empty());

  auto with_service = build_app_config({.update_service_url = "https://updates.example.com/"});
  ASSERT_TRUE(with_service.ok()) << with_service.error();
  EXPECT_EQ(
      with_service->updater.endpoints,
      std::vector<std::string>{"https://updates.example.com/check-update/{{target}}/{{arch}}/{{current_version}}"});
}

TEST(AppConfiguration, RefusesAMalformedVersionOrAddress) {
  const AppSettings kCases[] = {
      {.version = "0.7"},         {.version = "0.7.2.1"},
      {.version = "07.2.1"},      {.version = "0.7.x"},
      {.version = "0.7.2-"},      {.window_url = "127.0.0.1:54321/"},
      {.window_url = "http:///"}, {.update_service_url = "updates"},
  };
  for (const auto& settings : kCases) {
    EXPECT_FALSE(build_app_config(settings).ok())
        << settings.version << " " << settings.window_url << " " << settings.update_service_url;
  }
  EXPECT_TRUE(build_app_config({.version = "1.10.0-beta.2+build.7"}).ok());
}

TEST(AppConfiguration, FirstWindowSizeFitsTheWorkArea) {
  const WindowConfig window;
  const struct {
    WindowSize area;
    WindowSize size;
  } kCases[] = {
      {{1920, 1050}, {960, 860}},  // room enough, frame included
      {{1280, 770}, {960, 722}},   // 1280 x 800 less a 30-pixel panel: the height gives way, frame included
      {{900, 600}, {884, 552}},    // both give way
      {{300, 400}, {340, 480}},    // never below the minimum
      {{0, 0}, {960, 860}},        // no screen known: as configured
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(first_window_size(window, c.area), c.size) << c.area.width << "x" << c.area.height;
  }
}

// ------------------------------------------------------------------------------------------------ start-up dialogs

TEST(PortConflict, DescribesTheHolderInEachCase) {
  const std::string long_line = std::string(150, 'a') + "\u00e9\u00e9" + std::string(100, 'b');
  const struct {
    PortHolder holder;
    std::string description;
  } kCases[] = {
      {{}, "Zorvane could not determine which process is using it.\n\n"},
      {{.pid = 4242}, "It is being used by process 4242, whose command line could not be read.\n\n"},
      {{.pid = 4242, .command_line = "/usr/bin/nc -l 54321"},
       "It is being used by process 4242:\n/usr/bin/nc -l 54321\n\n"},
      // Cut at 200 characters, not bytes, with nothing added.
      {{.pid = 7, .command_line = long_line},
       "It is being used by process 7:\n" + std::string(150, 'a') + "\u00e9\u00e9" + std::string(48, 'b') + "\n\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(holder_description(c.holder), c.description);
}

TEST(PortConflict, ChoosesTheDialogByWhoHoldsThePort) {
  const StartupDialog already_running{
      MessageKind::Info, "Zorvane is already running",
      "Zorvane is already running, and its gateway is serving on this port.\n\nLook for the existing Zorvane window "
      "\u2014 if it is hidden, choose \"Open Zorvane\" in the menu of the Zorvane icon in the system tray. This "
      "extra copy will close now; nothing was changed and the running copy is unaffected.",
      0};
  const StartupDialog already_running_headless{
      MessageKind::Info, "Zorvane is already running",
      "Zorvane is already running, and its gateway is serving on this port.\n\nThe running copy has no window: open "
      "its dashboard at http://127.0.0.1:54321/ in your browser. This extra copy will close now; nothing was changed "
      "and the running copy is unaffected.",
      0};
  const std::string couldnt_start = "Zorvane \u2014 Gateway couldn't start";
  const struct {
    PortHolder holder;
    std::string error;
    StartupDialog dialog;
  } kCases[] = {
      {{.pid = 99, .command_line = "python3 -m http.server 54321"},
       "Address already in use",
       {MessageKind::Error, couldnt_start,
        "Zorvane couldn't start because port 127.0.0.1:54321 is already in use.\n\nIt is being used by process 99:\n"
        "python3 -m http.server 54321\n\nQuit that process and relaunch Zorvane.\n\nDetails: Address already in use",
        1}},
      {{},
       "Permission denied",
       {MessageKind::Error, couldnt_start,
        "Zorvane couldn't start because port 127.0.0.1:54321 is already in use.\n\nZorvane could not determine which "
        "process is using it.\n\nQuit that process and relaunch Zorvane.\n\nDetails: Permission denied",
        1}},
      {{.pid = 5, .command_line = "/opt/zorvane/zorvane", .executable = "/opt/zorvane/zorvane"},
       "e",
       already_running_headless},
      {{.pid = 5, .executable = "/home/u/Zorvane 2/zorvane (deleted)"}, "e", already_running_headless},
      {{.pid = 5,
        .command_line = "/home/u/Zorvane 2/zorvane-shell-gtk",
        .executable = "/home/u/Zorvane 2/zorvane-shell-gtk"},
       "e",
       already_running},
      {{.pid = 5, .executable = "/opt/zorvane/zorvane-shell-gtk"}, "e", already_running},
  };
  for (const auto& c : kCases) {
    const auto dialog = port_conflict_dialog(c.holder, "127.0.0.1:54321", c.error);
    EXPECT_EQ(std::tie(dialog.kind, dialog.title, dialog.message, dialog.exit_status),
              std::tie(c.dialog.kind, c.dialog.title, c.dialog.message, c.dialog.exit_status));
  }
  EXPECT_EQ(
      port_conflict_dialog(
          {.pid = 5, .command_line = "/opt/Zorvane Beta/zorvane-beta", .executable = "/opt/Zorvane Beta/zorvane-beta"},
          "127.0.0.1:54321", "e")
          .exit_status,
      1);
}

// ------------------------------------------------------------------------------------------------ window page

TEST(PageCrash, ReloadsUntilThePageEndsAThirdTimeWithinAMinute) {
  const struct {
    std::vector<int> seconds;  // when the page ended, this time last
    PageCrashResponse response;
  } kCases[] = {
      {{0}, PageCrashResponse::reload},
      {{0, 1}, PageCrashResponse::reload},
      {{0, 1, 2}, PageCrashResponse::show_message},
      {{0, 30, 60}, PageCrashResponse::show_message},  // a minute to the day
      {{0, 30, 61}, PageCrashResponse::reload},
      {{0, 50, 100}, PageCrashResponse::reload},
      {{0, 50, 100, 101}, PageCrashResponse::show_message},  // the last three count
      {{0, 1, 2, 70}, PageCrashResponse::reload},
  };
  for (const auto& c : kCases) {
    std::vector<std::chrono::steady_clock::time_point> crashes;
    for (const int at : c.seconds) crashes.push_back(std::chrono::steady_clock::time_point(std::chrono::seconds(at)));
    EXPECT_EQ(respond_to_page_crash(crashes), c.response) << ::testing::PrintToString(c.seconds);
  }
}

// ------------------------------------------------------------------------------------------------ tray

TEST(Tray, MenuAndLabelsFollowThePauseFlag) {
  const auto items = tray_menu_items("127.0.0.1:54321");
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"status", "Zorvane Gateway: Running on port 127.0.0.1:54321", false},
      {"open", "Open Zorvane", true},
      {"copy_url", "Copy Gateway URL", true},
      {"toggle_pause", "Pause Gateway", true},
      {"", "", true},
      {"quit", "Quit Zorvane", true},
  };
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(std::make_tuple(items[i].id, items[i].label, items[i].enabled), expected[i]) << i;
  }
  const auto paused = tray_labels(true, "127.0.0.1:54321");
  EXPECT_EQ(paused.status, "Zorvane Gateway: Paused (port 127.0.0.1:54321)");
  EXPECT_EQ(paused.toggle, "Resume Gateway");
}

TEST(Tray, ImageIsAWhiteGlyphOnTransparency) {
  const auto image = tray_icon_image();
  ASSERT_EQ(image.width, 256);
  ASSERT_EQ(image.height, 256);
  ASSERT_EQ(image.rgba.size(), 262'144u);
  std::size_t visible = 0;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const std::uint8_t alpha = image.rgba[i + 3];
    if (alpha == 0) {
      EXPECT_EQ(image.rgba[i] | image.rgba[i + 1] | image.rgba[i + 2], 0) << "pixel " << i / 4;
      continue;
    }
    ++visible;
    EXPECT_TRUE(image.rgba[i] == 255 && image.rgba[i + 1] == 255 && image.rgba[i + 2] == 255) << "pixel " << i / 4;
  }
  EXPECT_GT(visible, 5'000u);
  EXPECT_LT(visible, 40'000u);
}

// ------------------------------------------------------------------------------------------------ exit handling

// An engine whose stop of everything waits until the test lets it finish.
class StoppingEngine final : public engine::EngineRuntime {
 public:
  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx&) override {
    co_return std::vector<models::Model>{};
  }
  bool is_provisioned(context::AppCtx&, const std::string&) override { return false; }
  boost::asio::awaitable<void> start(context::AppCtx&, std::string) override { co_return; }
  boost::asio::awaitable<bool> stop(context::AppCtx&, std::string) override { co_return true; }
  boost::asio::awaitable<engine::InstanceStatus> status(context::AppCtx&, std::string) override {
    co_return engine::InstanceStatus{};
  }
  boost::asio::awaitable<std::optional<engine::InstanceStatus>> any_running(context::AppCtx&) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<engine::PipelineOutcome> dispatch(engine::DispatchArgs&) override {
    co_return engine::PipelineOutcome{};
  }
  boost::asio::awaitable<void> stop_all(context::AppCtx&) override {
    stopping.fire();
    co_await release.wait();
  }

  async::CancellationSignal stopping;
  async::CancellationSignal release;
};

class RecordedHandle final : public app_control::AppControl {
 public:
  std::string version() const override { return "0.7.2"; }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
    changed_.notify_all();
  }
  void restart() override {}

  std::vector<int> wait_for_exit() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return !exits_.empty(); });
    return exits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> exits_;
};

class ExitHandlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_->clock = clock_;
    ctx_->executor = runtime_.executor();
    ctx_->log = std::make_shared<log::LogStore>(clock_);
    ctx_->services.engines = std::make_shared<engine::EngineSet>();
    ctx_->services.engines->mlx = {context::EngineId::Mlx, mlx_};
    ctx_->services.engines->llama = {context::EngineId::LlamaCpp, llama_};
    runtime_.start_background();
  }
  void TearDown() override {
    mlx_->release.fire();
    llama_->release.fire();
    runtime_.stop();
  }

  std::vector<std::string> shutdown_lines() {
    std::vector<std::string> out;
    for (const auto& e : ctx_->log->list()) {
      if (e.category == "shutdown") out.push_back(e.status + " " + e.summary);
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  gateway::Runtime runtime_{2};
  std::shared_ptr<context::AppCtx> ctx_ = std::make_shared<context::AppCtx>();
  std::shared_ptr<StoppingEngine> mlx_ = std::make_shared<StoppingEngine>();
  std::shared_ptr<StoppingEngine> llama_ = std::make_shared<StoppingEngine>();
  std::shared_ptr<RecordedHandle> handle_ = std::make_shared<RecordedHandle>();
};

TEST_F(ExitHandlingTest, WithoutAGatewayEveryRequestPassesWithItsStatus) {
  ExitHandling handling;
  ExitRequest first{1};
  handling.on_exit_request(first);
  EXPECT_FALSE(first.hold);
  ExitRequest second{0};
  handling.on_exit_request(second);
  EXPECT_FALSE(second.hold);
  EXPECT_FALSE(mlx_->stopping.fired());
}

TEST_F(ExitHandlingTest, HoldsTheFirstRequestUntilBothEnginesStoppedInOrder) {
  ExitHandling handling;
  handling.register_context(ctx_, handle_);
  ExitRequest first{0};
  handling.on_exit_request(first);
  EXPECT_TRUE(first.hold);
  ExitRequest second{0};
  handling.on_exit_request(second);
  EXPECT_FALSE(second.hold) << "a second request ends the application at once";

  auto wait = [](const async::CancellationSignal& s) { return wait_until([&] { return s.fired(); }, 3s); };
  ASSERT_TRUE(wait(mlx_->stopping));
  EXPECT_FALSE(llama_->stopping.fired()) << "llama.cpp is stopped after MLX";
  mlx_->release.fire();
  ASSERT_TRUE(wait(llama_->stopping));
  llama_->release.fire();
  EXPECT_EQ(handle_->wait_for_exit(), std::vector<int>{0});
  EXPECT_TRUE(shutdown_lines().empty());
}

TEST_F(ExitHandlingTest, AStopBlockedPastTheLimitIsLoggedAndAbandoned) {
  spawn_graceful_stop(ctx_, handle_);
  ASSERT_TRUE(wait_until([&] { return mlx_->stopping.fired(); }, 3s));
  clock_->advance(4999ms);
  EXPECT_TRUE(shutdown_lines().empty());
  clock_->advance(1ms);
  EXPECT_EQ(handle_->wait_for_exit(), std::vector<int>{0});
  EXPECT_EQ(shutdown_lines(),
            std::vector<std::string>{"warn Graceful shutdown timed out (likely blocked behind an in-flight model "
                                     "cold-load) \u2014 falling back to the same lock-free kill sweep the SIGTERM "
                                     "handler uses"});
  EXPECT_FALSE(llama_->stopping.fired());
}

}  // namespace
}  // namespace zv::testing
