#include "stream/stream_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"

namespace zv::stream {
namespace asio = boost::asio;

std::string first_token_budget_text(std::chrono::milliseconds overall) {
  return fmt::format(
      "stream exceeded its {} overall time budget before its first token, with no prefill progress reported by the "
      "engine — a genuinely wedged prefill (bytes may have flowed, the engine's own log showed no advance)",
      format_whole_seconds(overall));
}

std::string content_stall_text(std::chrono::milliseconds window) {
  return fmt::format(
      "stream stalled — the connection stayed open but no generated content arrived for {} after the last token",
      format_whole_seconds(window));
}

std::string idle_gap_text(std::chrono::milliseconds gap, bool prefill_advanced_before) {
  std::string text = fmt::format("stream stalled — no new data for {}", format_whole_seconds(gap));
  if (prefill_advanced_before) text += " and the engine reported no further prefill progress";
  return text;
}

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using stream::PrefillAdvanceTracker;

// A limit too large to add to the current instant never passes.
TimePoint add_saturating(TimePoint at, std::chrono::milliseconds d) {
  auto room = TimePoint::max() - at;
  if (d >= room) return TimePoint::max();
  return at + d;
}

// What the reading task and the outside world share with the loop; lives on the loop's strand. News for the
// loop (an engine read, the kill switch, the client leaving) ends the timer's wait, and so does the clock
// reaching the timer's instant.
struct Waker {
  Waker(asio::strand<asio::any_io_executor> strand, std::shared_ptr<const Clock> clock)
      : strand(strand), timer(strand, std::move(clock)) {}
  asio::strand<asio::any_io_executor> strand;
  async::ClockTimer timer;
  std::optional<EngineRead> pending;
  bool read_in_flight = false;

  static std::function<void()> remote(const std::shared_ptr<Waker>& self) {
    std::weak_ptr<Waker> weak = self;
    auto strand = self->strand;
    return [weak, strand] {
      asio::post(strand, [weak] {
        if (auto w = weak.lock()) w->timer.cancel();
      });
    };
  }
};

// Wakes the loop once a value is sent on the kill switch or its sending side goes away, unless `stop` fires
// first. The loop reads the switch itself: this watch has a receiver of its own.
void watch_kill_switch(const std::shared_ptr<Waker>& waker, const async::WatchReceiver<bool>& kill_switch,
                       const async::CancellationSignal& stop) {
  asio::co_spawn(
      waker->strand,
      [wake = Waker::remote(waker), receiver = kill_switch, stop]() mutable -> asio::awaitable<void> {
        co_await receiver.changed_or_cancelled(stop);
        wake();
      },
      asio::detached);
}

enum class KillSwitchLook { Unchanged, Changed, Closed };

// A value sent since the last look is a change (and is now seen), whatever the value; otherwise a lost
// sending side is Closed. Closing is read first: every value sent before the close is then visible.
KillSwitchLook look(async::WatchReceiver<bool>& kill_switch) {
  const bool closed = kill_switch.closed();
  if (kill_switch.has_changed()) {
    kill_switch.borrow_and_update();
    return KillSwitchLook::Changed;
  }
  return closed ? KillSwitchLook::Closed : KillSwitchLook::Unchanged;
}

}  // namespace

struct StreamJob::State {
  protocol::ClientProtocol protocol;
  std::shared_ptr<const Clock> clock;
  std::unique_ptr<Converter> converter;
  FrameInputs frame;
  std::string batch;  // the events of one engine read, joined for their write

  asio::awaitable<StreamOutcome> run_on_strand(EventSink& sink);
  asio::awaitable<bool> write_events(EventSink& sink, TimePoint& last_write);
  void start_read(const std::shared_ptr<Waker>& waker);
  StreamOutcome client_gone(const EventSink& sink);
};

StreamJob::StreamJob(protocol::ClientProtocol protocol, std::shared_ptr<const Clock> clock, ConverterInputs converter,
                     FrameInputs frame) {
  if (!clock) clock = system_clock();
  auto made = make_converter(protocol, std::move(converter), clock);
  state_ = std::make_unique<State>(State{protocol, std::move(clock), std::move(made), std::move(frame), {}});
}
StreamJob::StreamJob(StreamJob&&) noexcept = default;
StreamJob& StreamJob::operator=(StreamJob&&) noexcept = default;
StreamJob::~StreamJob() {
  if (state_ && state_->frame.engine) state_->frame.engine->close();
}

asio::awaitable<StreamOutcome> StreamJob::run(EventSink& sink) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  co_return co_await async::awaited_on(std::move(strand), state_->run_on_strand(sink));
}

asio::awaitable<bool> StreamJob::State::write_events(EventSink& sink, TimePoint& last_write) {
  // The events waiting go out in one write. The quiet spell is counted from the moment they are handed to the
  // client, not from the end of the write: the client may already hold them (and act on them) before the write's
  // completion runs here.
  if (!converter->has_events()) co_return true;
  std::vector<std::string> events = converter->take_events();
  last_write = clock->now_monotonic();
  if (events.size() == 1) co_return co_await sink.write(events.front());
  batch.clear();
  for (const std::string& event : events) batch += event;
  co_return co_await sink.write(batch);
}

void StreamJob::State::start_read(const std::shared_ptr<Waker>& waker) {
  waker->read_in_flight = true;
  asio::co_spawn(
      waker->strand,
      [waker, engine = frame.engine]() -> asio::awaitable<void> {
        EngineRead item = co_await engine->read();
        waker->pending = std::move(item);
        waker->read_in_flight = false;
        waker->timer.cancel();
      },
      asio::detached);
}

StreamOutcome StreamJob::State::client_gone(const EventSink& sink) {
  // No closing events and no finish: the log guard's drop handling records the stream, with the reason the client's
  // connection gives when it stopped reading rather than went away.
  StreamLogGuard& guard = converter->guard();
  if (const auto stalled = sink.stopped_reading_for(); stalled && !guard.failure_text && !guard.completed) {
    guard.failure_text = client_stopped_reading_text(*stalled);
  }
  converter.reset();
  frame.engine->close();
  return StreamOutcome::ClientGone;
}

asio::awaitable<StreamOutcome> StreamJob::State::run_on_strand(EventSink& sink) {
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(asio::strand<asio::any_io_executor>(executor), clock);
  async::CancellationSignal stop_watching;
  watch_kill_switch(waker, frame.kill_switch, stop_watching);
  sink.watch_disconnect(Waker::remote(waker));
  struct Unwatch {
    async::CancellationSignal& stop_watching;
    EventSink& sink;
    ~Unwatch() {
      stop_watching.fire();
      sink.watch_disconnect(nullptr);
    }
  } unwatch{stop_watching, sink};

  const auto& limits = frame.limits;
  auto last_write = clock->now_monotonic();
  converter->open();
  if (!co_await write_events(sink, last_write)) co_return client_gone(sink);

  PrefillAdvanceTracker deadline_tracker(frame.prefill_witness);
  std::optional<PrefillAdvanceTracker> idle_tracker;
  auto first_token_deadline = add_saturating(converter->guard().start, limits.overall);
  std::optional<TimePoint> last_token;
  std::optional<TimePoint> idle_deadline;
  EngineTextBuffer text;
  EndKind end = EndKind::Completed;
  std::optional<std::string> failure;
  auto fail = [&](std::string why) {
    end = EndKind::Failed;
    failure = std::move(why);
  };

  bool reading = true;
  while (reading) {
    // The sources in their fixed order: kill switch, first-token deadline, content stall, engine stream.
    switch (look(frame.kill_switch)) {
      case KillSwitchLook::Changed:
        end = EndKind::Aborted;
        reading = false;
        continue;
      case KillSwitchLook::Closed:
        fail(std::string(kCancellationChannelClosed));
        reading = false;
        continue;
      case KillSwitchLook::Unchanged: break;
    }
    auto now = clock->now_monotonic();
    if (!last_token) {
      if (now >= first_token_deadline) {
        if (deadline_tracker.advanced()) {
          first_token_deadline = add_saturating(now, limits.overall);
          continue;
        }
        fail(first_token_budget_text(limits.overall));
        break;
      }
    } else if (now >= add_saturating(*last_token, limits.content_stall)) {
      fail(content_stall_text(limits.content_stall));
      break;
    }
    if (sink.disconnected()) co_return client_gone(sink);

    if (waker->pending) {
      EngineRead item = std::move(*waker->pending);
      waker->pending.reset();
      idle_deadline.reset();
      if (item.kind == EngineRead::Kind::End) break;
      if (item.kind == EngineRead::Kind::Error) {
        fail(rephrase_stream_read_error(item.error_class, item.error_text));
        break;
      }
      text.push(item.bytes);
      bool token_read = false;
      while (auto line = text.take_line()) {
        ChunkLine verdict = read_engine_sse_line(*line);
        if (verdict.kind == LineKind::Done) {
          reading = false;
          break;
        }
        if (verdict.kind != LineKind::Json) continue;
        if (verdict.chunk.engine_error) {
          // Ending as completed would report the engine's failure to the client as a finished reply.
          fail(std::move(*verdict.chunk.engine_error));
          reading = false;
          break;
        }
        token_read = converter->handle_chunk(verdict.chunk) || token_read;
      }
      // The chunks of one read arrived together: one instant stands for all of them.
      if (token_read) last_token = clock->now_monotonic();
      // Everything converted from one read goes out together; events of a read that ended the stream go out
      // with the closing ones.
      if (reading && !co_await write_events(sink, last_write)) co_return client_gone(sink);
      continue;
    }

    if (!waker->read_in_flight) {
      start_read(waker);
      // A read that needs no wait (what the engine sent is already buffered) completes inside the call.
      if (waker->pending) continue;
    }
    if (!idle_deadline) {
      if (!idle_tracker) idle_tracker.emplace(frame.prefill_witness);
      idle_deadline = add_saturating(now, limits.idle_gap);
    }
    if (now >= *idle_deadline) {
      if (idle_tracker->advanced()) {
        idle_deadline = add_saturating(now, limits.idle_gap);
      } else {
        fail(idle_gap_text(limits.idle_gap, idle_tracker->advanced_at_least_once()));
        break;
      }
    }
    auto keepalive_at = add_saturating(last_write, frame.keepalive_every);
    if (now >= keepalive_at) {
      last_write = now;
      if (!co_await sink.write(keepalive_event(protocol))) co_return client_gone(sink);
      continue;
    }
    auto timer_at = last_token ? add_saturating(*last_token, limits.content_stall) : first_token_deadline;
    waker->timer.expires_at(std::min({timer_at, *idle_deadline, keepalive_at}));
    co_await waker->timer.wait();
  }

  // An engine stopped on purpose under the stream fails it as it would have crashed: the client and the Live Log are
  // told what was done instead.
  if (end == EndKind::Failed && frame.stopped_on_purpose) {
    if (auto note = frame.stopped_on_purpose()) {
      failure = std::move(*note);
      converter->guard().stopped_on_purpose = true;
    }
  }
  converter->close(end, std::move(failure));
  if (!co_await write_events(sink, last_write)) co_return client_gone(sink);
  converter->finish();
  converter.reset();
  frame.engine->close();
  co_return StreamOutcome::Finished;
}

}  // namespace zv::stream
