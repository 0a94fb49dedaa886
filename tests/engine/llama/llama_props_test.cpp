// What llama-server reports: its prompt-processing lines, its "/props" facts and the failure text of a start that
// never became healthy.
#include "engine/llama/llama_props.hpp"

#include <gtest/gtest.h>

#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_instance.hpp"

namespace zv::engine::llama {
namespace {

// A row passes when the parser gives exactly the expected reading, or nothing where the row holds
// nullopt. The accepted rows show that the task number may be missing, while a token count
// followed by a comma and a numeric progress value are both needed: "8192 progress = 0.5" is
// refused for lack of the comma.
TEST(PromptProgressLine, ReadingsAndRefusals) {
  struct Case {
    std::string line;
    std::optional<PromptProgress> reading;
  };
  auto reading = [](std::optional<std::uint64_t> task, std::uint64_t tokens, bool finished) {
    return std::optional<PromptProgress>(PromptProgress{task, tokens, finished});
  };
  const std::string head = "slot update_slots: id  0 | task 42 | prompt processing, n_tokens = ";
  // The first rows pin two rules. The count comes from the first n_tokens, so 8192 is read and not
  // the 2048 of batch.n_tokens. A prompt counts as finished slightly before 1.0: 0.995 gives true,
  // 0.994 gives false. A leading plus sign and exponent notation such as 1e-1 are accepted, but a
  // negative count is refused.
  const std::vector<Case> cases = {
      {head + "8192, batch.n_tokens = 2048, progress = 0.5", reading(42, 8192, false)},
      {head + "8192, batch.n_tokens = 2048, progress = 0.995", reading(42, 8192, true)},
      {head + "8192, batch.n_tokens = 2048, progress = 1.0", reading(42, 8192, true)},
      {head + "8192, batch.n_tokens = 2048, progress = 0.994", reading(42, 8192, false)},
      {head + "8192, progress = 0.75, more", reading(42, 8192, false)},
      {head + "+7, progress = 1e-1", reading(42, 7, false)},
      {"slot update_slots: prompt processing, n_tokens = 10, progress = 0.2", reading(std::nullopt, 10, false)},
      {head + "8192 progress = 0.5", std::nullopt},
      {head + "-5, progress = 0.5", std::nullopt},
      {head + "many, progress = 0.5", std::nullopt},
      {head + "5, progress = soon", std::nullopt},
      {head + "5, no progress here", std::nullopt},
      {"srv  log_server_r: request: GET /health 127.0.0.1 200", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_prompt_processing_line(c.line);
    // Stopping on a mismatch here keeps the checks below from dereferencing an empty expected
    // reading.
    ASSERT_EQ(got.has_value(), c.reading.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->task_id, c.reading->task_id) << c.line;
    EXPECT_EQ(got->n_tokens, c.reading->n_tokens) << c.line;
    EXPECT_EQ(got->finished, c.reading->finished) << c.line;
  }
}

// Every request asks the running child's one witness, which reads the newest progress line of that child's tail;
// a new child brings a new witness.
TEST(PromptProgressLine, OneWitnessPerChildReadsItsNewestLine) {
  LlamaInstance instance(0, std::make_shared<ChildSlot>(), system_clock());
  // With no stderr tail set yet there is nothing to read, so the instance hands out no witness.
  EXPECT_EQ(instance.prefill_witness(llama_prefill_witness), nullptr);
  const std::string head = "slot update_slots: id  0 | task 7 | prompt processing, n_tokens = ";
  auto first_tail = std::make_shared<StderrTail>();
  first_tail->push(head + "100, batch.n_tokens = 100, progress = 0.25");
  instance.set_stderr_tail(first_tail);
  const auto witness = instance.prefill_witness(llama_prefill_witness);
  ASSERT_NE(witness, nullptr);
  // Asking again with the same tail returns the same witness, not a fresh one.
  EXPECT_EQ(instance.prefill_witness(llama_prefill_witness), witness);
  EXPECT_EQ(witness->latest()->processed_tokens, 100u);
  first_tail->push(head + "300, batch.n_tokens = 200, progress = 0.75");
  // The idle line is now the newest in the tail but carries no progress, so the witness has to
  // look past it to find 300. That figure is the running n_tokens, not the batch size of 200.
  first_tail->push("srv  update_slots: all slots are idle");
  EXPECT_EQ(witness->latest()->processed_tokens, 300u);

  auto second_tail = std::make_shared<StderrTail>();
  second_tail->push(head + "50, batch.n_tokens = 50, progress = 1.0");
  // Setting another tail stands for a new child. The next request must build a new witness, which
  // reports 50 from the second tail and not the 300 left in the first.
  instance.set_stderr_tail(second_tail);
  const auto second = instance.prefill_witness(llama_prefill_witness);
  ASSERT_NE(second, witness);
  EXPECT_EQ(second->latest()->processed_tokens, 50u);
  EXPECT_TRUE(second->latest()->completed);
}

TEST(PropsFacts, PerSlotContextIsRequiredAndVisionOptional) {
  struct Case {
    const char* props;
    // An empty value means the whole read must fail, whereas an empty vision only means that the
    // fact is unknown.
    std::optional<std::uint64_t> n_ctx;
    std::optional<bool> vision;
  };
  // Zero is a valid context size, but a negative, fractional or quoted number fails just like a
  // missing one. A vision value of the wrong type, such as "yes", is dropped without failing the
  // read.
  const std::vector<Case> cases = {
      {R"({"default_generation_settings":{"n_ctx":65536},"modalities":{"vision":true}})", 65536, true},
      {R"({"default_generation_settings":{"n_ctx":4096}})", 4096, std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":0},"modalities":{"vision":"yes"}})", 0, std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":-1}})", std::nullopt, std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":1.5}})", std::nullopt, std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":"4096"}})", std::nullopt, std::nullopt},
      {R"({"modalities":{"vision":true}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto props = json::parse(c.props).value();
    auto facts = read_props_facts(props);
    ASSERT_EQ(facts.ok(), c.n_ctx.has_value()) << c.props;
    if (!facts) {
      // The error quotes the response as serialized again from the parsed value, so the
      // expectation uses json::dump instead of the raw text of the row.
      EXPECT_EQ(facts.error(), "props response was missing default_generation_settings.n_ctx: " + json::dump(props));
      continue;
    }
    EXPECT_EQ(facts->n_ctx_per_slot, *c.n_ctx);
    EXPECT_EQ(facts->vision, c.vision);
  }
}

TEST(HealthTimeoutError, NamesTheCauseAndTheFlags) {
  // These settings must yield no flags at all, so the message falls back to its "none" wording.
  settings::LlamaTuning none;
  none.llama_flash_attn = "auto";
  none.llama_spec_type = "none";
  none.llama_ubatch_size = 0;
  none.llama_mlock = false;
  none.llama_cache_ram_mib = 0;
  EXPECT_EQ(format_health_timeout_error("no healthy response from x within 180s", none, std::nullopt),
            "the RIZE Viraro didn't become healthy: no healthy response from x within 180s. Real tuning flags on this "
            "attempt: (none \u2014 every field was at its default)");
  // One field moved off its default replaces that wording with the flag itself, here "-t 2", and
  // the fields still at their defaults stay unlisted.
  none.llama_threads = 2;
  EXPECT_EQ(format_health_timeout_error("c", none, std::nullopt),
            "the RIZE Viraro didn't become healthy: c. Real tuning flags on this attempt: -t 2");
}

}  // namespace
}  // namespace zv::engine::llama
