/*
 * Carries one calibration request to an engine and back, and turns its timings into throughput
 * samples. probe_exchange registers the request as a stream, then races three awaitables: the
 * stream's kill switch, post_and_read and a timer. post_and_read hands the post, not yet awaited,
 * to the caller's admission function and, once a head comes back, reads the body to its end. The
 * other functions build the body, word the status and convert times.
 */
#include "llama_calibration/calibration_probe.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>

#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"
#include "context/app_ctx.hpp"
#include "finalize/throughput_tracker.hpp"
#include "json/json.hpp"
#include "stream/stream_registry.hpp"

namespace zv::llama_calibration {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

asio::awaitable<Result<EngineReply>> post_and_read(engine::EngineClient& client, engine::EngineCall call,
                                                   AdmittedPost admit) {
  auto posting = client.post(std::move(call));
  // The post is handed over unawaited, so `admit` decides when it runs; a queue time-out comes
  // back in place of a head.
  auto admitted = admit(std::move(posting));
  auto outcome = co_await std::move(admitted);
  if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&outcome)) {
    co_return fail(
        fmt::format("calibration probe couldn't get an admission slot (the model is busy with real traffic): {}",
                    timed_out->message()));
  }
  // An HTTP error status is no failure at this level: it is returned with the body, and the caller
  // judges it.
  auto& head = std::get<Result<engine::EngineHead>>(outcome);
  if (!head) co_return fail(fmt::format("request failed: {}", head.error()));
  auto body = co_await engine::read_whole_body(*head->body);
  if (!body) co_return fail(fmt::format("request failed: {}", body.error()));
  co_return EngineReply{head->status, std::move(body).value()};
}

}  // namespace

asio::awaitable<Result<EngineReply>> probe_exchange(context::AppCtx& ctx, engine::EngineClient& client,
                                                    const std::string& alias, engine::EngineCall call,
                                                    AdmittedPost admit, double limit_secs) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = ctx.clock->now_monotonic();
  auto registered = ctx.services.streams->register_stream(alias);
  auto kill_switch = std::move(registered.cancel);

  async::ClockTimer limit(co_await asio::this_coro::executor, ctx.clock);
  limit.expires_at(start +
                   std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(limit_secs)));
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto changed = kill_switch.changed();
  auto request = post_and_read(client, std::move(call), std::move(admit));
  auto expired = limit.wait();
  // The first awaitable to finish cancels the others, and the index names the winner: 0 the kill
  // switch, 1 the reply, 2 the time limit. Reordering the operands would break the tests below.
  auto racing = async::on_strand(std::move(changed) || std::move(request) || std::move(expired));
  auto raced = co_await std::move(racing);
  // The kill switch is looked at first: an abort that arrives with the reply wins.
  if (raced.index() == 0 || kill_switch.has_changed() || kill_switch.closed()) {
    // A change seen on the switch, or a wait that ended with true, is an abort. A wait that ended
    // with false, or a closed channel without a change, gives the internal error instead.
    if (kill_switch.has_changed() || (raced.index() == 0 && std::get<0>(raced))) {
      co_return fail("calibration probe aborted via the kill switch (POST /api/models/:alias/abort-streams)");
    }
    co_return fail("internal: calibration's own cancellation channel closed unexpectedly");
  }
  if (raced.index() == 2) {
    co_return fail(fmt::format("request failed: no complete reply within the {}s limit", limit_secs));
  }
  co_return std::move(std::get<1>(raced));
}

std::string probe_body(const std::string& model, const std::string& prompt, std::uint64_t max_tokens) {
  json::Value message = json::Value::object();
  message["content"] = prompt;
  message["role"] = "user";
  json::Value body = json::Value::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = json::Value::array({std::move(message)});
  body["model"] = model;
  // Without streaming the reply is one JSON document, which the llama.cpp run parses whole to read
  // the timings.
  body["stream"] = false;
  return json::dump(body);
}

std::string status_with_reason(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

void report_probe_throughput(context::AppCtx& ctx, const calibration::ProbeTimings& t, double probe_secs) {
  auto& tracker = *ctx.services.throughput;
  // One reading serves all the samples, so the parts of one probe share the same end time.
  const std::uint64_t now = unix_ms_now(ctx);
  tracker.push_sample(t.prompt_n, whole_ms(t.prefill_s), finalize::SampleKind::Prefill, false, now);
  if (t.decode) {
    tracker.push_sample(t.decode->generated_tokens, whole_ms(t.decode->elapsed_s), finalize::SampleKind::Decode, false,
                        now);
  }
  tracker.push_sample(0, whole_ms(probe_secs), finalize::SampleKind::Request, true, now);
}

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::uint64_t whole_ms(double seconds) {
  // Written as a negation so that NaN, for which `seconds > 0` is false, also ends here.
  if (!(seconds > 0)) return 0;
  const double ms = seconds * 1000;
  // The bound is 2^64: converting a double that large to uint64_t is undefined, so the result
  // saturates. Below it the fraction is cut, so 1.2345 s gives 1234 ms.
  if (ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_ms_now(const context::AppCtx& ctx) {
  const auto since_epoch = ctx.clock->now_wall().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The count is signed; without this test a clock set before 1970 would wrap to a huge unsigned
  // number.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace zv::llama_calibration
