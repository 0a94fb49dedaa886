#pragma once
// The asynchronous frame around a converter: it writes the opening events, reads the engine body only when the
// client has taken what came before, feeds the engine chunks to the converter, writes its events and the
// keep-alives through one writer, watches the kill switch, the first-token deadline, the content stall window,
// the idle gap between engine reads and the client's connection, and ends every stream in one of three states.
// The frame knows the engine only through EngineBody.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/watch.hpp"
#include "stream/converter.hpp"
#include "stream/engine_body.hpp"
#include "stream/prefill_witness.hpp"
#include "util/clock.hpp"

namespace zv::stream {

// The three limits a stream reads from the effective guard settings, once, at construction.
struct StreamTimeLimits {
  std::chrono::milliseconds overall{0};        // inference_chat_overall_secs
  std::chrono::milliseconds idle_gap{0};       // inference_chat_stall_secs
  std::chrono::milliseconds content_stall{0};  // stream_content_stall_secs
};

// Works with any settings record carrying the three whole-second members.
template <class Settings>
StreamTimeLimits stream_time_limits(const Settings& settings) {
  using std::chrono::seconds;
  return StreamTimeLimits{seconds(settings.inference_chat_overall_secs), seconds(settings.inference_chat_stall_secs),
                          seconds(settings.stream_content_stall_secs)};
}

// Where the client's events go: the body of the client's server-sent-event response.
// The stream calls write() and watch_disconnect() from its own strand, which runs inside the executor that
// run() was awaited on. A sink that watches its socket by reading it should start that read on the same
// executor as its writes (for example the connection's strand, with run() awaited on that strand).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Writes bytes in full; false when the client is gone.
  virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
  // `on_gone` is called (from any thread, at most once) when the client goes away; null stops the watch.
  virtual void watch_disconnect(std::function<void()> on_gone) = 0;
  virtual bool disconnected() const = 0;
  // After a write that failed: how long the client had taken nothing when its connection was given up, when that
  // is why; none when it went away.
  virtual std::optional<std::chrono::milliseconds> stopped_reading_for() const { return std::nullopt; }
};

struct FrameInputs {
  std::shared_ptr<EngineBody> engine;
  StreamTimeLimits limits;
  // Any value sent on the kill switch ends the stream as aborted, whatever the value; losing the sending side
  // fails the stream. A default receiver never fires.
  async::WatchReceiver<bool> kill_switch;
  std::shared_ptr<const stream::PrefillWitness> prefill_witness;
  std::chrono::milliseconds keepalive_every{15000};
  // Why the engine's stream was cut off on purpose (its model stopped by the user), if it was: read when the stream
  // fails, whose failure it then names instead. May be empty.
  std::function<std::optional<std::string>()> stopped_on_purpose;
};

enum class StreamOutcome { Finished, ClientGone };

// Every instant the stream reads (its time limits, keep-alives and the converter's) comes from `clock`, and it
// waits on timers of that clock; a null clock is the system clock.
class StreamJob {
 public:
  StreamJob(protocol::ClientProtocol protocol, std::shared_ptr<const Clock> clock, ConverterInputs converter,
            FrameInputs frame);
  StreamJob(StreamJob&&) noexcept;
  StreamJob& operator=(StreamJob&&) noexcept;
  ~StreamJob();

  // Runs the stream to its end. Call once. Finished: every event went out and the log was handed off;
  // ClientGone: the client went away, nothing more was sent and the log guard recorded the stream as dropped.
  // The caller releases the admission permit it holds for the stream after this returns.
  boost::asio::awaitable<StreamOutcome> run(EventSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The failure texts of the frame.
std::string first_token_budget_text(std::chrono::milliseconds overall);
std::string content_stall_text(std::chrono::milliseconds window);
std::string idle_gap_text(std::chrono::milliseconds gap, bool prefill_advanced_before);
inline constexpr std::string_view kCancellationChannelClosed =
    "internal: stream cancellation channel closed unexpectedly";

}  // namespace zv::stream
