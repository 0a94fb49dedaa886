/*
 * Sends a one-token request with a recurring system-and-tools prefix to a running llama.cpp model,
 * so that the engine has processed the prefix before a real request brings it. spawn starts a
 * detached task in which maybe_prime goes through its checks, claims a candidate, builds the body
 * and runs the request as a separate step. That step waits for admission under a time limit and
 * can be stopped when other requests queue. How it ended is turned into a failure text or none,
 * and the attempt is then marked for the load generation and logged.
 */
#include "compaction/prefix_priming.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "admission/admission_services.hpp"
#include "admission/admit_call.hpp"
#include "admission/progress_timeout.hpp"
#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"
#include "async/stoppable_task.hpp"
#include "compaction/engine_link.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_client.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "prompt/engine_body.hpp"
#include "state/app_state.hpp"

namespace zv::compaction {

namespace asio = boost::asio;

namespace {

const char* const kPrimingMessage =
    "(Zorvane internal cache-priming request \u2014 a synthetic, internal-only call with no real caller waiting on "
    "the reply.)";
constexpr std::string_view kEngineName = "RIZE Viraro";

// What one priming request came to.
struct Fired {
  std::variant<unsigned, std::string, admission::QueueWaitTimedOut> outcome;  // status, client error, wait timeout
};

asio::awaitable<std::optional<Result<unsigned>>> post_status(std::shared_ptr<engine::EngineClient> client,
                                                             engine::EngineCall call) {
  auto posting = client->post(std::move(call));
  auto head = co_await std::move(posting);
  if (!head) co_return Result<unsigned>(std::move(head).take_error());
  co_return Result<unsigned>(head->status);  // the body is never read
}

// Waits for a permit of the model's lane, then sends the request and holds the permit until its head arrives;
// all within the priming time limit, counted from now. It keeps the context alive: a request dropped for a real
// one ends after the priming that sent it.
asio::awaitable<Fired> fire_priming_request(std::shared_ptr<context::AppCtx> ctx, EngineLink link,
                                            std::string admission_key, std::uint32_t slots, engine::EngineCall call) {
  // Nothing is sent yet: an awaitable starts when it is awaited, so the POST waits for the permit
  // inside admit_llama_call.
  auto sending = admission::admit_llama_call<std::optional<Result<unsigned>>>(
      *ctx, admission_key, slots, false, post_status(link.client, std::move(call)));
  auto limited =
      admission::progress_aware_timeout<std::variant<std::optional<Result<unsigned>>, admission::QueueWaitTimedOut>>(
          link.clock, std::move(sending), kPrimingTimeLimit, kPrimingTimeLimit, nullptr, "priming request");
  auto outcome = co_await std::move(limited);
  // Two timeouts can come back: a string in the outer variant when the whole limit passed, and
  // QueueWaitTimedOut in the inner one when admission gave up first.
  if (std::holds_alternative<std::string>(outcome)) {
    co_return Fired{fmt::format("timed out after {}", admission::compact_duration(kPrimingTimeLimit))};
  }
  auto& admitted = std::get<0>(outcome);
  if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted)) co_return Fired{std::move(*timed_out)};
  auto& sent = *std::get<0>(admitted);
  if (!sent) co_return Fired{sent.error()};
  // Any status counts as sent, a 500 too; step_failure decides whether it is a success.
  co_return Fired{sent.value()};
}

std::string describe_failure(const Fired& fired) {
  if (const auto* status = std::get_if<unsigned>(&fired.outcome)) {
    return fmt::format("priming request returned HTTP {}", status_with_reason(*status));
  }
  if (const auto* error = std::get_if<std::string>(&fired.outcome)) {
    return fmt::format("priming HTTP request failed: {}", *error);
  }
  return fmt::format(
      "priming request never got a real admission slot (queued behind other in-flight traffic for this model): {}",
      std::get<admission::QueueWaitTimedOut>(fired.outcome).message());
}

// What a step that threw said of its error.
std::string thrown_words(async::StoppableTask<Fired>& step) {
  // take rethrows what the step threw, which is how its message is reached; call this only for a
  // step whose end is threw.
  try {
    (void)std::move(step).take();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception that carries no message";
}

// What a priming step that has ended came to: none for an engine answer from 200 to 299, else the attempt's failure.
std::optional<std::string> step_failure(async::StoppableTask<Fired>& step) {
  const async::TaskEnd end = step.end();
  if (end != async::TaskEnd::returned) {
    return unanswered_step_failure(end, end == async::TaskEnd::threw ? thrown_words(step) : std::string());
  }
  const Fired fired = std::move(step).take();
  const auto* status = std::get_if<unsigned>(&fired.outcome);
  if (status != nullptr && *status >= 200 && *status <= 299) return std::nullopt;
  return describe_failure(fired);
}

}  // namespace

std::string unanswered_step_failure(async::TaskEnd end, std::string_view thrown) {
  switch (end) {
    case async::TaskEnd::threw: return fmt::format("priming step ended with an error inside Zorvane: {}", thrown);
    case async::TaskEnd::stopped: return "priming step was stopped before the engine's answer arrived";
    case async::TaskEnd::abandoned:
      return "priming step was dropped unfinished \u2014 the gateway stopped running its tasks, as it does when it "
             "shuts down";
    case async::TaskEnd::returned: break;
  }
  return "priming step ended without an outcome";
}

// Puts the candidate's system and tools together with a fixed user message and translates the
// request into the OpenAI-compatible chat form. The engine then works through the prefix that real
// requests share; one token of reply is enough, since nobody reads it.
Result<json::Value> priming_wire_body(const std::string& model, const PrimeCandidate& candidate,
                                      std::optional<std::string> reasoning_effort_override,
                                      std::optional<std::string> high_effort_remap) {
  protocol::AnthropicRequest request;
  request.model = model;
  request.messages = {protocol::AnthropicMessage{"user", json::Value(kPrimingMessage)}};
  request.system = candidate.system;
  request.tools = candidate.tools;
  request.max_tokens = 1;
  // High effort is asked for first; the override goes in as effort_cap, and the remap changes the
  // finished body, so it has to come after the translation.
  request.output_config = json::Value{{"effort", "high"}};
  request.stream = false;
  prompt::EngineBodyParams params;
  params.model = model;
  params.client_max_tokens = 1;
  params.stream = false;
  params.forward_images = false;
  params.effort_cap = std::move(reasoning_effort_override);
  params.model_thinks = false;
  auto built = prompt::to_openai_compatible_chat_body(request, params, protocol::RequestContext{});
  if (!built) return fail(fmt::format("couldn't build the priming request body: {}", built.error()));
  json::Value body = std::move(built->body);
  prompt::apply_reasoning_effort_high_remap(
      body, high_effort_remap ? std::optional<std::string_view>(*high_effort_remap) : std::nullopt);
  return body;
}

PrimeTargetSource llama_prime_targets(std::shared_ptr<engine::llama::LlamaServerManager> manager) {
  // The lambda is itself a coroutine, and its captured manager lives in the function object, not
  // in the coroutine's frame, so the caller must keep the function object alive until the await is
  // over. model is a parameter and lives in the frame.
  return [manager](std::string model) -> asio::awaitable<PrimeTarget> {
    auto reading = manager->status(model);
    const auto status = co_await std::move(reading);
    auto instance = manager->find_instance(model);
    co_return PrimeTarget{status.load_generation, status.port, instance ? instance->api_key() : std::string()};
  };
}

PrefixPrimer::PrefixPrimer(std::shared_ptr<InvariantPrefixCache> shapes, EngineLink link)
    : shapes_(std::move(shapes)), link_(std::move(link)) {}

namespace {

// The task keeps its primer alive until it ends.
asio::awaitable<void> priming_task(std::shared_ptr<PrefixPrimer> primer, std::string model, std::string admission_key,
                                   bool is_mlx, bool from_dispatch_tail) {
  auto priming = primer->maybe_prime(std::move(model), std::move(admission_key), is_mlx, from_dispatch_tail);
  co_await std::move(priming);
}

}  // namespace

// Returns without waiting for the priming, whose result shows only in the Live Log.
// shared_from_this needs the primer to be owned by a shared_ptr.
void PrefixPrimer::spawn(std::string model, std::string admission_key, bool is_mlx, bool from_dispatch_tail) {
  auto ctx = ctx_.lock();
  if (!ctx) return;
  asio::co_spawn(
      ctx->executor,
      priming_task(shared_from_this(), std::move(model), std::move(admission_key), is_mlx, from_dispatch_tail),
      asio::detached);
}

// The order matters: the checks that end the attempt quietly come before the claim takes effect,
// so a skipped model keeps its candidate for a later try. After the claim a failure is gathered
// into one text and goes to the log.
asio::awaitable<void> PrefixPrimer::maybe_prime(std::string model, std::string admission_key, bool is_mlx,
                                                bool from_dispatch_tail) {
  auto ctx = ctx_.lock();
  // A local copy keeps the function object, and with it the lambda's captures, alive across the
  // awaits below.
  auto targets = targets_;
  if (!ctx || !targets || is_mlx) co_return;
  admission::AdmissionServices& guards = *ctx->services.admission;
  if (guards.admission.in_flight_count(admission_key) != 0) co_return;
  const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(model);
  // After a reply the model must be in the catalogue with at least kPrimingMinimumSlots slots;
  // after a load the slots don't matter and the setting decides.
  if (from_dispatch_tail) {
    if (spec == nullptr || spec->n_slots < kPrimingMinimumSlots) co_return;
  } else if (!ctx->state->get_guard_settings().local_prime_on_model_load) {
    co_return;
  }
  auto reading = targets(model);
  const std::uint64_t generation = (co_await std::move(reading)).load_generation;
  auto candidate = shapes_->claim_prime_candidate("llama_cpp", model, generation);
  if (!candidate) co_return;

  std::optional<std::string> failure;
  // Read a second time for the current port and key; the generation of the first reading stays the
  // one used for claim and mark.
  auto rereading = targets(model);
  const PrimeTarget target = co_await std::move(rereading);
  if (!target.port) {
    failure = "no real port assigned for this model_id \u2014 it isn't currently running";
  } else {
    const auto effort_override = spec ? ctx->state->reasoning_effort_override(spec->claude_alias) : std::nullopt;
    auto body = priming_wire_body(model, *candidate, effort_override, std::nullopt);
    if (!body) {
      failure = body.error();
    } else {
      const bool yields = ctx->state->get_guard_settings().local_prime_yields_to_real_requests;
      // A model missing from the catalogue, or one listed with 0 slots, counts as having 1.
      const std::uint32_t slots = spec ? std::max<std::uint32_t>(spec->n_slots, 1) : 1;
      engine::EngineCall call{*target.port, "/v1/chat/completions", json::dump(*body), target.api_key, false};
      // The step runs as a task of its own so that a real request starting to queue can drop it; it runs on a
      // strand of its own, where the drop reaches it: this coroutine runs on the components' executor, whose
      // other threads would otherwise run the task beside the drop.
      auto executor = co_await asio::this_coro::executor;
      async::StoppableTask<Fired> step(executor,
                                       fire_priming_request(ctx, link_, admission_key, slots, std::move(call)));
      // Derived from the same key, slots and flag as the step's own admission, so it names the
      // lane the step waits in; other arguments here could watch the wrong queue.
      const std::string waiting_key = admission::llama_admission_key(admission_key, slots, false).key;
      if (!yields) {
        auto finishing = step.done().wait();
        co_await std::move(finishing);
      } else {
        using namespace asio::experimental::awaitable_operators;
        async::ClockTimer timer(executor, link_.clock);
        for (;;) {
          timer.expires_at(link_.clock->now_monotonic() + kPrimingYieldCheck);
          // Whichever ends first cancels the other wait, not the step itself, which goes on into
          // the next round.
          auto either = async::on_strand(step.done().wait() || timer.wait());
          co_await std::move(either);
          // Looked at before the queue, so that a step that has just finished is judged by its
          // answer and not reported as a yield.
          if (step.done().fired()) break;
          if (guards.admission.waiting_count(waiting_key) != 0) {
            step.stop();
            failure = fmt::format(
                "priming yielded the admission permit \u2014 a real request started queueing for {}. llama.cpp "
                "keeps the partial KV, so the prefill done so far is not wasted",
                model);
            break;
          }
        }
      }
      // After a yield the text is already set, and the step, perhaps not ended yet, must not be
      // asked for its result.
      if (!failure) failure = step_failure(step);
    }
  }
  // Failed and yielded attempts are marked too, so this shape is not claimed again for the same
  // load. The claim already wrote this generation; writing it again reaches an entry that was
  // evicted and observed anew in the meantime.
  shapes_->mark_primed("llama_cpp", model, candidate->fingerprint, generation);
  ctx->log->append({.category = log::LogCategory::CachePrime,
                    .status = failure ? "warn" : "ok",
                    .summary = failure ? fmt::format("{} \u00b7 {} \u00b7 fp={:016x} \u00b7 priming attempt "
                                                     "skipped/failed: {}",
                                                     kEngineName, model, candidate->fingerprint, *failure)
                                       : fmt::format("{} \u00b7 {} \u00b7 fp={:016x} \u00b7 primed a real, recurring "
                                                     "system/tools prefix ahead of its next real dispatch",
                                                     kEngineName, model, candidate->fingerprint)});
}

}  // namespace zv::compaction
