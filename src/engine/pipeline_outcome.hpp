#pragma once
// What the dispatch of one client request comes back with: a refusal, a rate limit, an abort before the engine
// answered, an engine failure, or the engine's reply (read whole, or a stream still to be read) with everything
// its finalizer needs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/admission_permit.hpp"
#include "async/watch.hpp"
#include "context/engine_id.hpp"
#include "prompt/engine_body.hpp"
#include "protocol/anthropic_request.hpp"
#include "protocol/error_body.hpp"
#include "settings/guard_settings.hpp"
#include "stream/stream_registration.hpp"

namespace zv::stream {
class EngineBody;
}

namespace zv::engine {

struct Refused {
  protocol::ApiErrorKind kind = protocol::ApiErrorKind::ApiError;
  std::uint16_t status = 500;
  std::string message;
};

struct RateLimited {
  protocol::ApiErrorKind kind = protocol::ApiErrorKind::DispatchRateLimitedError;
  std::uint16_t status = 429;
  std::uint64_t retry_after_secs = 1;
  std::string message;
};

struct AbortedBeforeResponse {
  bool stream = false;
  std::string model;  // the requested name
};

struct EngineFailed {
  std::string message;
};

// What every dispatched reply carries for the finalizer and the session observation.
struct ReplyContext {
  std::string requested_name;
  std::string served_native_name;  // MLX "models/<dir>", GGUF model id
  std::string served_claude_alias;
  std::string conversation_fingerprint;
  std::vector<std::string> notes;
  std::chrono::steady_clock::time_point started;  // the dispatch start, on the gateway's monotonic clock
  std::optional<std::uint64_t> context_window;
  std::uint64_t prompt_token_estimate = 0;
  std::vector<std::string> declared_tool_names;
  settings::GuardSettings settings;
  std::optional<std::string> reasoning_effort_header;  // value of "x-zorvane-reasoning-effort", when known
  // The client's and the applied reasoning level; when set, the finalizer derives the header from it.
  std::optional<prompt::ResolvedReasoningEffort> reasoning_effort;
  std::uint64_t reply_token_budget = 0;  // the engine body's "max_tokens", 0 when absent
};

// A non-streamed engine reply, its body already read.
struct EngineReply {
  ReplyContext context;
  std::string body;
};

// A streamed engine reply, its event-stream body still unread.
struct EngineStream {
  ReplyContext context;
  std::uint64_t input_tokens = 0;
  std::shared_ptr<stream::EngineBody> engine;
  async::WatchReceiver<bool> kill_switch;
  async::AdmissionPermit permit;
  stream::StreamRegistration registration;
  // The note of a stop of the model on purpose (a Stop, a Vadud1 switch, a Disable) that has reached the stream, in
  // its words for a reply cut off midway; none when none has. May be empty.
  std::function<std::optional<std::string>()> stop_note;
};

struct MlxReply : EngineReply {};
struct MlxStream : EngineStream {};
struct LlamaReply : EngineReply {};
struct LlamaStream : EngineStream {};

// Eight cases; the variant index is the case's fixed one-byte tag (Refused 0 ... LlamaStream 7).
struct PipelineOutcome {
  std::variant<Refused, RateLimited, AbortedBeforeResponse, EngineFailed, MlxReply, MlxStream, LlamaReply, LlamaStream>
      value;

  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T& as() {
    return std::get<T>(value);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }

  // The engine of a dispatched reply (MLX for the MLX cases, llama.cpp otherwise).
  context::EngineId engine() const {
    return is<MlxReply>() || is<MlxStream>() ? context::EngineId::Mlx : context::EngineId::LlamaCpp;
  }
  // The reply context of a dispatched reply, or null.
  const ReplyContext* reply_context() const;
  // The dispatched reply of either engine, read whole or still streaming; null for the other cases.
  EngineReply* reply();
  EngineStream* stream();
  const EngineReply* reply() const;
  const EngineStream* stream() const;
};

PipelineOutcome refused(protocol::ApiErrorKind kind, std::uint16_t status, std::string message);

// The reply case of `engine` for a reply read whole, and for a streamed one.
PipelineOutcome reply_outcome(context::EngineId engine, EngineReply reply);
PipelineOutcome stream_outcome(context::EngineId engine, EngineStream stream);

}  // namespace zv::engine
