// The calibration records' state-file and dashboard forms, and what the state-file reader accepts and refuses.
#include "calibration/calibration_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zv::calibration {
namespace {

// Builds one fixed record, checks that it serializes to a fixed text and reads back equal, then
// tries texts and values that must be refused. llama_record() and LLAMA_RECORD_FILE_FORM are a
// pair compared in both directions, so a changed value or member in one needs the same change in
// the other. The record is built by position, so its initializers must follow the declared member
// order. Each call returns a new record, which lets a test spoil its own copy.
LlamaCalibrationRecord llama_record() {
  return {"gguf-a",
          1700000000123,
          8192,
          {{1024, 0, 0.5, 2048.0}, {4096, 16, 2.25, 1820.4444444444443}},
          5,
          {0.001, 1.0},
          {{8192, 128, 4.0, 32.0}},
          32.0,
          settings::CalibrationProvenance{"b8500", std::nullopt, "-fa on"},
          std::nullopt};
}

// The second rate is 4096 / 2.25 with all its digits, so a writer that rounds would fail the
// comparison. Empty optionals appear as null instead of being left out, and whole doubles keep
// their ".0".
constexpr char LLAMA_RECORD_FILE_FORM[] =
    R"({"model_id":"gguf-a","measured_at_ms":1700000000123,"real_n_ctx_per_slot_at_measurement":8192,)"
    R"("prefill_samples":[{"prompt_tokens":1024,"cached_tokens":0,"elapsed_s":0.5,"rate_tok_s":2048.0},)"
    R"({"prompt_tokens":4096,"cached_tokens":16,"elapsed_s":2.25,"rate_tok_s":1820.4444444444443}],)"
    R"("target_point_count":5,"prefill_fit":{"a":0.001,"b":1.0},)"
    R"("decode_samples":[{"resident_context_tokens":8192,"generated_tokens":128,"elapsed_s":4.0,"rate_tok_s":32.0}],)"
    R"("decode_tok_s_mean":32.0,"provenance":{"engine_version":"b8500","chip":null,"tuning_signature":"-fa on"},)"
    R"("architecture":null})";

TEST(CalibrationRecords, StateFileFormKeepsDeclaredOrderAndReadsBack) {
  EXPECT_EQ(json::to_string(llama_record()), LLAMA_RECORD_FILE_FORM);
  EXPECT_EQ(json::read<LlamaCalibrationRecord>(LLAMA_RECORD_FILE_FORM).value(), llama_record());

  const LlamaCalibrationFailure failure{"gguf-a", 5, "the model's server stopped", std::nullopt};
  EXPECT_EQ(json::to_string(failure),
            R"({"model_id":"gguf-a","measured_at_ms":5,"reason":"the model's server stopped",)"
            R"("unaffordable_target_tokens":null})");

  const MlxCalibrationRecord mlx{"mlx-a",      9,  131072, {},           0,
                                 {2e-5, 1.25}, {}, 0.0,    std::nullopt, models::Architecture::dense()};
  // Reading back the writer's own text covers the small coefficient too: 2e-5 comes out as
  // 0.00002, without an exponent.
  const std::string mlx_text = json::to_string(mlx);
  EXPECT_EQ(mlx_text, R"({"model_id":"mlx-a","measured_at_ms":9,"kv_bytes_per_token":131072,"prefill_samples":[],)"
                      R"("target_point_count":0,"prefill_fit":{"a":0.00002,"b":1.25},"decode_samples":[],)"
                      R"("decode_tok_s_mean":0.0,"provenance":null,"architecture":{"kind":"dense"}})");
  EXPECT_EQ(json::read<MlxCalibrationRecord>(mlx_text).value(), mlx);
}

TEST(CalibrationRecords, DashboardFormListsMembersInByteOrder) {
  // Going through json::Value loses the declared order: measured_at_ms now precedes model_id
  // because "e" sorts before "o".
  const json::Value v = json::to_value(llama_record());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "decode_samples", "decode_tok_s_mean", "measured_at_ms",
                                            "model_id", "prefill_fit", "prefill_samples", "provenance",
                                            "real_n_ctx_per_slot_at_measurement", "target_point_count"}));
  // Nested objects are sorted as well: prompt_tokens comes first in the file form but third here.
  EXPECT_EQ(json::dump(v["prefill_samples"][0]),
            R"({"cached_tokens":0,"elapsed_s":0.5,"prompt_tokens":1024,"rate_tok_s":2048.0})");
  EXPECT_EQ(json::dump(json::to_value(LlamaCalibrationFailure{"g", 1, "r", 4096})),
            R"({"measured_at_ms":1,"model_id":"g","reason":"r","unaffordable_target_tokens":4096})");
}

TEST(CalibrationRecords, ReaderTakesOlderFormsAndMissingOptionalMembers) {
  // No target_point_count, provenance or architecture; an unknown member; the array forms.
  const auto lean = json::read<LlamaCalibrationRecord>(
      R"({"model_id":"g","measured_at_ms":1,"real_n_ctx_per_slot_at_measurement":4096,"prefill_samples":[],)"
      R"("prefill_fit":{"a":1.0,"b":1.0},"decode_samples":[],"decode_tok_s_mean":10,"extra":[1]})");
  ASSERT_TRUE(lean.ok()) << lean.error();
  // A missing count reads as zero, while a missing optional reads as nullopt.
  EXPECT_EQ(lean->target_point_count, 0u);
  EXPECT_EQ(lean->provenance, std::nullopt);
  // The text holds the integer 10, which a double member accepts.
  EXPECT_EQ(lean->decode_tok_s_mean, 10.0);

  // In the array form position alone picks the member, so the 3 after the samples is
  // target_point_count. The nested provenance object names just its chip and is still accepted.
  const auto array = json::read<LlamaCalibrationRecord>(
      R"(["g",1,4096,[{"prompt_tokens":512,"cached_tokens":0,"elapsed_s":0.25,"rate_tok_s":2048.0}],3,)"
      R"({"a":1.0,"b":1.0},[],10.0,{"chip":"Apple M2"},null])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->prefill_samples.size(), 1u);
  EXPECT_EQ(array->provenance->chip, std::optional<std::string>("Apple M2"));

  // Three of four elements are enough because the last member is optional.
  const auto failure = json::read<LlamaCalibrationFailure>(R"(["g",1,"oom"])");
  ASSERT_TRUE(failure.ok()) << failure.error();
  EXPECT_EQ(*failure, (LlamaCalibrationFailure{"g", 1, "oom", std::nullopt}));
}

TEST(CalibrationRecords, ReaderRefusalsNameTheMember) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Reading stops at the first fault. The second text also lacks required members, but the
  // repeated model_id is met first and is what gets reported. Null suits an optional member but
  // not a plain double.
  const std::vector<Case> llama = {
      {R"({"model_id":"g","measured_at_ms":1,"real_n_ctx_per_slot_at_measurement":1,"prefill_samples":[],)"
       R"("prefill_fit":{"a":1.0,"b":1.0},"decode_samples":[]})",
       "missing field `decode_tok_s_mean`"},
      {R"({"model_id":"g","model_id":"h"})", "duplicate field `model_id`"},
      {"5", "invalid type: integer `5`, expected struct LlamaCalibrationRecord"},
      {R"(["g",1,4096])", "invalid length 3, expected struct LlamaCalibrationRecord with 10 elements"},
      {R"({"model_id":"g","measured_at_ms":1,"real_n_ctx_per_slot_at_measurement":1,"prefill_samples":[],)"
       R"("prefill_fit":{"a":null,"b":1.0},"decode_samples":[],"decode_tok_s_mean":1.0})",
       "invalid type: null, expected f64"},
  };
  for (const auto& c : llama) {
    const auto r = json::read<LlamaCalibrationRecord>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The expected length counts optional members too, hence 4 although three elements would do.
  EXPECT_EQ(json::read<LlamaCalibrationFailure>(R"(["g"])").error(),
            "invalid length 1, expected struct LlamaCalibrationFailure with 4 elements");
  EXPECT_EQ(json::read<LlamaCalibrationFailure>("true").error(),
            "invalid type: boolean `true`, expected struct LlamaCalibrationFailure");
  // Several members are missing here; the error names the first of them in declared order.
  EXPECT_EQ(json::read<MlxCalibrationRecord>(R"({"model_id":"m","measured_at_ms":1})").error(),
            "missing field `kv_bytes_per_token`");
  EXPECT_EQ(json::read<MlxCalibrationRecord>("[]").error(),
            "invalid length 0, expected struct MlxCalibrationRecord with 10 elements");
}

TEST(CalibrationRecords, OnlyFiniteRecordsAreStorable) {
  EXPECT_TRUE(check_storable(llama_record()).ok());
  auto bad = llama_record();
  // JSON has no NaN, so such a value could not be written as a number. The error identifies the
  // sample by its prompt size, 4096 for index 1, and not by its index.
  bad.prefill_samples[1].rate_tok_s = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(check_storable(bad).error(), "the prefill sample at 4096 tokens holds a value that is not a finite number");
}

}  // namespace
}  // namespace zv::calibration
