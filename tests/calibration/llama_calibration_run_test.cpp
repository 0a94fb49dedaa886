// The llama.cpp calibration run against a stand-in engine on loopback: the refusals before any probe, the probe
// body and the engine's timing report, failed points, a server restart in the middle of a run, a cancel, and
// what the run task stores and reports.
#include "llama_calibration/llama_calibration_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <thread>

#include "async/async_mutex.hpp"
#include "calibration/calibrator.hpp"
#include "engine/engine_client.hpp"
#include "state/app_state.hpp"
#include "stream/stream_registry.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::calibration {
namespace {

namespace asio = boost::asio;
using engine::llama::ServerStatus;
using settings::ServerState;
using testing::StandInEngine;

// Drives the llama.cpp calibration run, and the task around it, against a scripted HTTP engine.
// Tests queue replies in ladder order, then call measure() for the bare outcome or run_task() for
// what reaches the calibrator, the state and the log. The run reads the fixture's status at its
// start and before each point, so a hook on those reads can change the server or request a cancel
// at a chosen point. Replies that one run leaves unused stay queued for the next run of the same
// test.
const std::string kJson = "@@content-type application/json\n";

// An engine reply whose prefill took `ms` for `prompt_n` tokens, with `predicted_n` tokens generated.
std::string reply(std::uint64_t prompt_n, double prompt_ms, std::uint64_t predicted_n = 40) {
  // There is no prompt_per_second, so the run has to compute the prefill rate itself. The decode
  // time and rate are fixed and agree only for the default 40 tokens (40 in 0.4 s is 100 tok/s);
  // with another predicted_n only the count matters to the tests.
  return kJson + json::dump(json::Value{{"choices", json::Value::array()},
                                        {"timings", json::Value{{"prompt_n", prompt_n},
                                                                {"prompt_ms", prompt_ms},
                                                                {"cache_n", 0},
                                                                {"predicted_n", predicted_n},
                                                                {"predicted_ms", 400.0},
                                                                {"predicted_per_second", 100.0}}}});
}

// Holds one running server, one model and one scripted engine; each test changes only the part it
// is about.
class LlamaCalibrationRun : public ::testing::Test {
 protected:
  LlamaCalibrationRun() {
    ctx_->llama_calibrator = std::make_shared<LlamaCalibrator>();
    ctx_->mlx_calibrator = std::make_shared<MlxCalibrator>();
    ctx_->calibration_lock = std::make_shared<async::AsyncMutex>();
    spec_.id = "tiny-gguf";
    spec_.claude_alias = "claude-tiny-gg";
    spec_.display_name = "Tiny GGUF";
    spec_.engine_build = &models::default_llama_engine_build();
    status_.state = ServerState::running;
    status_.model_id = spec_.id;
    // The run compares later loads with the one it saw first, so a changed number means a restart
    // even while the state still says running.
    status_.load_generation = 1;
    status_.real_n_ctx_per_slot = 3000;  // ladder 300, 750, 1500, 2250, 2700, 3000
    // Sends the probes to the scripted engine instead of a real server.
    status_.port = engine_.port();
  }

  // The server as the run sees it: `on_status` may change what the next status read returns.
  llama_calibration::LlamaServerAccess access() {
    llama_calibration::LlamaServerAccess a;
    a.status = [this](std::string) -> asio::awaitable<ServerStatus> {
      // Counted before the hook is called, so the hook sees 1 for the first read. The status is
      // copied out after the hook, so a change made there already shows in that same read.
      ++status_reads_;
      if (on_status_) on_status_(status_reads_);
      co_return status_;
    };
    a.api_key = [](const std::string&) { return std::string("launch-key"); };
    // With no executable to ask, no build probe is started from here; the record still gets its
    // tuning signature.
    a.binary = []() -> asio::awaitable<std::optional<std::filesystem::path>> { co_return std::nullopt; };
    return a;
  }

  // Runs only the measuring, without the task's claim, storing or closing log line. The access
  // object is a local that outlives run_to_end, which matters because its status callback is a
  // coroutine that uses its captures.
  llama_calibration::LlamaRunOutcome measure() {
    auto server = access();
    return testing::run_to_end(llama_calibration::run_calibration(*ctx_, spec_, server));
  }

  // Claims the model in the calibrator, then drives the whole task to its end, so status, state
  // and log can be checked right after it returns. It can be called again in one test, since a
  // finished task gives up the claim.
  void run_task() {
    ctx_->llama_calibrator->try_start(spec_.id);
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame. The spec is passed as a pointer and stays valid because the fixture
    // owns it.
    auto task = [](std::shared_ptr<context::AppCtx> ctx, const models::LlamaModelSpec* spec,
                   llama_calibration::LlamaServerAccess server) -> asio::awaitable<bool> {
      co_await llama_calibration::run_llama_calibration_task(std::move(ctx), spec, std::move(server));
      co_return true;
    };
    testing::run_to_end(task(ctx_, &spec_, access()));
  }

  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    // Each entry goes to the front, which turns the newest-first log into the order of events:
    // lines[0] is the first message and back() the last.
    for (const auto& e : testing::log_with(*ctx_, "llama_calibration")) out.insert(out.begin(), e.summary);
    return out;
  }

  // Queues good replies for the first `count` ladder points, at most six. Each takes a tenth of a
  // millisecond per token, so 300 tokens take 30 ms and the points lie exactly on a straight line.
  void script_points(std::size_t count) {
    const std::uint64_t sizes[] = {300, 750, 1500, 2250, 2700, 3000};
    for (std::size_t i = 0; i < count; ++i) engine_.push_script(reply(sizes[i], static_cast<double>(sizes[i]) / 10));
  }

  // The order of these members matters: the context is built from the directory and the clock, and
  // is destroyed before the directory.
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = testing::make_test_ctx(dir_.path, clock_);
  StandInEngine engine_;
  models::LlamaModelSpec spec_;
  ServerStatus status_;
  // Goes on counting across runs, so a test that uses a read number in a second run must set it
  // back to 0 first.
  int status_reads_ = 0;
  std::function<void(int)> on_status_;
};

TEST_F(LlamaCalibrationRun, RefusesAServerThatIsNotReadyBeforeAnyProbe) {
  const std::string not_ready =
      "the llama.cpp server reports Running but has no real, live per-slot context ceiling recorded yet — refusing "
      "to calibrate against an unverified ceiling; stop the model and load it again, then calibrate";
  const struct {
    ServerState state;
    bool ctx;
    bool port;
    std::string reason;
  } cases[] = {
      {ServerState::stopped, true, true,
       "the llama.cpp server must be Running for 'tiny-gguf' before calibration can dispatch real requests — current "
       "state: Stopped"},
      {ServerState::failed, true, true,
       "the llama.cpp server must be Running for 'tiny-gguf' before calibration can dispatch real requests — current "
       "state: Failed"},
      {ServerState::running, false, true, not_ready},
      {ServerState::running, true, false,
       "the llama.cpp server reports Running but has no real, allocated port recorded — stop the model and load it "
       "again, then calibrate"},
  };
  for (const auto& c : cases) {
    // Each row spoils one condition and leaves the others good, so the reason can only come from
    // that condition. The stopped and failed rows keep their context and port, which shows that
    // the state alone is enough to refuse.
    status_.state = c.state;
    status_.real_n_ctx_per_slot = c.ctx ? std::optional<std::uint64_t>(3000) : std::nullopt;
    status_.port = c.port ? std::optional<std::uint16_t>(engine_.port()) : std::nullopt;
    auto outcome = measure();
    ASSERT_TRUE(std::holds_alternative<llama_calibration::LlamaRunFailure>(outcome));
    EXPECT_EQ(std::get<llama_calibration::LlamaRunFailure>(outcome).reason, c.reason);
  }
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(LlamaCalibrationRun, MeasuresTheLadderAndFitsTheEnginesOwnTimings) {
  script_points(6);
  auto outcome = measure();
  // The message is evaluated only when the assertion fails, which is when the outcome does hold a
  // failure; evaluated on success, this std::get would throw.
  ASSERT_TRUE(std::holds_alternative<LlamaCalibrationRecord>(outcome))
      << std::get<llama_calibration::LlamaRunFailure>(outcome).reason;
  const auto& record = std::get<LlamaCalibrationRecord>(outcome);
  EXPECT_EQ(record.target_point_count, 6u);
  ASSERT_EQ(record.prefill_samples.size(), 6u);
  EXPECT_EQ(record.prefill_samples[0].prompt_tokens, 300u);
  EXPECT_NEAR(record.prefill_samples[0].elapsed_s, 0.03, 1e-12);
  EXPECT_NEAR(record.prefill_samples[0].rate_tok_s, 10'000, 1e-6);  // computed: no prompt_per_second
  // The fit has the form a * tokens^b in seconds. At 0.1 ms per token the exponent is 1 and the
  // factor 0.0001: 0.0001 * 300 gives the 0.03 s above.
  EXPECT_NEAR(record.prefill_fit.b, 1.0, 1e-9);
  EXPECT_NEAR(record.prefill_fit.a, 0.0001, 1e-9);
  EXPECT_EQ(record.decode_samples.size(), 6u);
  EXPECT_EQ(record.decode_tok_s_mean, 100);
  EXPECT_EQ(record.real_n_ctx_per_slot_at_measurement, 3000u);
  ASSERT_TRUE(record.provenance);
  EXPECT_TRUE(record.provenance->tuning_signature);

  // Every probe: the body's members in byte order, nothing else, the launch key and the filler of its size.
  const auto requests = engine_.requests();
  // One request per point: the run sends no warm-up and no retry.
  ASSERT_EQ(requests.size(), 6u);
  auto body = json::parse(requests[0].body).value();
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_TRUE(requests[0].body.starts_with(
      R"({"max_tokens":500,"messages":[{"content":"Zorvane llama.cpp calibration probe, nonce=)"));
  EXPECT_TRUE(requests[0].body.ends_with(R"(","role":"user"}],"model":"tiny-gguf","stream":false})"));
  // The nonce differs from run to run, so it is cut out of the prompt that was sent and the filler
  // is built again around it. The fixed text up to "nonce=" is 43 characters long and the nonce
  // takes the next 36.
  EXPECT_EQ(
      body["messages"][0]["content"].get<std::string>(),
      synthetic_filler_prompt(LLAMA_FILLER, 300, body["messages"][0]["content"].get<std::string>().substr(43, 36)));

  const auto lines = summaries();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "calibration point ~300 tokens (10% of the real 3000-token per-slot ceiling): real prompt_tokens=300 "
            "cached_tokens=0 prefill=0.03s (10000.0 tok/s), decode 40 tokens in 0.40s (100.0 tok/s)");
}

TEST_F(LlamaCalibrationRun, FailedPointsAreLoggedAndTheRunGoesOn) {
  // The first four replies fail in different ways: an HTTP error, no timings, timings without
  // prompt_ms, and broken JSON.
  engine_.push_script("@@status 500\n@@content-type text/plain\nslot unavailable");
  engine_.push_script(kJson + R"({"choices":[]})");
  engine_.push_script(kJson + R"({"timings":{"prompt_n":5}})");
  engine_.push_script(kJson + "{not json");
  // This answers the fifth point, whose target is 2700, because four replies were used up before
  // it; the next one answers the 3000 point. The log lines name the target, not the scripted
  // prompt_n.
  engine_.push_script(reply(2250, 225, 31));
  engine_.push_script(reply(2700, 270, 0));
  auto outcome = measure();
  // Two good points of different sizes make a fit.
  ASSERT_TRUE(std::holds_alternative<LlamaCalibrationRecord>(outcome));
  EXPECT_EQ(std::get<LlamaCalibrationRecord>(outcome).prefill_samples.size(), 2u);
  // A point can be good for prefill and useless for decode: 31 generated tokens are too few and 0
  // give nothing, yet both prefill times count.
  EXPECT_TRUE(std::get<LlamaCalibrationRecord>(outcome).decode_samples.empty());
  const auto lines = summaries();
  // Four failures, two measured points, and one extra line for the 31-token decode sample, which
  // follows the line of its own point.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "calibration point ~300 tokens failed: llama-server returned 500 Internal Server Error: slot unavailable — "
            "continuing with the remaining point(s)");
  EXPECT_EQ(lines[1],
            "calibration point ~750 tokens failed: response had no real 'timings' object — this llama-server build "
            "may not report it, and calibration refuses to fabricate elapsed-time data — continuing with the "
            "remaining point(s)");
  EXPECT_EQ(lines[2],
            "calibration point ~1500 tokens failed: timings.prompt_ms was missing from the real response — continuing "
            "with the remaining point(s)");
  EXPECT_TRUE(lines[3].starts_with("calibration point ~2250 tokens failed: response wasn't valid JSON: ")) << lines[3];
  EXPECT_EQ(lines[5],
            "decode sample at ~2700 tokens generated only 31 token(s) — too short to describe a real generation rate, "
            "so it is not counted toward this model's decode figure");
  EXPECT_TRUE(lines[6].starts_with("calibration point ~3000 tokens (100% of the real 3000-token per-slot ceiling)"))
      << lines[6];
  EXPECT_EQ(lines[6].find("decode"), std::string::npos);  // predicted_n 0: no decode part
}

TEST_F(LlamaCalibrationRun, TheKillSwitchFailsOnlyTheProbeInFlight) {
  // The gate directive has to stand among the header lines, so the header is cut off the
  // ready-made reply and written again with the gate after it.
  engine_.push_script(kJson + "@@gate\n" + reply(300, 30).substr(kJson.size()));
  // Seven replies are now queued for six points, so the last one is never asked for.
  script_points(6);
  // The dashboard's stream abort, sent while the first probe waits for its reply.
  std::thread aborter([this] {
    // measure() blocks the test's thread, so the abort has to come from another one. Waiting for
    // the gate makes sure that the first probe is in flight; the gate is then opened whether or
    // not that wait succeeded, so the engine is not left holding the reply.
    if (engine_.wait_for_gate(1, 30'000)) ctx_->services.streams->abort_all("claude-tiny-gg");
    engine_.open_gate();
  });
  auto outcome = measure();
  aborter.join();
  ASSERT_TRUE(std::holds_alternative<LlamaCalibrationRecord>(outcome));
  // Only the first point is lost: the abort does not carry over to the probes sent after it.
  EXPECT_EQ(std::get<LlamaCalibrationRecord>(outcome).prefill_samples.size(), 5u);
  EXPECT_EQ(summaries()[0],
            "calibration point ~300 tokens failed: calibration probe aborted via the kill switch (POST "
            "/api/models/:alias/abort-streams) — continuing with the remaining point(s)");
}

TEST_F(LlamaCalibrationRun, AServerRestartEndsTheMeasuringWithThePointsTakenBeforeIt) {
  script_points(6);
  // Reads: 1 at the start, then one before each point; the server comes back with a new load before point 3.
  on_status_ = [this](int read) {
    if (read == 4) status_.load_generation = 2;
  };
  auto outcome = measure();
  ASSERT_TRUE(std::holds_alternative<LlamaCalibrationRecord>(outcome));
  const auto& record = std::get<LlamaCalibrationRecord>(outcome);
  EXPECT_EQ(record.prefill_samples.size(), 2u);
  // The record keeps the planned number of points beside the two that were measured, which is how
  // a partial run can be told from a full one.
  EXPECT_EQ(record.target_point_count, 6u);
  // The third probe was never sent: the status is checked before the request, not after it.
  EXPECT_EQ(engine_.requests().size(), 2u);
  const auto lines = summaries();
  EXPECT_EQ(lines.back(),
            "the model server for 'tiny-gguf' was restarted or stopped after 2/6 real points (state Running, load #1 "
            "-> #2) — stopping with the points measured BEFORE it, rather than mixing in numbers from a different, "
            "freshly-cold residency");

  // A server that stopped before the first point leaves nothing to fit.
  status_.load_generation = 1;
  // Counting starts again so that read 2 is the one before the first point of this second run.
  status_reads_ = 0;
  on_status_ = [this](int read) {
    // The load number stays at 1 here, hence "#1 -> #1" in the message: a change of state ends the
    // run by itself.
    if (read == 2) status_.state = ServerState::stopped;
  };
  auto stopped = measure();
  ASSERT_TRUE(std::holds_alternative<llama_calibration::LlamaRunFailure>(stopped));
  EXPECT_EQ(summaries().back(),
            "the model server for 'tiny-gguf' was restarted or stopped after 0/6 real points (state Stopped, load #1 "
            "-> #1) — stopping with the points measured BEFORE it, rather than mixing in numbers from a different, "
            "freshly-cold residency");
}

TEST_F(LlamaCalibrationRun, TheTaskStoresThePartialRecordOfACancelledRunAndTheFailureOfAnother) {
  script_points(6);
  // The cancel arrives while the third point is measured; the run sees it before the fourth.
  on_status_ = [this](int read) {
    // Three points are stored, while a restart seen at this same read leaves two: a cancel lets
    // the point that is about to be measured finish, and a restart does not.
    if (read == 4) ctx_->llama_calibrator->request_cancel(spec_.id);
  };
  run_task();
  const auto status = ctx_->llama_calibrator->status(spec_.id);
  // A cancelled run with enough samples counts as done, not as failed or idle, because its partial
  // record was stored.
  EXPECT_EQ(status.step, CalibrationStep::done);
  EXPECT_FALSE(ctx_->llama_calibrator->is_calibrating(spec_.id));
  const auto stored = ctx_->state->get_llama_calibration(spec_.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->prefill_samples.size(), 3u);
  auto lines = summaries();
  EXPECT_EQ(lines.front(),
            "Starting real latency calibration for Tiny GGUF — this dispatches several real requests directly at the "
            "model and will contend with any concurrent real inference traffic; best run when idle");
  // The measuring logs why it stopped, then the task logs what became of the data, so these two
  // lines come last in this order.
  EXPECT_EQ(lines[lines.size() - 2],
            "calibration stopped by the user after 3/6 real points — keeping whatever complete points were measured");
  EXPECT_EQ(lines.back(),
            "Calibration for Tiny GGUF (stopped by you) finished with PARTIAL data — 3/6 real prefill sample(s) "
            "collected and persisted (see any warnings above for why) — the resulting fit was measured over a narrower "
            "range than intended and may be less precise, especially near the top of the model's real context");

  // A later run that fails keeps that record and stores its reason beside it.
  on_status_ = {};
  // The run is refused at its first status read, so the three replies left from the cancelled run
  // are not touched.
  status_.state = ServerState::stopped;
  run_task();
  const std::string reason =
      "the llama.cpp server must be Running for 'tiny-gguf' before calibration can dispatch real requests — current "
      "state: Stopped";
  EXPECT_EQ(ctx_->llama_calibrator->status(spec_.id).step, CalibrationStep::failed);
  EXPECT_EQ(ctx_->llama_calibrator->status(spec_.id).error, reason);
  ASSERT_TRUE(ctx_->state->get_llama_calibration_failure(spec_.id));
  EXPECT_EQ(ctx_->state->get_llama_calibration_failure(spec_.id)->reason, reason);
  // A failure is stored beside the record and does not replace or clear it.
  EXPECT_EQ(ctx_->state->get_llama_calibration(spec_.id), stored);
  EXPECT_EQ(summaries().back(), "Calibration for Tiny GGUF failed: " + reason);
}

// A run whose every generation was too short has no decode rate: it never replaces a record as "0.0 tok/s", whether
// the user stopped it or it ran to its end, and the Live Log says why.
TEST_F(LlamaCalibrationRun, ARunWithoutADecodeSampleKeepsTheEarlierRecord) {
  script_points(6);
  run_task();
  // A full, good record is the baseline: both runs below must leave it exactly as it is.
  const auto earlier = ctx_->state->get_llama_calibration(spec_.id);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(earlier->decode_samples.size(), 6u);

  const std::uint64_t sizes[] = {300, 750, 1500, 2250, 2700, 3000};
  // The prefill times are good and would make a fit; only the 31-token generations are too short,
  // so the decode rate alone decides the outcome.
  for (const auto size : sizes) engine_.push_script(reply(size, static_cast<double>(size) / 10, 31));
  status_reads_ = 0;
  on_status_ = [this](int read) {
    if (read == 4) ctx_->llama_calibrator->request_cancel(spec_.id);
  };
  run_task();
  // Stopped by the user with nothing worth storing, the run goes back to idle. The same lack of
  // decode samples in a run that reaches its end is a failure, as the next part shows.
  EXPECT_EQ(ctx_->llama_calibrator->status(spec_.id).step, CalibrationStep::idle);
  EXPECT_EQ(ctx_->state->get_llama_calibration(spec_.id), earlier);
  EXPECT_EQ(summaries().back(),
            "Calibration for Tiny GGUF (stopped by you) ended before any usable decode sample was measured \u2014 not "
            "stored, since a record claiming 0.0 tok/s decode would make this model's time-outs wrong; the existing "
            "6-point calibration is still in effect");

  // Three 31-token replies are still queued from the cancelled run, so this run gets those first
  // and then three with no generated tokens. It covers both the "too short" and the "missing" case
  // of the reason below.
  for (const auto size : sizes) engine_.push_script(reply(size, static_cast<double>(size) / 10, 0));
  on_status_ = {};
  run_task();
  const std::string reason =
      "no usable decode sample was measured (every generation was missing or too short), so there is no decode rate "
      "to store \u2014 a record claiming 0.0 tok/s decode would make this model's time-outs wrong; any earlier "
      "calibration stays in effect";
  EXPECT_EQ(ctx_->llama_calibrator->status(spec_.id).step, CalibrationStep::failed);
  EXPECT_EQ(ctx_->llama_calibrator->status(spec_.id).error, reason);
  EXPECT_EQ(ctx_->state->get_llama_calibration(spec_.id), earlier);
  EXPECT_EQ(summaries().back(), "Calibration for Tiny GGUF failed: " + reason);
  // A fresh load checks the file as well as the memory: the earlier record must also be the one on
  // disk.
  auto reloaded = state::AppState::load(dir_.path / "zorvane-state.json");
  EXPECT_EQ(reloaded->get_llama_calibration(spec_.id), earlier);
}

TEST_F(LlamaCalibrationRun, SamplesThatAreNoMeasurementAreNeverStored) {
  // A fully cached prompt reports 0 ms: the point is logged but gives no sample, so one point is left.
  engine_.push_script(reply(300, 0));
  // The only usable sample, 750 tokens in 75 ms. The four 503 replies fail the rest of the ladder,
  // and one size is not enough for a curve.
  engine_.push_script(reply(750, 75));
  for (int i = 0; i < 4; ++i) engine_.push_script("@@status 503\n@@content-type text/plain\nloading");
  run_task();
  EXPECT_EQ(ctx_->llama_calibrator->status(spec_.id).step, CalibrationStep::failed);
  // Had the 0 ms point counted, there would be two sizes and a fit, with a rate that comes from
  // dividing 300 by zero.
  EXPECT_FALSE(ctx_->state->get_llama_calibration(spec_.id));
  ASSERT_TRUE(ctx_->state->get_llama_calibration_failure(spec_.id));
  // The state file still reads back.
  auto reloaded = state::AppState::load(dir_.path / "zorvane-state.json");
  // Comparing with the copy in memory shows that the stored failure survives being written and
  // parsed again.
  EXPECT_EQ(reloaded->get_llama_calibration_failure(spec_.id), ctx_->state->get_llama_calibration_failure(spec_.id));
}

}  // namespace
}  // namespace zv::calibration
