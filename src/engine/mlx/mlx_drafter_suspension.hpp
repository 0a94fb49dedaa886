#pragma once
// A model whose DFlash2 drafter runs as a process of its own cannot take images while the drafter is on. An image
// turn restarts such a model without its drafter, so that it answers on its own vision tower with the
// conversation's context, and suspends the drafter for a window that every further image renews; the first text
// turn after the window restarts it with the drafter. A restart costs one reload and happens only while nothing
// else runs on the model; when it cannot happen, the image goes to the vision reroute instead.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/shared_flights.hpp"
#include "engine/mlx/mlx_draft.hpp"
#include "models/mlx_catalog.hpp"
#include "models/provider_shared.hpp"
#include "util/clock.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine::mlx {

class MlxServerManager;

inline constexpr std::chrono::seconds kDrafterSuspensionWindow{90};

// Model id -> the end of its suspension window, and a flag that is up while a suspension may be pending anywhere
// (text turns skip all drafter work while it is down). Expiry alone leaves the flag up: the next text turn ends
// the suspension for good.
class DrafterSuspensions {
 public:
  explicit DrafterSuspensions(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // Starts or renews the model's window.
  void suspend(const std::string& model_id);
  // Drops every expired entry, then tells whether the model has one.
  bool suspended(const std::string& model_id);
  // Removes the model's entry; the flag goes down when no entry is left and no other resident model still runs
  // drafter-less for an image (`other_live`).
  void end(const std::string& model_id, bool other_live);
  bool active() const { return active_.load(); }

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> until_;
  std::atomic<bool> active_{false};
};

// How a model runs now: with its drafter, without it, or not at all (also while starting or failed).
enum class DrafterLess : std::uint8_t { with_drafter = 0, without_drafter = 1, not_running = 2 };
DrafterLess running_drafter_less(const MlxServerManager& manager, const std::string& model_id);

// The intent the running model was loaded with; none when it does not run or recorded none.
std::optional<DraftIntent> running_draft_intent(const MlxServerManager& manager, const std::string& model_id);

// Ends the model's suspension; it starts nothing.
void resume_drafter_after_multimodal(MlxServerManager& manager, const std::string& model_id);

// What a stop of the model does with its drafter suspension. Stops end it, so that the next load comes up with the
// drafter; the restart for an image turn keeps it, so that its start leaves the drafter out.
enum class DrafterSuspensionOnStop : std::uint8_t { keep, clear };

// What a text-only turn does about a model that may run drafter-less.
enum class TextTurnAction : std::uint8_t { restart_with_drafter = 0, end_suspension = 1, keep = 2 };
TextTurnAction text_turn_action(const std::optional<DraftIntent>& intent, bool suspended,
                                const std::filesystem::path& python_env_base, const models::MlxModelSpec& spec);

// What settling the model's drafter against a turn came to.
struct DrafterTurn {
  // The model itself serves the turn without its drafter (its row's vision stays as it is).
  bool served_drafter_less = false;
  // Not restarted because another call or turn was using the model as it runs.
  bool busy = false;
  // The bound in seconds that the turn waited for a start of its model until: the start goes on for others, or the
  // turn stopped what was left of it (the Live Log says which).
  std::optional<std::uint64_t> restart_timed_out_secs;
  // The model was stopped on purpose while the turn waited for its start (a Stop, a Vadud1 switch, a Disable): what
  // the turn is told.
  std::optional<std::string> stopped;
  // The start the turn waited for left the model failed: the engine's words (empty when it gave none).
  std::optional<std::string> failed;
  // The turn's use of the model as it runs, counted from the turn's decision on, so that no restart for another
  // turn stops the engine under it; none when the model has no catalog entry.
  std::optional<async::SharedFlights::Use> use;
};

// Settles the model's drafter against this turn and counts the turn's use of the model. A turn that meets a start
// of its model under way (another turn's restart, a Load) waits for it within the auto-load wait, then settles
// against what runs.
boost::asio::awaitable<DrafterTurn> reconcile_drafter_for_multimodal(bool new_images, context::AppCtx& ctx,
                                                                     MlxServerManager& manager,
                                                                     const models::Model& row);

}  // namespace zv::engine::mlx
