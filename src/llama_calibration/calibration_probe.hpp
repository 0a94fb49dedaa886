#pragma once
// What both engines' calibration probes share: the request sent under its model's admission and the probe's time
// limit, raced against the kill switch of the stream the probe registers, its reply read whole; the probe's
// samples in the throughput window; the probe body; and the clock readings of a run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "admission/admission_services.hpp"
#include "calibration/calibration_plan.hpp"
#include "engine/engine_client.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::llama_calibration {

struct EngineReply {
  unsigned status = 0;
  std::string body;
};

using PostOutcome = std::variant<Result<engine::EngineHead>, admission::QueueWaitTimedOut>;
// Runs the post under the model's admission: its head, or the queue's time-out.
using AdmittedPost =
    std::function<boost::asio::awaitable<PostOutcome>(boost::asio::awaitable<Result<engine::EngineHead>>)>;

// The exchange of one probe: registered as a stream under `alias` so the model's stream abort stops it, limited to
// `limit_secs` from the registration (admission wait included). The error is the failure's sentence.
boost::asio::awaitable<Result<EngineReply>> probe_exchange(context::AppCtx& ctx, engine::EngineClient& client,
                                                           const std::string& alias, engine::EngineCall call,
                                                           AdmittedPost admit, double limit_secs);

// {"max_tokens", "messages": [{"content", "role": "user"}], "model", "stream": false}, compact.
std::string probe_body(const std::string& model, const std::string& prompt, std::uint64_t max_tokens);

// "<code> <reason phrase>", e.g. "503 Service Unavailable".
std::string status_with_reason(unsigned status);

// The probe's prefill, its decode when there is one, and the finished request, all ending now.
void report_probe_throughput(context::AppCtx& ctx, const calibration::ProbeTimings& t, double probe_secs);

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);
// Seconds as whole milliseconds: negative and NaN give 0.
std::uint64_t whole_ms(double seconds);
// The wall clock in milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_ms_now(const context::AppCtx& ctx);

}  // namespace zv::llama_calibration
