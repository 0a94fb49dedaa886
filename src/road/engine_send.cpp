#include "road/engine_send.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>
#include <variant>

#include "admission/admission_services.hpp"
#include "admission/admit_call.hpp"
#include "admission/failure_tracking.hpp"
#include "admission/progress_timeout.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_error_message.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/non_stream_log_guard.hpp"
#include "finalize/stream_budgets.hpp"
#include "road/dispatch_log.hpp"
#include "road/engine_call_watch.hpp"
#include "state/app_state.hpp"
#include "stream/stream_driver.hpp"
#include "stream/stream_registry.hpp"

namespace zv::road {

namespace asio = boost::asio;
using engine::EngineHead;
using engine::PipelineOutcome;
using log::LogCategory;

namespace {

// An answer the call reads whole: a refusal (any status but 2xx), or a non-streamed reply.
struct ReadAnswer {
  unsigned status = 0;
  std::string body;
  // Why the body did not arrive whole (what did arrive is in `body`); none when it did.
  std::optional<std::string> cut;
};

// The engine's streamed reply with its body unread, the transport's words, or an answer read whole (kept
// default-constructible for the time-out's task).
using Posted = std::variant<EngineHead, std::string, ReadAnswer>;
using Sent = admission::TimeoutResult<Posted>;

// More than any engine's error message needs: a longer error body is cut here, before it is read as JSON.
constexpr std::size_t kErrorBodyBytes = std::size_t{1} << 20;

bool is_success(unsigned status) { return status >= 200 && status < 300; }

asio::awaitable<Posted> post_to_engine(engine::EngineClient& client, engine::EngineCall call) {
  auto posting = client.post(std::move(call));
  auto head = co_await std::move(posting);
  if (!head) co_return Posted(std::in_place_index<1>, head.error());
  co_return Posted(std::in_place_index<0>, std::move(head).value());
}

// The model was stopped on purpose while the call waited for its permit: the stop's note.
struct StoppedMeanwhile {
  std::string note;
};

struct Waited {
  std::variant<admission::QueueWaitTimedOut, Sent, StoppedMeanwhile> result;
  async::AdmissionPermit permit;
};

class Send {
 public:
  Send(engine::DispatchArgs& args, SendPlan& plan, engine::EngineClient& client, const asio::any_io_executor& executor)
      : args_(args),
        ctx_(args.ctx),
        p_(plan),
        client_(client),
        log_(*args.ctx.log, plan.texts.backend, plan.row.name),
        backend_(plan.texts.backend),
        watch_(std::make_shared<EngineCallWatch>(executor, args.ctx.clock)) {}

  asio::awaitable<PipelineOutcome> streamed() {
    register_stream();
    auto work = wait_streamed();
    auto race = co_await watched(std::move(work));
    if (race.index() == 0) co_return aborted(std::get<0>(race), true);
    Waited waited = std::move(std::get<1>(race));
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&waited.result)) {
      co_return queue_timeout(*timed_out);
    }
    if (auto* stopped = std::get_if<StoppedMeanwhile>(&waited.result)) co_return stopped_on_purpose(stopped->note);
    Sent sent = std::get<Sent>(std::move(waited.result));
    auto head = settled(std::move(sent), args_.settings);
    if (auto* outcome = std::get_if<PipelineOutcome>(&head)) co_return std::move(*outcome);
    engine::EngineStream s;
    s.context = reply_context();
    s.context.settings = args_.settings;
    s.input_tokens = p_.prompt_estimate;
    s.engine = std::move(std::get<EngineHead>(head).body);
    s.kill_switch = std::move(kill_switch_);
    s.permit = std::move(waited.permit);
    s.registration = std::move(registration_);
    if (p_.attendance) {
      // The call's presence at its model's starts stays with the stream: a stop that cuts it off is told by its note.
      auto attendance = std::make_shared<async::SharedFlights::Attendance>(std::move(*p_.attendance));
      s.stop_note = [attendance] { return attendance->note_to_cut_reply(); };
    }
    co_return engine::stream_outcome(p_.engine, std::move(s));
  }

  asio::awaitable<PipelineOutcome> non_streamed() {
    const std::string& client_label = args_.facts.client_label;
    settings::GuardSettings effective = args_.settings;
    if (p_.non_streamed_overall_secs) effective.inference_chat_overall_secs = *p_.non_streamed_overall_secs;
    register_stream();
    registration_.output_started()->store(true);
    finalize::NonStreamLogGuard guard(p_.row.name, start_, ctx_.clock, ctx_.log, ctx_.services.context_usage,
                                      client_label, p_.engine);
    if (p_.cold_start) {
      const auto eta = finalize::cold_start_eta(p_.cold_start_fit, p_.prompt_estimate, ctx_.clock->now_unix_ms());
      ctx_.services.context_usage->record_context_usage_in_flight(p_.prompt_estimate, p_.window, backend_, p_.row.name,
                                                                  client_label, eta, p_.row.claude_alias,
                                                                  registration_.id(), p_.fingerprint);
    }
    auto work = wait_non_streamed(effective);
    auto race = co_await watched(std::move(work));
    if (race.index() == 0) {
      if (std::get<0>(race) == Stopped::client_gone) co_return aborted(Stopped::client_gone, false);
      guard.disarm();
      co_return aborted(std::get<0>(race), false);
    }
    Waited waited = std::move(std::get<1>(race));
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&waited.result)) {
      guard.disarm();
      co_return queue_timeout(*timed_out);
    }
    guard.disarm();
    if (auto* stopped = std::get_if<StoppedMeanwhile>(&waited.result)) co_return stopped_on_purpose(stopped->note);
    Sent sent = std::get<Sent>(std::move(waited.result));
    auto answer = settled(std::move(sent), effective);
    if (auto* outcome = std::get_if<PipelineOutcome>(&answer)) co_return std::move(*outcome);
    auto& read = std::get<ReadAnswer>(answer);
    if (read.cut) {
      co_return failure(fmt::format("couldn't read {} response body: {}", p_.texts.product, *read.cut), effective);
    }
    engine::EngineReply reply;
    reply.context = reply_context();
    reply.context.settings = effective;
    reply.body = std::move(read.body);
    co_return engine::reply_outcome(p_.engine, std::move(reply));
  }

 private:
  void register_stream() {
    auto registered =
        ctx_.services.streams->register_stream(args_.name, {p_.row.claude_alias, p_.row.codex_alias, p_.row.name});
    kill_switch_ = std::move(registered.cancel);
    registration_ = std::move(registered.registration);
    start_ = ctx_.clock->now_monotonic();
  }

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock->now_monotonic() - start_).count());
  }

  engine::EngineCall call() const {
    return engine::EngineCall{p_.port, p_.target, json::dump(p_.body), p_.api_key, args_.request.stream};
  }

  // The POST up to the engine's response head, under the watch's stall time-out, then the body of an answer read
  // whole. A non-streamed call's `permit` is given back once the answer began.
  asio::awaitable<Sent> post(std::chrono::nanoseconds stall, async::AdmissionPermit* permit = nullptr) {
    auto posting = post_to_engine(client_, call());
    watch_->start_time_out(
        admission::StallWindows(ctx_.clock, stall, std::nullopt, p_.witness, std::string(p_.texts.send_label)));
    std::optional<Posted> posted;
    std::exception_ptr error;
    try {
      posted.emplace(co_await std::move(posting));
    } catch (...) {
      error = std::current_exception();
    }
    if (auto failure = watch_->end_time_out()) co_return Sent(std::in_place_index<1>, std::move(*failure));
    if (error) std::rethrow_exception(error);
    if (permit != nullptr) permit->release();
    auto* head = std::get_if<EngineHead>(&*posted);
    if (head != nullptr && (!is_success(head->status) || !args_.request.stream)) {
      auto reading = read_answer(std::move(*head));
      ReadAnswer answer = co_await std::move(reading);
      co_return Sent(std::in_place_index<0>, Posted(std::move(answer)));
    }
    co_return Sent(std::in_place_index<0>, std::move(*posted));
  }

  // An answer read whole stays under the call's watch: its client, its kill switch, and a time limit of the chat
  // stall time (inference_chat_stall_secs) on the whole body from its response head, however steadily its bytes
  // come: a body not ended by then is cut, the connection closed and the answer left with what arrived and why the
  // rest did not. An error answer is read only up to kErrorBodyBytes.
  asio::awaitable<ReadAnswer> read_answer(EngineHead head) {
    const std::chrono::nanoseconds gap = std::chrono::seconds(args_.settings.inference_chat_stall_secs);
    watch_->start_time_out(admission::StallWindows(ctx_.clock, gap, gap, nullptr, std::string(p_.texts.send_label)));
    const std::size_t limit = is_success(head.status) ? std::string::npos : kErrorBodyBytes;
    auto reading = engine::read_body_within(*head.body, limit);
    engine::BodyRead read = co_await std::move(reading);
    const bool timed_out = watch_->end_time_out().has_value();
    ReadAnswer answer{head.status, std::move(read.bytes), std::nullopt};
    if (timed_out) {
      answer.cut = fmt::format("the rest of its body didn't arrive within {}", admission::compact_duration(gap));
    } else if (read.error) {
      answer.cut = std::move(read.error);
    }
    if (answer.cut) head.body->close();
    co_return answer;
  }

  asio::awaitable<Waited> wait_streamed() {
    const std::chrono::nanoseconds cap = std::chrono::seconds(args_.settings.inference_chat_overall_secs);
    auto waiting = admission::acquire_streaming_admission_permit(ctx_, p_.row.name, p_.stream_permits,
                                                                 p_.stream_queue_line, cap, p_.witness);
    auto admitted = co_await std::move(waiting);
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted))
      co_return Waited{std::move(*timed_out), {}};
    Waited waited;
    waited.permit = std::move(std::get<async::AdmissionPermit>(admitted));
    if (auto note = stop_note()) {
      waited.result = StoppedMeanwhile{std::move(*note)};
      co_return waited;
    }
    waited.result = co_await post(cap);
    co_return waited;
  }

  asio::awaitable<Waited> wait_non_streamed(const settings::GuardSettings& effective) {
    auto waiting = ctx_.services.admission->admission.acquire_with_witness(
        *ctx_.log, p_.call_key.key, p_.call_key.permits, admission::queue_wait_limits(ctx_.state->get_guard_settings()),
        p_.witness, p_.call_queue_line);
    auto admitted = co_await std::move(waiting);
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted))
      co_return Waited{std::move(*timed_out), {}};
    async::AdmissionPermit permit = std::move(std::get<async::AdmissionPermit>(admitted));
    if (auto note = stop_note()) co_return Waited{StoppedMeanwhile{std::move(*note)}, {}};
    const std::chrono::nanoseconds stall = std::chrono::seconds(effective.inference_chat_overall_secs);
    Waited waited;
    waited.result = co_await post(stall, &permit);
    co_return waited;
  }

  // Why the work was stopped before it finished.
  enum class Stopped { kill_switch, channel_closed, client_gone };

  // The work runs under the call's watch. The kill switch is looked at first: an abort that arrives with the
  // engine's answer wins. A client that went away stops the work; that is no abort and no fault.
  asio::awaitable<std::variant<Stopped, Waited>> watched(asio::awaitable<Waited> work) {
    using Result = std::variant<Stopped, Waited>;
    watch_->watch_kill_switch(kill_switch_);
    auto running = watch_->run(std::move(work));
    std::optional<Waited> waited;
    std::exception_ptr error;
    try {
      waited.emplace(co_await std::move(running));
    } catch (...) {
      error = std::current_exception();
    }
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none || watch_->stopped() == EngineCallWatch::Stop::client_gone) {
      co_return Result(Stopped::client_gone);
    }
    if (kill_switch_.has_changed()) co_return Result(Stopped::kill_switch);
    if (kill_switch_.closed()) co_return Result(Stopped::channel_closed);
    if (error) std::rethrow_exception(error);
    co_return Result(std::in_place_index<1>, std::move(*waited));
  }

  // The client gone: nothing is logged or counted here (a non-streamed request's armed guard writes the
  // disconnect line as it goes), and nobody reads the answer.
  PipelineOutcome aborted(Stopped why, bool streamed) {
    if (why == Stopped::client_gone) return PipelineOutcome{engine::AbortedBeforeResponse{streamed, args_.name}};
    // The gateway's own fault, not the model's: logged, never counted against it.
    if (why == Stopped::channel_closed) {
      return failure(std::string(stream::kCancellationChannelClosed), args_.settings, /*counts=*/false);
    }
    log_.line(LogCategory::Inference, "aborted",
              streamed ? fmt::format("{} \u2192 {} \u00b7 stream aborted via kill switch before {} returned a "
                                     "response (0 in / 0 out tokens)",
                                     args_.name, p_.row.name, p_.texts.product)
                       : fmt::format("{} \u2192 {} \u00b7 request aborted via kill switch before {} returned a "
                                     "response (non-streaming, 0 in / 0 out tokens)",
                                     args_.name, p_.row.name, p_.texts.product),
              elapsed_ms());
    return PipelineOutcome{engine::AbortedBeforeResponse{streamed, args_.name}};
  }

  // The note of a stop of the model on purpose that reached the call since the dispatch found the model running.
  std::optional<std::string> stop_note() const { return p_.attendance ? p_.attendance->note() : std::nullopt; }

  // A deliberate stop is no fault of the model or the transport: logged, never counted against the model.
  PipelineOutcome stopped_on_purpose(std::string note) {
    log_.line(LogCategory::Inference, "warn", note, elapsed_ms());
    return engine::refused(protocol::ApiErrorKind::ApiError, 503, std::move(note));
  }

  PipelineOutcome queue_timeout(const admission::QueueWaitTimedOut& timed_out) {
    return PipelineOutcome{
        admission::queue_wait_refusal(ctx_, timed_out, p_.engine, p_.asked_alias, p_.row.name, args_.settings)};
  }

  // `detail`: what the engine itself said, for the Live Log line; the client gets `text` only. Every failure of the
  // call ends here: one of a model stopped on purpose since the call found it running (its engine killed under the
  // call, whatever the transport then said) is told as that stop.
  PipelineOutcome failure(std::string text, const settings::GuardSettings& settings, bool counts = true,
                          std::optional<std::string> detail = std::nullopt) {
    if (auto note = stop_note()) return stopped_on_purpose(std::move(*note));
    log_.line(LogCategory::Inference, "error", text, elapsed_ms(), std::move(detail));
    if (counts) {
      admission::record_local_model_failure_and_maybe_escalate(ctx_, p_.row.claude_alias, settings, p_.engine,
                                                               p_.context_override);
    }
    return PipelineOutcome{engine::EngineFailed{std::move(text)}};
  }

  // A streamed reply's head, a non-streamed reply read whole, or the outcome of everything else.
  std::variant<EngineHead, ReadAnswer, PipelineOutcome> settled(Sent sent, const settings::GuardSettings& settings) {
    if (auto* timed_out = std::get_if<std::string>(&sent)) {
      const bool counts = admission::timeout_counts_as_failure(*timed_out);
      return failure(std::move(*timed_out), settings, counts);
    }
    auto& posted = std::get<Posted>(sent);
    if (auto* transport = std::get_if<std::string>(&posted)) {
      const std::string address = fmt::format("127.0.0.1:{}", p_.port);
      return failure(fmt::format(fmt::runtime(p_.texts.unreachable), address, *transport), settings);
    }
    if (auto* head = std::get_if<EngineHead>(&posted)) return std::move(*head);
    auto& answer = std::get<ReadAnswer>(posted);
    if (is_success(answer.status)) return std::move(answer);
    return refusal_outcome(answer, settings);
  }

  // A non-2xx answer: a 400 may be the engine's context overflow or a fault of the model, told by its JSON body.
  // Whatever the engine's body says, and whatever kept the rest of it away, goes to the Live Log line's detail.
  PipelineOutcome refusal_outcome(const ReadAnswer& answer, const settings::GuardSettings& settings) {
    std::optional<std::string> detail = engine::engine_error_message(answer.body);
    if (answer.cut) detail = detail ? fmt::format("{} \u2026 ({})", *detail, *answer.cut) : *answer.cut;
    if (answer.status == 400 && !answer.cut) {
      std::optional<json::Value> parsed;
      if (auto value = json::parse(answer.body)) parsed = std::move(*value);
      if (parsed && p_.context_overflow) {
        if (auto message = p_.context_overflow(*parsed)) {
          log_.line(LogCategory::Inference, "error", *message, elapsed_ms());
          return engine::refused(protocol::ApiErrorKind::ContextOverflowError, 413, std::move(*message));
        }
      }
      if (parsed && p_.model_fault) {
        if (auto message = p_.model_fault(*parsed))
          return failure(std::move(*message), settings, true, std::move(detail));
      }
    }
    return failure(engine_status_text(p_.texts.product, answer.status), settings,
                   admission::engine_status_counts_as_failure(answer.status), std::move(detail));
  }

  engine::ReplyContext reply_context() const {
    engine::ReplyContext c;
    c.requested_name = args_.name;
    c.served_native_name = p_.row.name;
    c.served_claude_alias = p_.row.claude_alias;
    c.conversation_fingerprint = p_.fingerprint;
    c.started = start_;
    c.context_window = p_.window;
    c.prompt_token_estimate = p_.prompt_estimate;
    c.declared_tool_names = p_.tool_names;
    c.reasoning_effort = p_.effort;
    c.reply_token_budget = reply_token_budget(p_.body);
    return c;
  }

  engine::DispatchArgs& args_;
  context::AppCtx& ctx_;
  SendPlan& p_;
  engine::EngineClient& client_;
  DispatchLog log_;
  const std::string backend_;
  async::WatchReceiver<bool> kill_switch_;
  stream::StreamRegistration registration_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<EngineCallWatch> watch_;
};

}  // namespace

std::string engine_status_text(std::string_view product, unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  if (reason == "<unknown-status>") return fmt::format("{} returned {}", product, status);
  return fmt::format("{} returned {} {}", product, status, std::string_view(reason.data(), reason.size()));
}

asio::awaitable<PipelineOutcome> send_to_engine(engine::DispatchArgs& args, SendPlan& plan,
                                                engine::EngineClient& client) {
  auto executor = co_await asio::this_coro::executor;
  Send send(args, plan, client, executor);
  if (args.request.stream) co_return co_await send.streamed();
  co_return co_await send.non_streamed();
}

}  // namespace zv::road
