#include "stream/stream_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace zv::stream {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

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

using Clock = MonoClock;
using guard::reliability::PrefillAdvanceTracker;

// A limit too large to add to the current instant never passes.
Clock::time_point add_saturating(Clock::time_point at, std::chrono::milliseconds d) {
  auto room = Clock::time_point::max() - at;
  if (d >= room) return Clock::time_point::max();
  return at + d;
}

// What the reading task and the outside world share with the loop; lives on the loop's strand.
struct Waker {
  explicit Waker(asio::strand<asio::any_io_executor> strand) : strand(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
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

}  // namespace

struct StreamJob::State {
  protocol::ClientProtocol protocol;
  std::unique_ptr<Converter> converter;
  FrameInputs frame;

  asio::awaitable<StreamOutcome> run_on_strand(EventSink& sink);
  asio::awaitable<bool> write_events(EventSink& sink, Clock::time_point& last_write);
  void start_read(const std::shared_ptr<Waker>& waker);
  StreamOutcome client_gone();
};

StreamJob::StreamJob(protocol::ClientProtocol protocol, ConverterInputs converter, FrameInputs frame)
    : state_(
          std::make_unique<State>(State{protocol, make_converter(protocol, std::move(converter)), std::move(frame)})) {}
StreamJob::StreamJob(StreamJob&&) noexcept = default;
StreamJob& StreamJob::operator=(StreamJob&&) noexcept = default;
StreamJob::~StreamJob() {
  if (state_ && state_->frame.engine) state_->frame.engine->close();
}

asio::awaitable<StreamOutcome> StreamJob::run(EventSink& sink) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, state_->run_on_strand(sink), asio::use_awaitable);
}

asio::awaitable<bool> StreamJob::State::write_events(EventSink& sink, Clock::time_point& last_write) {
  for (std::string& event : converter->take_events()) {
    if (!co_await sink.write(event)) co_return false;
    last_write = Clock::now();
  }
  co_return true;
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

StreamOutcome StreamJob::State::client_gone() {
  // No closing events and no finish: the log guard's drop handling records the stream.
  converter.reset();
  frame.engine->close();
  return StreamOutcome::ClientGone;
}

asio::awaitable<StreamOutcome> StreamJob::State::run_on_strand(EventSink& sink) {
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(asio::strand<asio::any_io_executor>(executor));
  frame.kill_switch.set_waker(Waker::remote(waker));
  sink.watch_disconnect(Waker::remote(waker));
  struct Unwatch {
    FrameInputs& frame;
    EventSink& sink;
    ~Unwatch() {
      frame.kill_switch.set_waker(nullptr);
      sink.watch_disconnect(nullptr);
    }
  } unwatch{frame, sink};

  const auto& limits = frame.limits;
  auto last_write = Clock::now();
  converter->open();
  if (!co_await write_events(sink, last_write)) co_return client_gone();

  PrefillAdvanceTracker deadline_tracker(frame.prefill_witness);
  std::optional<PrefillAdvanceTracker> idle_tracker;
  auto first_token_deadline = add_saturating(converter->guard().start, limits.overall);
  std::optional<Clock::time_point> last_token;
  std::optional<Clock::time_point> idle_deadline;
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
    switch (frame.kill_switch.look()) {
      case KillSwitchReceiver::State::Changed:
        end = EndKind::Aborted;
        reading = false;
        continue;
      case KillSwitchReceiver::State::Closed:
        fail(std::string(kCancellationChannelClosed));
        reading = false;
        continue;
      case KillSwitchReceiver::State::Unchanged: break;
    }
    auto now = Clock::now();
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
    if (sink.disconnected()) co_return client_gone();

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
      while (auto line = text.take_line()) {
        LineVerdict verdict = parse_cf_sse_line(*line);
        if (verdict.kind == LineKind::Done) {
          reading = false;
          break;
        }
        if (verdict.kind != LineKind::Json) continue;
        if (auto engine_error = engine_error_in_stream(verdict.value)) {
          // Ending as completed would report the engine's failure to the client as a finished reply.
          fail(std::move(*engine_error));
          reading = false;
          break;
        }
        if (converter->handle_chunk(verdict.value)) last_token = Clock::now();
        if (!co_await write_events(sink, last_write)) co_return client_gone();
      }
      continue;
    }

    if (!waker->read_in_flight) start_read(waker);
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
      if (!co_await sink.write(keepalive_event(protocol))) co_return client_gone();
      last_write = Clock::now();
      continue;
    }
    auto timer_at = last_token ? add_saturating(*last_token, limits.content_stall) : first_token_deadline;
    waker->timer.expires_at(std::min({timer_at, *idle_deadline, keepalive_at}));
    co_await waker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  converter->close(end, std::move(failure));
  if (!co_await write_events(sink, last_write)) co_return client_gone();
  converter->finish();
  converter.reset();
  frame.engine->close();
  co_return StreamOutcome::Finished;
}

// ------------------------------------------------------------------------------------------- engine over HTTP

namespace {

ReadErrorClass classify(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::not_connected) return ReadErrorClass::Connect;
  if (ec == asio::error::timed_out || ec == beast::error::timeout) return ReadErrorClass::Timeout;
  if (ec == asio::error::operation_aborted) return ReadErrorClass::Other;
  // Everything else happened while reading or decoding the body: a reset, an early end, bad framing.
  return ReadErrorClass::Body;
}

class HttpEngineBody final : public EngineBody {
 public:
  HttpEngineBody(beast::tcp_stream stream, beast::flat_buffer buffer,
                 std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {}

  asio::awaitable<EngineRead> read() override {
    if (deferred_) co_return std::exchange(deferred_, std::nullopt).value();
    for (;;) {
      if (parser_->is_done()) co_return EngineRead{EngineRead::Kind::End, {}, {}, {}};
      auto& body = parser_->get().body();
      body.data = block_.data();
      body.size = block_.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      std::size_t produced = block_.size() - parser_->get().body().size;
      std::optional<EngineRead> error;
      if (ec) error = EngineRead{EngineRead::Kind::Error, {}, classify(ec), ec.message()};
      if (produced > 0) {
        deferred_ = std::move(error);
        co_return EngineRead{EngineRead::Kind::Bytes, std::string(block_.data(), produced), {}, {}};
      }
      if (error) co_return std::move(*error);
    }
  }

  void close() override {
    boost::system::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::array<char, 16384> block_{};
  std::optional<EngineRead> deferred_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<EngineBody>>> open_engine_stream(std::string host, std::uint16_t port,
                                                                        std::string target, std::string body) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) co_return fail(fmt::format("The engine address {} is not an IP address.", host));
  std::tie(ec) =
      co_await stream.async_connect(asio::ip::tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(fmt::format("Could not connect to the local model server: {}.", ec.message()));

  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, fmt::format("{}:{}", host, port));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "text/event-stream");
  request.body() = std::move(body);
  request.prepare_payload();
  std::tie(ec, std::ignore) = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(fmt::format("Could not send the request to the local model server: {}.", ec.message()));

  beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->body_limit(boost::none);
  std::tie(ec, std::ignore) =
      co_await http::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(fmt::format("The local model server sent no response header: {}.", ec.message()));
  auto status = parser->get().result_int();
  if (status != 200) co_return fail(fmt::format("The local model server answered with HTTP status {}.", status));
  co_return std::shared_ptr<EngineBody>(
      std::make_shared<HttpEngineBody>(std::move(stream), std::move(buffer), std::move(parser)));
}

}  // namespace zv::stream
