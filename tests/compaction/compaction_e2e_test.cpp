// Compaction and priming with the real llama-server and the tiny GGUF started with a small window, through the
// in-process gateway over loopback HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "compaction/engine_token_count.hpp"
#include "compaction/local_compaction.hpp"
#include "compaction_gateway_fixture.hpp"
#include "engine/engine_client.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "json/json.hpp"
#include "support/test_context.hpp"
#include "support/wait_until.hpp"

namespace zv::compaction {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 16384-token window: the first catalog row reasons, so compaction starts at 5632 tokens.
static_assert(testing::kClientContext == 16384);

// The compaction services as the dispatch meets them, recording what each request became; on request they
// hand the engine a wrong key for the pass, so its token counts fail.
class Recording final : public context::CompactionServices {
 public:
  // Takes the real service and forwards each call to it, so the gateway behaves as usual while the
  // test looks on.
  explicit Recording(std::shared_ptr<LocalCompaction> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> break_counts = false;

  boost::asio::awaitable<std::optional<std::string>> maybe_compact(context::AppCtx& ctx,
                                                                   context::CompactionRequest request) override {
    // A local copy, so a wrong key reaches the compaction pass alone and the caller still talks to
    // the engine with the right one. It lives in this coroutine's frame and so outlasts the await
    // below.
    context::CompactionBackend backend = request.backend;
    if (break_counts) backend.api_key = "not-the-key";
    auto compacting = inner_->maybe_compact(
        ctx, context::CompactionRequest{backend, request.request, request.settings, request.context_window,
                                        request.has_tools, request.thinking});
    auto note = co_await std::move(compacting);
    // Locked only after the await, so the mutex is not held while the coroutine is suspended. The
    // messages are read at this point because the inner pass has rewritten the caller's request by
    // now; reading them earlier would record the uncompacted conversation.
    std::lock_guard lock(mutex_);
    sent_.push_back(request.request.messages);
    co_return note;
  }
  std::pair<std::string, bool> anchor_note(const std::string& c, const std::string& h, const std::string& f) override {
    return inner_->anchor_note(c, h, f);
  }
  void observe_shape(context::EngineId e, const std::string& m, std::uint64_t fp, const std::optional<json::Value>& s,
                     const std::optional<json::Value>& t) override {
    inner_->observe_shape(e, m, fp, s, t);
  }
  void offer_prefix_after_reply(context::AppCtx& ctx, context::EngineId e, const std::string& n) override {
    inner_->offer_prefix_after_reply(ctx, e, n);
  }
  // Returns a copy made under the lock, since the gateway may add to the list while the test reads
  // it.
  std::vector<std::vector<protocol::AnthropicMessage>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<LocalCompaction> inner_;
  std::mutex mutex_;
  std::vector<std::vector<protocol::AnthropicMessage>> sent_;
};

// Repeats whole sentences and stops before the limit would be passed, so the result may be a
// little shorter than asked. For 16000 and "gateway" a sentence has 82 characters, which gives 195
// sentences or 15990 characters.
std::string prose(std::size_t chars, const std::string& topic) {
  const std::string sentence =
      "The " + topic + " build compiles every module and runs the unit tests before packaging. ";
  std::string out;
  while (out.size() + sentence.size() <= chars) out += sentence;
  return out;
}

class CompactionE2E : public CompactionGatewayFixture {
 protected:
  void SetUp() override {
    // The callback runs once compaction_ is wired into the configuration and before the gateway
    // starts. The recorder can therefore wrap a finished service, and the gateway sees the
    // recorder from its first request.
    start_with_compaction([&](context::GatewayConfig& config) {
      recording_ = std::make_shared<Recording>(compaction_);
      config.services.compaction = recording_;
    });
  }

  // Eight reply tokens keep generation short; these tests look at what was sent and logged, not at
  // the answer's wording.
  testing::Reply messages(const json::Value& list, const std::optional<std::string>& system = std::nullopt) {
    json::Value body = {{"model", spec().claude_alias}, {"max_tokens", 8}, {"messages", list}};
    if (system) body["system"] = *system;
    return send("POST", "/v1/messages", auth(), json::dump(body));
  }

  std::vector<std::string> context_notes() {
    std::vector<std::string> notes;
    // The log hands out its newest line first, so inserting at the front makes notes[0] the first
    // turn and notes[1] the second.
    for (auto& line : log_lines_with("context")) notes.insert(notes.begin(), line.summary);  // oldest first
    return notes;
  }

  std::shared_ptr<Recording> recording_;
};

// Has to match the heading that compaction puts before a summary, line break included, because the
// test compares it as a prefix.
const std::string kMarker = "[Earlier conversation summarized by Zorvane to stay under this model's context limit]\n";

TEST_F(CompactionE2E, ALongConversationIsCompactedBeforeItIsSentAndTheNextTurnReusesTheSummary) {
  // At four characters a token the two long messages come to roughly 4000 tokens each, about 8000
  // together and well over the threshold of 5632.
  const json::Value first = {{"role", "user"}, {"content", prose(16000, "gateway")}};
  json::Value turn1 = json::Value::array({first,
                                          {{"role", "assistant"}, {"content", prose(16000, "engine")}},
                                          {{"role", "user"}, {"content", "What is next?"}}});
  auto reply1 = messages(turn1);
  ASSERT_EQ(reply1.status, 200u) << reply1.body;
  auto notes = context_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("Compacted 1 earlier message(s) across 1 pass(es) \u2014 estimated down to ", 0), 0u)
      << notes[0];
  EXPECT_NE(notes[0].find("(threshold 5632 for a 16384-token window)"), std::string::npos) << notes[0];
  auto sent = recording_->sent();
  ASSERT_EQ(sent.size(), 1u);
  // Still three messages: the summary takes the place of the one message it covers, and the other
  // two follow it.
  ASSERT_EQ(sent[0].size(), 3u);
  EXPECT_EQ(sent[0][0].content.get<std::string>().rfind(kMarker, 0), 0u);

  // The compacted message is kept 0600 in a 0700 directory and read back through the source route.
  const auto sources = dir_.path / "data" / "compaction-sources";
  std::vector<fs::path> files;
  for (auto& entry : fs::directory_iterator(sources)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sources.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file name without its extension is the content hash, which is also what the source route
  // expects.
  const std::string hash = files[0].stem().string();
  // The source route gives out conversation text, so a request without the key is turned away with
  // 401.
  EXPECT_EQ(send("GET", "/api/compaction-cache/source/" + hash).status, 401u);
  auto source = send("GET", "/api/compaction-cache/source/" + hash, auth());
  ASSERT_EQ(source.status, 200u) << source.body;
  auto recovered = json::parse(source.body).value();
  EXPECT_EQ(recovered["content_hash"], hash);
  // Just the first message is in the file: it holds what the summary replaced, not the whole
  // conversation.
  EXPECT_EQ(recovered["messages"], json::Value::array({{{"role", "user"}, {"content", first["content"]}}}));

  // The next turn: the same conversation grown by two messages reuses the cached summary without a summary call.
  json::Value turn2 = turn1;
  // The client sends its full original history again, not the compacted form. Because messages are
  // added at the end only, the start still matches the cached entry and its summary can stand in
  // for the first message.
  turn2.push_back({{"role", "assistant"}, {"content", "Packaging."}});
  turn2.push_back({{"role", "user"}, {"content", "And then?"}});
  auto reply2 = messages(turn2);
  ASSERT_EQ(reply2.status, 200u) << reply2.body;
  notes = context_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[1].find(" (1 incremental \u2014 reused a prior summary instead of redoing it)"), std::string::npos)
      << notes[1];
  auto stats = json::parse(send("GET", "/api/compaction-cache/stats").body).value();
  // The second turn belongs to the same conversation, so it leaves one entry and does not add
  // another.
  EXPECT_EQ(stats["entry_count"], 1);
  EXPECT_GE(stats["hits"].get<std::uint64_t>(), 1u);
}

TEST_F(CompactionE2E, TheEngineCountsTokensAndAFailedCountFallsBackToTheEstimate) {
  // The engine answers the count request the pass sends.
  auto instance = manager_->find_instance(spec().id);
  ASSERT_TRUE(instance);
  context::CompactionBackend backend;
  // Port and key are taken from the running instance, as the direct count below bypasses the
  // gateway and must authenticate to the engine itself.
  backend.base_address = "127.0.0.1:" + std::to_string(*instance->status().port);
  backend.model = spec().id;
  backend.api_key = instance->api_key();
  protocol::AnthropicRequest request;
  request.messages = {protocol::AnthropicMessage{"user", json::Value(prose(4000, "count"))}};
  EngineLink link{std::make_shared<engine::EngineClient>(), clock_};
  EngineCountBudget budget(*clock_);
  // The coroutine reaches its captures through the temporary lambda. That is valid because
  // run_to_end finishes inside the same full expression, before the lambda is destroyed; storing
  // the awaitable for later would leave it dangling.
  auto count = testing::run_to_end(
      [&]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
        auto counting = engine_token_count(link, backend, request, budget);
        co_return co_await std::move(counting);
      }(),
      {});
  ASSERT_TRUE(count);
  // A loose lower bound for 4000 characters, about 1000 tokens by the estimate, since the real
  // number depends on the model's tokenizer.
  EXPECT_GT(*count, 500u);

  // With the count refused, the request near the threshold is estimated, noted and still served.
  recording_->break_counts = true;
  // Roughly 2000 tokens by the estimate, under 5632, so nothing is summarised and the note about
  // the failed count is the single one logged.
  auto reply = messages(json::Value::array({{{"role", "user"}, {"content", prose(4000, "alpha")}},
                                            {{"role", "assistant"}, {"content", prose(4000, "beta")}},
                                            {{"role", "user"}, {"content", "Go on."}}}));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto notes = context_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "Exact token count unavailable this turn \u2014 fell back to the character estimate, so the context "
            "reading may be off.");
}

TEST_F(CompactionE2E, ARecurringPrefixIsPrimedWhenTheModelLoadsAgain) {
  settings::GuardSettingsPatch patch;
  // Switched on before the first request, so it is already in force when the model is loaded for
  // the second time.
  patch.local_prime_on_model_load = true;
  (void)ctx().state->set_guard_settings(patch);
  const std::string system = "You are a careful coding agent working in a C++ repository.";
  // Two conversations with different questions and the same system prompt: what repeats between
  // them is the prefix, and that is what gets remembered.
  for (const char* question : {"hi", "hello"}) {
    auto reply = messages(json::Value::array({{{"role", "user"}, {"content", question}}}), system);
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }
  EXPECT_FALSE(ctx().state->recurring_invariant_prefixes().empty()) << "the shape is remembered in the state file";
  // Priming is tied to loading the model, so the running one is stopped and started again; the
  // remembered prefix has to survive that in the gateway's state.
  ASSERT_EQ(send("POST", "/api/llama/server/stop?model_id=" + spec().id, auth()).status, 200u);
  start_model();
  std::vector<log::LogEntry> primed;
  // The priming line may arrive after start_model has returned, so the log is polled for up to 60
  // s. The condition also stores the lines it finds, which the checks below then read.
  testing::wait_until([&] { return !(primed = log_lines_with("cache_prime")).empty(); }, 60s);
  ASSERT_EQ(primed.size(), 1u);
  EXPECT_EQ(primed[0].status, "ok") << primed[0].summary;
  EXPECT_NE(primed[0].summary.find("primed a real, recurring system/tools prefix"), std::string::npos);
}

}  // namespace
}  // namespace zv::compaction
