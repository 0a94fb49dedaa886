#pragma once
// Dispatch preparation: the one road by which every client request reaches a local model. It resolves the
// Vadud1 names, refuses while the gateway is paused or for a disabled model, finds the model among the running
// models of both engines (MLX first), auto-loads a known catalog model, or refuses an unknown name with a hint,
// and hands the request to the engine dispatch. Whatever happens comes back as one `PipelineOutcome`.
//
// Also here: the two rules every engine dispatch applies around a request (the support-only guard and the
// vision reroute) and the speed-floor header every finalizer adds to a dispatched reply.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/watch.hpp"
#include "http/http_server.hpp"
#include "models/provider_shared.hpp"
#include "protocol/messages.hpp"
#include "settings/guard_settings.hpp"
#include "state/state_records.hpp"
#include "stream/stream_registration.hpp"
#include "util/result.hpp"

namespace zv::gateway {
struct AppCtx;
}
namespace zv::engine {
struct EngineSet;
enum class EngineId : std::uint8_t;
}  // namespace zv::engine
namespace zv::stream {
class EngineBody;
}

namespace zv::endpoints {

// The form in which the client named its model: which field of a model row the name is compared with.
enum class NameScheme : std::uint8_t {
  ClaudeAlias = 0,  // always on "/v1/messages"
  NativeName = 1,   // a GGUF model id, or "models/" and an MLX weights directory
  CodexAlias = 2,   // on the OpenAI routes, the Codex alias of a built-in catalog model
};

// The field of `row` that a name in `scheme` is compared with.
const std::string& scheme_field(const models::Model& row, NameScheme scheme);

// ------------------------------------------------------------------------------------------------ outcome

// A held per-model slot or memory reservation: gives itself back when dropped (or released early).
class ScopedRelease {
 public:
  ScopedRelease() = default;
  explicit ScopedRelease(std::function<void()> release) : release_(std::move(release)) {}
  ScopedRelease(ScopedRelease&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ScopedRelease& operator=(ScopedRelease&& other) noexcept {
    if (this != &other) {
      release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;
  ~ScopedRelease() { release(); }

  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  bool held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// A held per-model admission slot; the streamed reply keeps it until the stream ends.
struct AdmissionPermit {
  ScopedRelease hold;
};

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
  // Timing and size figures of the request.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> context_window;
  std::uint64_t prompt_token_estimate = 0;
  std::vector<std::string> declared_tool_names;
  settings::GuardSettings settings;
  std::optional<std::string> reasoning_effort_header;  // value of "x-zorvane-reasoning-effort", when known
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
  AdmissionPermit permit;
  stream::StreamRegistration registration;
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
};

PipelineOutcome refused(protocol::ApiErrorKind kind, std::uint16_t status, std::string message);

// ------------------------------------------------------------------------------------------------ texts

inline constexpr std::string_view kVadud1NoPick =
    "Vadud1 has no active model yet \u2014 pick one from the Vadud1 widget in the Overview tab.";
inline constexpr std::string_view kGatewayPaused =
    "Zorvane's gateway is paused. Resume it from the dashboard's Gateway panel or the menu bar item, then try "
    "again.";

// The refusal text of a disabled model, by its reason (every "{}" is the name).
std::string disabled_model_message(state::DisableReason reason, std::string_view name);

// ------------------------------------------------------------------------------------------------ Vadud1

// Vadud1's pick named in the request's scheme: the alias itself under ClaudeAlias; the native name or the
// Codex alias of the catalog entry with that Claude alias (GGUF first, then MLX) under the other schemes.
Result<std::string> resolve_vadud1_real_alias(NameScheme scheme, std::string_view active_claude_alias);

// ------------------------------------------------------------------------------------------------ preparation

// Runs dispatch preparation for one request. `request_context` carries the raw tool-call inputs of
// "/v1/messages" down to the engine body (empty for the OpenAI routes).
boost::asio::awaitable<PipelineOutcome> prepare_and_dispatch(gateway::AppCtx& ctx, const engine::EngineSet& engines,
                                                             const http::HeaderMap& headers,
                                                             protocol::AnthropicRequest& request, NameScheme scheme,
                                                             const protocol::RequestContext& request_context);

// ------------------------------------------------------------------------------------------------ known models

// The engine whose catalog knows the name under the scheme (GGUF first, then MLX), or none.
std::optional<engine::EngineId> resolve_known_but_not_loaded_engine(NameScheme scheme, std::string_view name);

// What the auto-load receives from dispatch preparation. The borrowed members outlive the awaited call.
struct AutoLoadInputs {
  gateway::AppCtx& ctx;
  const engine::EngineSet& engines;
  const http::HeaderMap& headers;
  protocol::AnthropicRequest& request;
  const protocol::RequestContext& request_context;
  NameScheme scheme;
  std::string name;
  bool is_vadud1 = false;
  settings::GuardSettings settings;
  std::vector<models::Model> candidates;  // the dispatchable running models read before the load
};

namespace local_engine {
// Starts a known catalog model on `engine` for the request (auto-load) and dispatches it, or refuses.
boost::asio::awaitable<PipelineOutcome> auto_load_and_dispatch(engine::EngineId engine, AutoLoadInputs& inputs);
}  // namespace local_engine

// The hint appended to "No model registered for '{}'" when the client used the wrong kind of name for its
// route; empty when none applies.
std::string identity_mismatch_hint(std::string_view name, NameScheme scheme);

// ------------------------------------------------------------------------------------------------ support-only

// A refusal when the row is a support-only model (which is never a client's chat model); none otherwise.
std::optional<PipelineOutcome> refuse_if_support_only_dispatched_directly(gateway::AppCtx& ctx,
                                                                          const models::Model& row,
                                                                          std::string_view requested_name,
                                                                          engine::EngineId engine);

// The vision-support refusal text for a model named `what` (a native name or a display label).
std::string support_only_message(std::string_view what);

// ------------------------------------------------------------------------------------------------ speed floor

inline constexpr std::string_view kSpeedFloorHeader = "x-zorvane-speed-floor";

// Puts the catalog entry's speed rating into "x-zorvane-speed-floor" (when it is a valid header value) and
// tells the Live Log once per alias per process run.
http::Response attach_speed_floor(http::Response response, gateway::AppCtx& ctx, engine::EngineId engine,
                                  std::string_view native_name, std::string_view alias);

// ------------------------------------------------------------------------------------------------ vision

// The most recent vision reroute, drop or unverified service, kept for the dashboard.
struct VisionEvent {
  enum class Outcome { RoutedTo, Dropped, ServedUnverified };
  std::string requested;
  std::string configured;
  Outcome outcome = Outcome::Dropped;
  std::string routed_to;  // RoutedTo only
  std::uint64_t at_ms = 0;
};

// Keeps only the latest event.
class VisionEventLog {
 public:
  void record(VisionEvent event);
  std::optional<VisionEvent> latest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<VisionEvent> latest_;
};

// Serves an image request whose model cannot see with a vision-capable running model of the same engine, or
// drops the images; returns the row to serve. `engine` is the calling dispatch's engine.
models::Model apply_vision_reroute(gateway::AppCtx& ctx, VisionEventLog& events, models::Model model,
                                   const std::vector<models::Model>& candidates, std::string_view name,
                                   engine::EngineId engine, protocol::AnthropicRequest& request);

// An MLX model serving with a separate-process drafter cannot take images: for this dispatch its row says
// vision "no". `running_drafter_less`: true without its drafter, false with it, none when not running.
void mask_vision_for_separate_process_drafter(gateway::AppCtx& ctx, models::Model& row,
                                              std::optional<bool> running_drafter_less);

}  // namespace zv::endpoints
