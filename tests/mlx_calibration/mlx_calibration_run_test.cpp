// The MLX calibration run against a stand-in engine on loopback whose stderr lines the test scripts: the refusals
// before any probe, how a probe reads the reply's cached tokens and the engine's timing lines, failed points, and a
// server restart in the middle of a run.
#include "mlx_calibration/mlx_calibration_run.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "async/async_mutex.hpp"
#include "calibration/calibrator.hpp"
#include "state/app_state.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::mlx_calibration {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::mlx::ServerStatus;
using settings::ServerState;

const std::string kJson = "@@content-type application/json\n";

// A reply whose engine logged a prefill of `tokens` at 1000 tokens a second and a decode of 40 tokens; `usage` is
// the reply's usage member.
std::string reply(std::uint64_t tokens, const std::string& usage = "{}", bool decoded = true) {
  // The timing line has a fixed cached_tokens=3, a number no test puts in `usage`, so a sample
  // shows which of the two sources its count came from. For 10010 tokens the elapsed time prints
  // as 10.010s. With `decoded` false only the prefill line is logged.
  return kJson +
         fmt::format(
             "@@stderr Prefill completed: request=r prompt_tokens={} cached_tokens=3 elapsed={:.3f}s rate=1000.0 "
             "tok/s\n",
             tokens, static_cast<double>(tokens) / 1000) +
         (decoded ? "@@stderr Decode completed: request=r generated_tokens=40 elapsed=0.400s rate=100.0 tok/s\n" : "") +
         R"({"choices":[],"usage":)" + usage + "}";
}

// Two ways into the code under test: measure() calls the measuring coroutine alone and returns its
// result, while run_task() runs the whole task, which also reports its step and stores the record.
// Both see the engine through access(), so a test changes status_, on_status_ or tail_limit_ to
// stage a situation.
class MlxCalibrationRun : public ::testing::Test {
 protected:
  // Sets up a state in which a run succeeds: a running server with the right model id, a known
  // port and load #1, plus a config worth 2 KV heads × 16 dimensions × 2 layers × 4 bytes = 256
  // bytes per token. Each test then breaks only what it is about.
  MlxCalibrationRun() {
    ctx_->mlx_calibrator = std::make_shared<calibration::MlxCalibrator>();
    ctx_->calibration_lock = std::make_shared<async::AsyncMutex>();
    spec_.id = "tiny-mlx";
    spec_.claude_alias = "claude-tiny-zv";
    spec_.display_name = "Tiny MLX";
    spec_.dir_name = "tiny-mlx-dir";
    spec_.context_length = 30000;  // ladder 10000, 25000, 30000
    fs::create_directories(weights_);
    std::ofstream(weights_ / "config.json") << R"({"head_dim":16,"num_key_value_heads":2,"num_hidden_layers":2})";
    status_.state = ServerState::running;
    status_.model_id = spec_.id;
    status_.load_generation = 1;
    status_.mlx_vlm_port = engine_.port();
  }

  // The engine as the run sees it: `on_status` may change what the next status read returns.
  MlxServerAccess access() {
    // The callbacks capture the fixture, so they must not be used after the test ends.
    MlxServerAccess a;
    a.status = [this](std::string) -> asio::awaitable<ServerStatus> {
      // Counted before the hook runs, so the first read is number 1 and a change the hook makes is
      // already in the status this same read returns.
      ++status_reads_;
      if (on_status_) on_status_(status_reads_);
      co_return status_;
    };
    a.api_key = [](const std::string&) { return std::string("launch-key"); };
    a.stderr_lines = [this](std::string) -> asio::awaitable<std::vector<std::string>> {
      auto lines = engine_.stderr_lines();
      // Drops the oldest lines and keeps the newest tail_limit_, the way a bounded log tail
      // behaves.
      if (lines.size() > tail_limit_) lines.erase(lines.begin(), lines.end() - static_cast<long>(tail_limit_));
      co_return lines;
    };
    return a;
  }

  Result<calibration::MlxCalibrationRecord> measure() {
    // The coroutine takes the access by reference; this local outlives it because run_to_end
    // returns only once the coroutine has finished.
    auto server = access();
    // Wrapped: the runner needs a result it can default-construct.
    auto run = [](context::AppCtx& ctx, const models::MlxModelSpec& spec, MlxServerAccess& server,
                  fs::path weights) -> asio::awaitable<std::optional<Result<calibration::MlxCalibrationRecord>>> {
      auto measuring = run_calibration(ctx, spec, server, weights);
      co_return co_await std::move(measuring);
    };
    return *testing::run_to_end(run(*ctx_, spec_, server, weights_));
  }

  // The claim is taken here, before the task starts, because the task expects its caller to have
  // made it. The wrapper returns a bool only to give run_to_end a value.
  void run_task() {
    ctx_->mlx_calibrator->try_start(spec_.id);
    auto task = [](std::shared_ptr<context::AppCtx> ctx, const models::MlxModelSpec* spec,
                   MlxServerAccess server) -> asio::awaitable<bool> {
      co_await run_mlx_calibration_task(std::move(ctx), spec, std::move(server));
      co_return true;
    };
    testing::run_to_end(task(ctx_, &spec_, access()));
  }

  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    // The log comes newest first; inserting at the front turns it round, so [0] is the earliest
    // line and back() the latest.
    for (const auto& e : testing::log_with(*ctx_, "mlx_calibration")) out.insert(out.begin(), e.summary);
    return out;
  }

  // The order of these members matters: weights_ and ctx_ are built from dir_, and ctx_ also from
  // clock_, so those two must be declared first.
  testing::TempDir dir_;
  fs::path weights_ = dir_.path / "models" / "tiny-mlx-dir";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = testing::make_test_ctx(dir_.path, clock_);
  testing::StandInEngine engine_;
  models::MlxModelSpec spec_;
  ServerStatus status_;
  int status_reads_ = 0;
  std::function<void(int)> on_status_;
  // Far more than the scripts of one test print, so nothing is cut off unless a test lowers it.
  std::size_t tail_limit_ = 200;
};

TEST_F(MlxCalibrationRun, RefusesBeforeAnyProbe) {
  const std::string prefix =
      "the model server must be Running for 'tiny-mlx' before calibration can dispatch real "
      "requests — current state: ";
  // `port` says whether the status carries the engine's port; the last case is a running server
  // without one, which gets its own reason.
  const struct {
    ServerState state;
    std::optional<std::string> model_id;
    bool port;
    std::string reason;
  } cases[] = {
      {ServerState::stopped, std::nullopt, true, prefix + "Stopped (model_id: None)"},
      {ServerState::starting, "tiny-mlx", true, prefix + "Starting (model_id: Some(\"tiny-mlx\"))"},
      {ServerState::running, "tiny-mlx", false,
       "the model server for 'tiny-mlx' is reported Running but has no known engine port — stop it and load it "
       "again, then calibrate"},
  };
  for (const auto& c : cases) {
    status_.state = c.state;
    status_.model_id = c.model_id;
    status_.mlx_vlm_port = c.port ? std::optional<std::uint16_t>(engine_.port()) : std::nullopt;
    const auto outcome = measure();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.reason);
  }
  // The last case left the state running with the right model id, so giving the port back makes
  // the removed config the one remaining cause of refusal.
  status_.mlx_vlm_port = engine_.port();
  fs::remove(weights_ / "config.json");
  const auto outcome = measure();
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().starts_with("couldn't read " + (weights_ / "config.json").string() + ": "))
      << outcome.error();
  // Holds for all four refusals together: each came before a probe was sent.
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(MlxCalibrationRun, ProbesReadTheRepliesCachedTokensAndTheEnginesTimingLines) {
  // One script per ladder point. The token counts lie 10 above or more than the targets' round
  // numbers, so the record shows the engine's measured count and not the target. Only the first
  // usage holds a whole, non-negative number.
  engine_.push_script(reply(10010, R"({"prompt_tokens_details":{"cached_tokens":12}})"));
  engine_.push_script(reply(25010, R"({"prompt_tokens_details":{"cached_tokens":12.0}})"));
  engine_.push_script(reply(30010, R"({"prompt_tokens_details":{"cached_tokens":-1}})"));
  const auto outcome = measure();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const auto& record = *outcome;
  EXPECT_EQ(record.model_id, "tiny-mlx");
  EXPECT_EQ(record.kv_bytes_per_token, 256u);
  EXPECT_EQ(record.target_point_count, 3u);
  ASSERT_EQ(record.prefill_samples.size(), 3u);
  // 10010 tokens at 1000 a second take 10.01 s, and the 12 comes from the reply although the
  // stderr line says 3.
  EXPECT_EQ(record.prefill_samples[0], (calibration::PrefillSample{10010, 12, 10.01, 1000}));
  EXPECT_EQ(record.prefill_samples[1].cached_tokens, 3u);  // 12.0 and -1 do not count: the line's value
  EXPECT_EQ(record.prefill_samples[2].cached_tokens, 3u);
  EXPECT_EQ(record.decode_samples[0], (calibration::DecodeSample{10010, 40, 0.4, 100}));
  // Each elapsed time is the token count divided by 1000, and for such a strict proportion b is 1,
  // not the seconds per token.
  EXPECT_NEAR(record.prefill_fit.b, 1.0, 1e-9);

  const auto requests = engine_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The raw bytes are compared, so the members must stay in alphabetical order. The probe's nonce
  // and filler in between are left out.
  EXPECT_TRUE(requests[0].body.starts_with(
      R"({"max_tokens":500,"messages":[{"content":"Zorvane MLX calibration probe, nonce=)"));
  EXPECT_TRUE(requests[0].body.ends_with(R"(","role":"user"}],"model":"models/tiny-mlx-dir","stream":false})"));
  EXPECT_EQ(summaries()[0],
            "calibration point ~10000 tokens: real prompt_tokens=10010 cached_tokens=12 prefill=10.0s (1000.0 tok/s), "
            "decode 40 tokens in 0.4s (100.0 tok/s)");
}

TEST_F(MlxCalibrationRun, FailedPointsAreLoggedAndTheRunGoesOn) {
  // Three different failures, one per point: an error status, a body that does not parse, and a
  // valid reply for which the engine logged no timing line.
  engine_.push_script("@@status 503\n@@content-type text/plain\nbusy");
  engine_.push_script(kJson + "{not json");
  engine_.push_script(kJson + R"({"choices":[]})");
  const auto outcome = measure();
  ASSERT_FALSE(outcome.ok());
  // Failed points do not end the run by themselves; it fails at the end because 0 samples are
  // fewer than the 2 a fit needs.
  EXPECT_EQ(outcome.error(),
            "only 0 real sample(s) — need at least 2 distinct points for a real fit, refusing to fabricate one");
  const auto lines = summaries();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "calibration point ~10000 tokens failed: server returned 503 Service Unavailable: busy — continuing with "
            "the remaining point(s)");
  EXPECT_TRUE(lines[1].starts_with("calibration point ~25000 tokens failed: response wasn't valid JSON: ")) << lines[1];
  EXPECT_EQ(lines[2],
            "calibration point ~30000 tokens failed: no real 'Prefill completed' stderr line appeared for this request "
            "— can't measure real prefill timing without it — continuing with the remaining point(s)");
}

TEST_F(MlxCalibrationRun, AFullTailIsSearchedWholeAndARestartEndsTheMeasuring) {
  // A tail of two lines is full after the first probe and never grows again: the whole tail is read after the
  // second, which holds that probe's own lines.
  tail_limit_ = 2;
  engine_.push_script(reply(10010));
  engine_.push_script(reply(25010));
  // The second status check of a point comes after two probes: the engine was loaded again.
  on_status_ = [this](int reads) {
    // Only the load number changes while state, model and port stay the same, so the restart can
    // be noticed by nothing else.
    if (reads == 4) status_.load_generation = 2;
  };
  const auto outcome = measure();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->prefill_samples.size(), 2u);
  // The target count stays at the 3 points planned, so a record of 2 samples can be recognised as
  // a partial one.
  EXPECT_EQ(outcome->target_point_count, 3u);
  // Had the first probe's lines been taken again, this would be 10010.
  EXPECT_EQ(outcome->prefill_samples[1].prompt_tokens, 25010u);
  EXPECT_EQ(summaries().back(),
            "the model server for 'tiny-mlx' was restarted or stopped after 2/3 real points (state Running, load #1 -> "
            "#2) — stopping with the points measured BEFORE it, rather than mixing in numbers from a different, "
            "freshly-cold residency");
}

// A run in which the engine never logged a decode has no decode rate: the earlier record stays, the run fails
// with the reason.
TEST_F(MlxCalibrationRun, ARunWithoutADecodeSampleKeepsTheEarlierRecord) {
  // The first run has to succeed, so that there is a stored record for the second one to leave
  // alone.
  for (std::uint64_t tokens : {10010, 25010, 30010}) engine_.push_script(reply(tokens));
  run_task();
  const auto earlier = ctx_->state->get_mlx_calibration(spec_.id);
  ASSERT_TRUE(earlier) << summaries().back();
  ASSERT_EQ(earlier->decode_samples.size(), 3u);

  // The prefill lines are still complete and would allow a fit; the missing decode lines are the
  // only difference from the first run.
  for (std::uint64_t tokens : {10010, 25010, 30010}) engine_.push_script(reply(tokens, "{}", false));
  run_task();
  const std::string reason =
      "no usable decode sample was measured (every generation was missing or too short), so there is no decode rate "
      "to store \u2014 a record claiming 0.0 tok/s decode would make this model's time-outs wrong; any earlier "
      "calibration stays in effect";
  EXPECT_EQ(ctx_->mlx_calibrator->status(spec_.id).step, calibration::CalibrationStep::failed);
  EXPECT_EQ(ctx_->mlx_calibrator->status(spec_.id).error, reason);
  EXPECT_EQ(ctx_->state->get_mlx_calibration(spec_.id), earlier);
  EXPECT_EQ(summaries().back(), "Calibration for Tiny MLX failed: " + reason);
  // Loads the state file afresh, which shows that the earlier record also survived on disk and not
  // just in memory.
  auto reloaded = state::AppState::load(dir_.path / "zorvane-state.json");
  EXPECT_EQ(reloaded->get_mlx_calibration(spec_.id), earlier);
}

}  // namespace
}  // namespace zv::mlx_calibration
