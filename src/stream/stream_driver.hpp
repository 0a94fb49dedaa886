#pragma once
// The asynchronous frame around a converter: it writes the opening events, reads the engine body only when the
// client has taken what came before, feeds the engine chunks to the converter, writes its events and the
// keep-alives through one writer, watches the kill switch, the first-token deadline, the content stall window,
// the idle gap between engine reads and the client's connection, and ends every stream in one of three states.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "stream/converter.hpp"
#include "stream/stream_reader.hpp"
#include "stream/stream_services.hpp"
#include "util/result.hpp"

namespace zv::stream {

// One item of the engine's streamed body.
struct EngineRead {
  enum class Kind { Bytes, End, Error };
  Kind kind = Kind::End;
  std::string bytes;
  ReadErrorClass error_class = ReadErrorClass::Other;
  std::string error_text;  // the HTTP client's own words
};

// The engine's response body, headers already read.
class EngineBody {
 public:
  virtual ~EngineBody() = default;
  virtual boost::asio::awaitable<EngineRead> read() = 0;
  // Closes the connection to the engine; a read in progress completes with an error.
  virtual void close() = 0;
};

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
};

struct FrameInputs {
  std::shared_ptr<EngineBody> engine;
  StreamTimeLimits limits;
  KillSwitchReceiver kill_switch;
  std::shared_ptr<const guard::reliability::PrefillWitness> prefill_witness;
  std::chrono::milliseconds keepalive_every{15000};
};

enum class StreamOutcome { Finished, ClientGone };

class StreamJob {
 public:
  StreamJob(protocol::ClientProtocol protocol, ConverterInputs converter, FrameInputs frame);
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

// The three constructors as the streaming finalizers call them.
template <class Settings>
StreamJob make_stream_job(protocol::ClientProtocol protocol, std::shared_ptr<EngineBody> engine, std::string model,
                          std::uint64_t context_window, MonoClock::time_point start, OnStreamFinish on_finish,
                          const Settings& settings, KillSwitchReceiver kill_switch, StreamRegistration registration,
                          std::vector<std::string> declared_tool_names, std::uint64_t prompt_token_estimate,
                          std::shared_ptr<throughput_tracker::ThroughputTracker> throughput,
                          std::shared_ptr<const guard::reliability::PrefillWitness> prefill_witness) {
  ConverterInputs converter;
  converter.model = std::move(model);
  converter.context_window = context_window;
  converter.start = start;
  converter.on_finish = std::move(on_finish);
  converter.registration = std::move(registration);
  converter.declared_tool_names = std::move(declared_tool_names);
  converter.prompt_token_estimate = prompt_token_estimate;
  converter.throughput = std::move(throughput);
  FrameInputs frame;
  frame.engine = std::move(engine);
  frame.limits = stream_time_limits(settings);
  frame.kill_switch = std::move(kill_switch);
  frame.prefill_witness = std::move(prefill_witness);
  return StreamJob(protocol, std::move(converter), std::move(frame));
}

template <class... Args>
StreamJob openai_compatible_stream_to_sse(Args&&... args) {
  return make_stream_job(protocol::ClientProtocol::Anthropic, std::forward<Args>(args)...);
}
template <class... Args>
StreamJob openai_compatible_stream_to_openai_sse(Args&&... args) {
  return make_stream_job(protocol::ClientProtocol::OpenAiChat, std::forward<Args>(args)...);
}
template <class... Args>
StreamJob openai_compatible_stream_to_openai_responses_sse(Args&&... args) {
  return make_stream_job(protocol::ClientProtocol::OpenAiResponses, std::forward<Args>(args)...);
}

// POSTs a JSON body to an engine on loopback and returns its streamed body once a 200 header arrived.
boost::asio::awaitable<Result<std::shared_ptr<EngineBody>>> open_engine_stream(std::string host, std::uint16_t port,
                                                                               std::string target, std::string body);

}  // namespace zv::stream
