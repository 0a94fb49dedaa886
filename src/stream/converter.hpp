#pragma once
// The three stream converters (Anthropic Messages, Chat Completions, Responses) as synchronous state machines.
// Each is fed the engine's chunks one at a time and answers with the bytes of the server-sent events to send;
// the asynchronous frame that reads the engine and writes to the client is stream_driver.hpp.
//
// Shared here: the content logic (reasoning, answer text held back while it may still be a tool call written
// as text, tool-call entries keyed by index) and the stream accounting kept in the StreamLogGuard.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "protocol/client_protocol.hpp"
#include "protocol/tool_markup.hpp"
#include "protocol/tool_namespaces.hpp"
#include "stream/engine_chunk.hpp"
#include "stream/stream_log_guard.hpp"
#include "stream/stream_registration.hpp"
#include "util/clock.hpp"

namespace zv::stream {

// What every converter is built from, besides its clock and what only the async frame needs (engine body,
// time limits, kill switch, prefill witness).
struct ConverterInputs {
  std::string model;
  std::uint64_t context_window = 0;
  // The request's start on the clock's monotonic time; the converter's construction when empty.
  std::optional<std::chrono::steady_clock::time_point> start;
  OnStreamFinish on_finish;
  StreamRegistration registration;
  std::vector<std::string> declared_tool_names;
  // The client's names of the request's namespaced tools (the Responses converter names their calls so); may be null.
  std::shared_ptr<const protocol::ToolNamespaces> tool_namespaces;
  std::uint64_t prompt_token_estimate = 0;
  std::shared_ptr<ThroughputSink> throughput;
};

// How reading ended.
enum class EndKind { Completed, Failed, Aborted };

// What the held-back text became at the end of the stream.
struct HeldResolution {
  enum class Kind { Nothing, ToolCall, Prose, Text };
  Kind kind = Kind::Nothing;
  std::string text;             // Prose (may be empty) or Text
  protocol::TextToolCall call;  // ToolCall
  std::string arguments;        // ToolCall: the arguments as compact JSON
};

// Every instant a converter reads (the chat "created" time, the log guard's samples and elapsed time) comes
// from its clock; a null clock is the system clock.
class Converter {
 public:
  Converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock);
  virtual ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The protocol's opening events.
  void open();
  // One engine chunk (read from the JSON of one "data:" line). Returns true when generated content (reasoning,
  // answer text or a tool-call fragment) went out, which moves the stream's last-token instant.
  bool handle_chunk(const EngineChunk& chunk);
  bool handle_chunk(const json::Value& chunk) { return handle_chunk(engine_chunk_from_value(chunk)); }
  // Reading ended: records the end state, resolves the held-back text and writes the closing events.
  void close(EndKind kind, std::optional<std::string> failure_text = std::nullopt);
  // Hand-off after the last event was taken: the log guard's finish, then the registration is released.
  void finish();

  // Events produced since the last call, in order.
  std::vector<std::string> take_events() { return std::exchange(events_, {}); }
  bool has_events() const { return !events_.empty(); }

  StreamLogGuard& guard() { return *guard_; }
  const StreamLogGuard& guard() const { return *guard_; }
  const std::string& model() const { return model_; }
  bool ended_short() const;

 protected:
  virtual void write_opening() = 0;
  virtual void on_reasoning(const std::string& fragment) = 0;
  virtual void on_text(std::string_view piece) = 0;
  // Returns true when a tool-call fragment went out.
  virtual bool on_tool_calls(const std::vector<ToolCallDelta>& entries) = 0;
  virtual void write_closing() = 0;
  virtual bool reads_timings() const { return false; }

  // Text held back and not yet resolved is non-empty.
  bool holding_nonempty_text() const { return held_ && !held_->empty(); }
  // Takes the held-back text and resolves it (notes and the tool-call flag included).
  HeldResolution resolve_held_text();

  void emit(std::string event) { events_.push_back(std::move(event)); }
  const std::vector<std::string>& declared_tool_names() const { return declared_tool_names_; }
  const Clock& clock() const { return *clock_; }

  std::string model_;

 private:
  void progress_step(const EngineChunk& chunk);
  void usage_step(const EngineChunk& chunk);

  std::shared_ptr<const Clock> clock_;
  std::vector<std::string> declared_tool_names_;
  std::shared_ptr<std::atomic<std::uint64_t>> prefill_progress_;
  std::unique_ptr<StreamLogGuard> guard_;
  std::optional<StreamRegistration> registration_;
  std::optional<std::string> held_;
  std::size_t held_blank_ = 0;  // the bytes of white space the held text starts with
  std::uint64_t held_chunks_ = 0;
  std::vector<std::string> events_;
};

std::unique_ptr<Converter> make_anthropic_converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock);
std::unique_ptr<Converter> make_chat_converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock);
std::unique_ptr<Converter> make_responses_converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock);
std::unique_ptr<Converter> make_converter(protocol::ClientProtocol protocol, ConverterInputs inputs,
                                          std::shared_ptr<const Clock> clock);

// The keep-alive the response body sends after a quiet spell, per protocol.
std::string_view keepalive_event(protocol::ClientProtocol protocol);

}  // namespace zv::stream
