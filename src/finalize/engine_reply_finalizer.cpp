/*
 * Turns an engine's finished or streaming reply into the HTTP response for the client's protocol,
 * and books the outcome in the log, the context-usage tracker, the engine facts and the admission
 * hooks. A non-streaming reply is parsed, booked and converted within one call. For a stream the
 * call only prepares a job: the bytes flow when the server runs the response's stream function,
 * and the booking happens in the job's finish callback. What the stream needs is therefore copied
 * or moved into shared objects that outlive the call. Both paths end by attaching the speed-floor
 * and reasoning-effort headers, except for an unparseable body, which is answered with a plain
 * 502.
 */
#include "finalize/engine_reply_finalizer.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "async/clock_timer.hpp"
#include "context/app_ctx.hpp"
#include "finalize/aborted_replies.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/finalize_hooks.hpp"
#include "finalize/mlx_cached_tokens_logger.hpp"
#include "finalize/speed_floor.hpp"
#include "finalize/stream_budgets.hpp"
#include "finalize/throughput_tracker.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"
#include "protocol/anthropic_reply.hpp"
#include "protocol/error_body.hpp"
#include "state/app_state.hpp"
#include "stream/stream_driver.hpp"
#include "stream/stream_registry.hpp"

namespace zv::finalize {

namespace asio = boost::asio;

// Joins the notes with line breaks, so "a" and "b" become two lines of the log detail. No notes
// give no detail at all instead of an empty one.
std::optional<std::string> dispatch_notes_detail(const std::vector<std::string>& notes) {
  if (notes.empty()) return std::nullopt;
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "\n";
    out += n;
  }
  return out;
}

namespace {

bool is_mlx(context::EngineId engine) { return engine == context::EngineId::Mlx; }
std::string_view log_engine_label(context::EngineId engine) { return is_mlx(engine) ? "mlx" : "RIZE Viraro"; }

// The model's catalog entry as finalization needs it: its id, and for GGUF its slots and native context.
struct CatalogFacts {
  std::string id;
  std::uint64_t native_context = 0;
  // Stays 1 for MLX, whose lookup fills in only the id.
  std::uint64_t slots = 1;
};

// MLX rows are named by a relative path and GGUF rows by the catalog id, so each engine needs its
// own lookup. A model outside the catalog gives none, and the callers then skip whatever needs its
// id.
std::optional<CatalogFacts> catalog_facts(context::EngineId engine, const std::string& row_name) {
  if (is_mlx(engine)) {
    if (const auto* spec = models::mlx_catalog::find_spec_by_relative_path(row_name)) return CatalogFacts{spec->id};
    return std::nullopt;
  }
  if (const auto* spec = models::llama_catalog::find_spec(row_name)) {
    return CatalogFacts{spec->id, spec->context_length, spec->n_slots};
  }
  return std::nullopt;
}

// The context size a failing GGUF instance ran with, when it was below the model's native one.
std::optional<std::uint64_t> llama_context_override(const std::optional<CatalogFacts>& catalog,
                                                    const std::optional<InstanceFacts>& instance) {
  // The instance reports its context per slot while the catalog gives the total, so the two are
  // compared after multiplying. With 4 slots of 8192 the total is 32768; against a native 131072
  // that is returned, while 4 slots of 32768 reach the native size and give none.
  if (!catalog || !instance || !instance->real_n_ctx_per_slot) return std::nullopt;
  const std::uint64_t per_slot = *instance->real_n_ctx_per_slot;
  // Tests by division whether the product would overflow, and the check for zero slots keeps that
  // division valid.
  if (catalog->slots != 0 && per_slot > std::numeric_limits<std::uint64_t>::max() / catalog->slots) return std::nullopt;
  const std::uint64_t total = per_slot * catalog->slots;
  if (total < catalog->native_context) return total;
  return std::nullopt;
}

// Pads to 16 lower-case digits, so 255 becomes 00000000000000ff and the fingerprints in the log
// have equal length.
std::string fingerprint_hex(std::uint64_t fp) { return fmt::format("{:016x}", fp); }

// Everything the end-of-stream action needs, captured when the stream starts.
struct StreamBooking {
  context::EngineId engine = context::EngineId::LlamaCpp;
  std::shared_ptr<log::LogStore> log;
  std::shared_ptr<ContextUsageTracker> context_usage;
  std::shared_ptr<FinalizeHooks> hooks;
  std::shared_ptr<EngineFacts> facts;
  std::shared_ptr<const Clock> clock;
  std::optional<std::string> dispatch_key;  // the instance whose dispatches since load this request counts in
  // Worked out when the stream starts, from the instance as it was then; it stays empty for MLX.
  std::optional<std::uint64_t> context_override;
  std::optional<CalibrationFit> calibration;
  settings::GuardSettings settings;
  std::string client_label;
  std::string row_name;
  std::string requested;
  std::optional<std::string> notes;
  std::string claude_alias;
  std::string conversation_fingerprint;
  std::uint64_t invariant_fingerprint = 0;
  std::uint64_t prompt_estimate = 0;
  std::uint64_t context_window = 0;

  // Runs as the converter's finish callback. The dispatch and the log record are booked whatever
  // the status; the usage reading and the volume depend on the token counts that arrived.
  void operator()(const std::string& status, const std::string& text, std::uint64_t duration_ms,
                  std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) const {
    const std::string backend(context::engine_log_name(engine));
    // Counted when the stream finishes, not when it starts, so a running request does not yet
    // appear in dispatches_since_load.
    if (dispatch_key) facts->record_dispatch(engine, *dispatch_key);
    log->append(log::LogRecord{
        .category = log::LogCategory::Inference,
        .status = status,
        .summary = fmt::format("{} → {} · {} ({}) · client={} fp={}", requested, row_name, text,
                               log_engine_label(engine), client_label, fingerprint_hex(invariant_fingerprint)),
        .duration_ms = duration_ms,
        .backend = backend,
        .real_model = row_name,
        .detail = notes,
        .input_tokens = in,
        .output_tokens = out});
    // Done even when no input count arrived. The row then keeps its estimate but no longer shows
    // as in flight, and later progress updates leave it alone.
    context_usage->clear_in_flight(backend, row_name, client_label);
    if (in) {
      context_usage->record_context_usage(*in, context_window, backend, row_name, client_label,
                                          cold_start_eta(calibration, prompt_estimate, clock->now_unix_ms()),
                                          claude_alias, conversation_fingerprint);
      // Volume needs both counts: with 1200 in and 300 out it books 1500, and with no output count
      // it books nothing.
      if (out) hooks->record_volume(engine, claude_alias, *in + *out);
    }
    if (status == "ok") hooks->record_success(engine, claude_alias);
    // An error caused by the client's own departure must not count against the model. A status
    // other than "ok" or "error" is booked as neither success nor failure.
    if (status == "error" && !stream::ended_by_the_client(text)) {
      hooks->record_failure(engine, claude_alias, settings, is_mlx(engine) ? std::nullopt : context_override);
    }
  }
};

// The client's side of a converted stream: the body of the server-sent-event response.
class ResponseEventSink final : public stream::EventSink {
 public:
  // Holds the sink by reference, so the connection's sink must outlive this object.
  explicit ResponseEventSink(http::StreamSink& sink) : sink_(sink) {}

  asio::awaitable<bool> write(std::string_view bytes) override {
    const bool ok = co_await sink_.write(bytes);
    // A failed write and the connection's watch can both notice the same departure. Whoever flips
    // gone_ first makes the call, so the callback runs at most once.
    if (!ok && !gone_.exchange(true) && on_gone_) on_gone_();
    co_return ok;
  }
  void watch_disconnect(std::function<void()> on_gone) override {
    // A null callback removes the watch. The registered lambda holds this object's bare address,
    // so it must not fire once the object is gone.
    if (!on_gone) {
      sink_.watch_client(nullptr);
      on_gone_ = nullptr;
      return;
    }
    on_gone_ = on_gone;
    // The connection's own watch: a client that leaves while nothing is written is noticed at once.
    sink_.watch_client([this, on_gone = std::move(on_gone)] {
      if (!gone_.exchange(true)) on_gone();
    });
  }
  bool disconnected() const override { return gone_.load(); }
  std::optional<std::chrono::milliseconds> stopped_reading_for() const override { return sink_.stopped_reading_for(); }

 private:
  http::StreamSink& sink_;
  std::atomic<bool> gone_{false};
  std::function<void()> on_gone_;
};

// For an MLX model's first requests: replaces the in-flight row's estimate with the prompt size the engine
// reports, taken only from a request that began after this one was recorded (the newest sample before it is
// another request's), and only from the first such request. The returned action ends the task early; the stream
// calls it when it ends, since the row is no longer in flight then.
std::function<void()> spawn_in_flight_correction(context::AppCtx& ctx, const FinalizerTimings& timings,
                                                 std::string catalog_id, std::string row_name,
                                                 std::string client_label) {
  // The task can outlast this call, so it takes shared pointers and a copy of the timings and does
  // not refer to ctx.
  auto facts = ctx.services.engine_facts;
  auto context_usage = ctx.services.context_usage;
  auto clock = ctx.clock;
  std::optional<std::uint64_t> earlier;
  // Read before the task starts, so that a sample already present can be told from this request's
  // own.
  if (auto s = facts->newest_prefill_sample(context::EngineId::Mlx, catalog_id)) earlier = s->request_key;
  // The timer is used by the polling task and by the stop action, perhaps from different threads.
  // Running both on one strand keeps a cancel from overlapping with a wait.
  auto strand = asio::make_strand(ctx.executor);
  auto timer = std::make_shared<async::ClockTimer>(strand, clock);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      strand,
      [=]() -> asio::awaitable<void> {
        std::optional<std::uint64_t> own;
        // Gives up after a fixed number of polls, so a model that reports nothing leaves the
        // estimate in place. The flag also ends the loop when the stop arrives between two waits.
        for (int attempt = 0; attempt < timings.progress_poll_attempts && !stopped->load(); ++attempt) {
          timer->expires_at(clock->now_monotonic() + timings.progress_poll_every);
          if (!co_await timer->wait()) co_return;
          auto sample = facts->newest_prefill_sample(context::EngineId::Mlx, catalog_id);
          // If the key seen at the start was 7, samples with 7 are skipped, the first 8 becomes
          // this request's own, and a later 9 is ignored.
          if (!sample || (earlier && sample->request_key == *earlier)) continue;
          if (!own) own = sample->request_key;
          // The engine's first sample may still lack the total; polling then goes on for the same
          // key.
          if (sample->request_key != *own || !sample->total_tokens) continue;
          context_usage->update_in_flight_progress("mlx", row_name, client_label, *sample->total_tokens, "progress",
                                                   clock->now_unix_ms());
          co_return;
        }
      },
      asio::detached);
  return [strand, timer, stopped] {
    // The flag takes effect at once, while the cancel waits its turn on the strand. Setting the
    // flag first means the task cannot begin another round after the cancel.
    stopped->store(true);
    asio::post(strand, [timer] { timer->cancel(); });
  };
}

}  // namespace

EngineReplyFinalizer::EngineReplyFinalizer(FinalizerTimings timings) : timings_(timings) {}

http::Response EngineReplyFinalizer::with_reply_headers(http::Response response, context::AppCtx& ctx,
                                                        context::EngineId engine, const engine::ReplyContext& c) {
  response = attach_speed_floor(std::move(response), ctx, engine, c.served_native_name, c.served_claude_alias);
  // An effort value is handed to the reasoning-effort tracker, which attaches it; a ready-made
  // header is used only when there is none.
  if (c.reasoning_effort) {
    return reasoning_effort_.attach(std::move(response), *ctx.log, engine, c.served_claude_alias, *c.reasoning_effort);
  }
  // A value that fails this check is left out, and the response goes out without the header.
  if (c.reasoning_effort_header && is_visible_header_value(*c.reasoning_effort_header)) {
    response.with_header(std::string(kReasoningEffortHeader), *c.reasoning_effort_header);
  }
  return response;
}

// Looks up the instance and its calibration, derives the time limits, records an in-flight row for
// a cold instance, and then packs the booking, converter and frame inputs into one job. Nothing is
// sent to the client here.
http::Response EngineReplyFinalizer::finalize_streaming(context::AppCtx& ctx, context::EngineId engine,
                                                        engine::EngineStream reply, const ReplyInputs& inputs) {
  const engine::ReplyContext& c = reply.context;
  const bool mlx = is_mlx(engine);
  EngineFacts& facts = *ctx.services.engine_facts;
  const std::optional<CatalogFacts> catalog = catalog_facts(engine, c.served_native_name);

  // GGUF instances go by the row name (the catalog id); an MLX instance only by its catalog entry's id.
  std::optional<InstanceFacts> instance;
  if (!mlx) {
    instance = facts.instance(engine, c.served_native_name);
  } else if (catalog) {
    instance = facts.instance(engine, catalog->id);
  }
  std::shared_ptr<const stream::PrefillWitness> witness;
  // The witness is asked for by catalog id, so a model outside the catalog streams without one.
  if (catalog) witness = facts.prefill_witness(engine, catalog->id);

  std::optional<CalibrationFit> calibration;
  std::uint64_t n = c.context_window.value_or(0);
  if (mlx) {
    if (catalog) calibration = facts.calibration(engine, catalog->id, std::nullopt);
  } else {
    // For GGUF the size the instance really runs with counts, not the window in the reply context;
    // 0 stands for unknown.
    n = instance ? instance->real_n_ctx_per_slot.value_or(0) : 0;
    // GGUF calibrations are looked up together with the context size per slot, whereas the MLX
    // lookup passes none.
    if (instance && instance->model_id && models::llama_catalog::find_spec(*instance->model_id)) {
      calibration = facts.calibration(engine, *instance->model_id, instance->real_n_ctx_per_slot);
    }
  }
  // The adjusted limits go into a copy. The booking below gets the unchanged settings, so a
  // failure is reported with the configured values.
  settings::GuardSettings budgets = c.settings;
  const StreamBudgets b = stream_budgets(calibration, n, c.reply_token_budget, c.settings.inference_chat_stall_secs,
                                         c.settings.inference_chat_overall_secs);
  budgets.inference_chat_stall_secs = b.first_token_secs;
  budgets.inference_chat_overall_secs = b.overall_secs;

  const std::string backend(context::engine_log_name(engine));
  std::function<void()> stop_correction;
  // Counts 0, 1 and 2 qualify, as does an unknown instance; a warm instance gets no row until its
  // measured reading arrives.
  if (!instance || instance->dispatches_since_load < 3) {
    ctx.services.context_usage->record_context_usage_in_flight(
        c.prompt_token_estimate, c.context_window.value_or(0), backend, c.served_native_name, inputs.client_label,
        cold_start_eta(calibration, c.prompt_token_estimate, ctx.clock->now_unix_ms()), c.served_claude_alias,
        reply.registration.id(), c.conversation_fingerprint);
    // The correction reads the engine's prefill samples, so it starts only for an MLX model with a
    // catalog id and a witness.
    if (mlx && catalog && witness) {
      stop_correction =
          spawn_in_flight_correction(ctx, timings_, catalog->id, c.served_native_name, inputs.client_label);
    }
  }

  // The values are matched to the fields by position, so this list must keep the order of
  // StreamBooking's declaration.
  StreamBooking booking{engine,
                        ctx.log,
                        ctx.services.context_usage,
                        ctx.services.finalize_hooks,
                        ctx.services.engine_facts,
                        ctx.clock,
                        mlx ? (catalog ? std::optional<std::string>(catalog->id) : std::nullopt)
                            : std::optional<std::string>(c.served_native_name),
                        mlx ? std::nullopt : llama_context_override(catalog, instance),
                        calibration,
                        c.settings,
                        inputs.client_label,
                        c.served_native_name,
                        c.requested_name,
                        dispatch_notes_detail(c.notes),
                        c.served_claude_alias,
                        c.conversation_fingerprint,
                        inputs.invariant_fingerprint,
                        c.prompt_token_estimate,
                        c.context_window.value_or(0)};

  stream::ConverterInputs converter;
  converter.model = c.requested_name;
  converter.context_window = c.context_window.value_or(0);
  converter.start = c.started;
  converter.on_finish = [booking = std::move(booking)](
                            std::string status, std::string text, std::uint64_t ms, std::optional<std::uint64_t> in,
                            std::optional<std::uint64_t> out) { booking(status, text, ms, in, out); };
  // Moved only now, because the in-flight row above still had to read the registration's id.
  converter.registration = std::move(reply.registration);
  converter.declared_tool_names = c.declared_tool_names;
  converter.tool_namespaces = inputs.context.tool_namespaces;
  converter.prompt_token_estimate = c.prompt_token_estimate;
  converter.throughput = ctx.services.throughput;
  stream::FrameInputs frame;
  frame.engine = reply.engine;
  frame.limits = stream::stream_time_limits(budgets);
  frame.kill_switch = std::move(reply.kill_switch);
  frame.prefill_witness = witness;
  frame.keepalive_every = timings_.keepalive_every;
  frame.stopped_on_purpose = std::move(reply.stop_note);
  auto job = std::make_shared<stream::StreamJob>(inputs.protocol, ctx.clock, std::move(converter), std::move(frame));

  // Held until the stream ends or the client goes away: the admission permit and, for MLX, the logger that
  // reads the engine's cache figures when the reply is over.
  struct Held {
    async::AdmissionPermit permit;
    std::unique_ptr<MlxStreamCachedTokensLogger> cached_tokens;
    std::function<void()> stop_correction;
    // Can run twice, once at the end of the stream and again from the destructor. The exchange
    // empties the stop action, so it is called only once.
    void release() {
      permit.hold.release();
      cached_tokens.reset();
      if (auto stop = std::exchange(stop_correction, nullptr)) stop();
    }
    ~Held() { release(); }
  };
  // Shared with the stream function, so if that function is dropped without running or halfway
  // through, the destructor still gives back the permit and ends the correction task.
  auto held = std::make_shared<Held>();
  held->stop_correction = std::move(stop_correction);
  held->permit = std::move(reply.permit);
  if (mlx) {
    held->cached_tokens = std::make_unique<MlxStreamCachedTokensLogger>(
        c.requested_name, c.served_native_name, catalog ? catalog->id : std::string(), ctx.services.engine_facts,
        ctx.log, ctx.services.throughput, c.prompt_token_estimate);
  }

  http::Response response;
  response.headers.emplace_back("content-type", "text/event-stream");
  response.headers.emplace_back("cache-control", "no-cache");
  response.stream = [job, held](http::StreamSink& sink) -> asio::awaitable<void> {
    // Lives in the coroutine's frame and so remains valid for the whole run of the job.
    ResponseEventSink events(sink);
    co_await job->run(events);
    // The logger must catch up before the release, which destroys it and gives up the permit.
    if (held->cached_tokens) co_await held->cached_tokens->catch_up();
    held->release();
  };
  return with_reply_headers(std::move(response), ctx, engine, c);
}

// Books and converts a complete body. The order matters for a broken one: the dispatch is counted
// before the parse, so a reply that is not valid JSON still counts as one served since load.
http::Response EngineReplyFinalizer::finalize_non_streaming(context::AppCtx& ctx, context::EngineId engine,
                                                            engine::EngineReply reply, const ReplyInputs& inputs) {
  const engine::ReplyContext& c = reply.context;
  const bool mlx = is_mlx(engine);
  const std::string backend(context::engine_log_name(engine));
  EngineFacts& facts = *ctx.services.engine_facts;
  FinalizeHooks& hooks = *ctx.services.finalize_hooks;
  const std::optional<CatalogFacts> catalog = catalog_facts(engine, c.served_native_name);
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->now_monotonic() - c.started);
  // A negative duration becomes 0, since the cast to an unsigned type would turn it into a huge
  // number.
  const std::uint64_t duration_ms = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  if (mlx) {
    if (catalog) facts.record_dispatch(engine, catalog->id);
  } else {
    facts.record_dispatch(engine, c.served_native_name);
  }

  auto parsed = json::parse(reply.body);
  if (!parsed) {
    ctx.log->append(log::LogRecord{.category = log::LogCategory::Inference,
                                   .status = "error",
                                   .summary = fmt::format("{}: unexpected {} response: {}", c.requested_name,
                                                          mlx ? "MLX" : "RIZE Viraro", parsed.error()),
                                   .duration_ms = duration_ms,
                                   .backend = backend,
                                   .real_model = c.served_native_name});
    // The instance is asked for again at this point, and the override stays empty for MLX or for a
    // model outside the catalog.
    std::optional<std::uint64_t> override_ctx;
    if (!mlx && catalog) override_ctx = llama_context_override(catalog, facts.instance(engine, catalog->id));
    // Uses the guard settings in force now, unlike the streaming path, which reports those
    // captured with the request.
    hooks.record_failure(engine, c.served_claude_alias, ctx.state->get_guard_settings(), override_ctx);
    hooks.stop_if_alias_still_loaded(engine, c.served_claude_alias);
    const std::string message = fmt::format("unexpected {} response: {}", mlx ? "MLX" : "RIZE Viraro", parsed.error());
    return http::Response::json(502, json::dump(protocol::error_body(protocol::ApiErrorKind::ApiError, message)));
  }
  const json::Value& body = *parsed;

  // Accepts only whole, non-negative numbers. 42 is read, while -1, 42.0, "42" and a missing
  // member all give none.
  auto read_u64 = [](const json::Value* v) -> std::optional<std::uint64_t> {
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return std::nullopt;
  };
  // Takes and returns null, so lookups can be nested without a check at each level; a missing
  // "usage" simply makes the counts inside it come out as none.
  auto member = [](const json::Value* v, const char* key) -> const json::Value* {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
  };
  const json::Value* usage = member(&body, "usage");
  // Kept optional beside the plain count, because the usage reading below must tell a missing
  // count from a real 0.
  const std::optional<std::uint64_t> prompt_tokens = read_u64(member(usage, "prompt_tokens"));
  const std::uint64_t in = prompt_tokens.value_or(0);
  const std::uint64_t out = read_u64(member(usage, "completion_tokens")).value_or(0);
  const std::optional<std::uint64_t> cached = read_u64(member(member(usage, "prompt_tokens_details"), "cached_tokens"));
  bool length = false;
  // Only the first choice is looked at. An absent or empty list counts as not cut off.
  if (const json::Value* choices = member(&body, "choices"); choices && choices->is_array() && !choices->empty()) {
    const json::Value* reason = member(&(*choices)[0], "finish_reason");
    length = reason && reason->is_string() && reason->get<std::string>() == "length";
  }

  std::string pieces;
  if (mlx) {
    if (cached) {
      // With 1500 cached of 2000 this gives " (cached_tokens=1500/2000, 75.0%)". When the prompt
      // count is 0 or missing, the share is left out to avoid dividing by zero.
      pieces = in > 0 ? fmt::format(" (cached_tokens={}/{}, {:.1f}%)", *cached, in,
                                    static_cast<double>(*cached) * 100.0 / static_cast<double>(in))
                      : fmt::format(" (cached_tokens={})", *cached);
    }
  } else {
    pieces = stream::cached_piece(cached);
    // The timing and draft figures are optional extras of the GGUF server's reply; without the
    // object the summary shows the cached piece alone.
    if (const json::Value* timings = member(&body, "timings"); timings && timings->is_object()) {
      auto real = [&](const char* key) -> std::optional<double> {
        const json::Value* v = member(timings, key);
        if (v && v->is_number()) return v->get<double>();
        return std::nullopt;
      };
      pieces += stream::timings_piece(real("prompt_ms"), real("predicted_ms"), read_u64(member(timings, "prompt_n")),
                                      read_u64(member(timings, "predicted_n")));
      pieces +=
          stream::draft_piece(read_u64(member(timings, "draft_n")), read_u64(member(timings, "draft_n_accepted")));
    }
  }
  // A reply cut at the token limit is logged as a warning but still counts as a success for
  // admission below.
  ctx.log->append(log::LogRecord{
      .category = log::LogCategory::Inference,
      .status = length ? "warn" : "ok",
      .summary =
          fmt::format("{} → {} · {}{} in / {} out tokens{} ({}) · client={} fp={}", c.requested_name,
                      c.served_native_name, length ? "response cut at the output-token limit — " : "", in, out, pieces,
                      mlx ? "mlx" : "RIZE Viraro", inputs.client_label, fingerprint_hex(inputs.invariant_fingerprint)),
      .duration_ms = duration_ms,
      .backend = backend,
      .real_model = c.served_native_name,
      .detail = dispatch_notes_detail(c.notes)});
  // Missing counts enter as 0 here, so volume is booked for each parsed reply, unlike a stream,
  // which needs both counts.
  hooks.record_volume(engine, c.served_claude_alias, in + out);
  hooks.record_success(engine, c.served_claude_alias);
  // Without a prompt count no reading is made, so an earlier one is not replaced by a false 0
  // percent. The expected cold-start time is left empty, since the reply is already complete.
  if (prompt_tokens) {
    ctx.services.context_usage->record_context_usage(*prompt_tokens, c.context_window.value_or(0), backend,
                                                     c.served_native_name, inputs.client_label, ColdStartEta{},
                                                     c.served_claude_alias, c.conversation_fingerprint);
  }

  json::Value rendered;
  // The client is shown the model name it asked for, not the served one. Only the Responses
  // conversion also takes the request's context.
  switch (inputs.protocol) {
    case protocol::ClientProtocol::Anthropic:
      rendered = protocol::from_openai_compatible_chat_response(c.requested_name, body, c.declared_tool_names, 0, 0);
      break;
    case protocol::ClientProtocol::OpenAiChat:
      rendered =
          openai::from_openai_compatible_chat_response_openai(c.requested_name, body, c.declared_tool_names, 0, 0);
      break;
    case protocol::ClientProtocol::OpenAiResponses:
      rendered = openai::from_openai_compatible_chat_response_openai_responses(c.requested_name, body,
                                                                               c.declared_tool_names, inputs.context);
      break;
  }
  return with_reply_headers(http::Response::json(200, json::dump(rendered)), ctx, engine, c);
}

http::Response EngineReplyFinalizer::aborted_before_response(const engine::AbortedBeforeResponse& aborted,
                                                             protocol::ClientProtocol protocol) {
  return aborted_before_response_reply(aborted, protocol);
}

}  // namespace zv::finalize
