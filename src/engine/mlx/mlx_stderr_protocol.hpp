#pragma once
// The MLX engine's standard-error line protocol: prefill progress, completion timings, the DFlash2 server's
// per-request summary, the patch sets' "engaged" lines and result markers, the drafter's refusal; and the load
// report ("Voduredova") the start builds from them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mlx/mlx_draft.hpp"
#include "engine/mlx/mlx_patch_results.hpp"
#include "json/json.hpp"
#include "models/mlx_catalog.hpp"
#include "settings/mlx_tuning.hpp"
#include "stream/prefill_witness.hpp"

namespace zv::engine::mlx {

// The text right after the first `key`, up to its next occurrence, cut before white space, ")" or "/".
std::optional<std::string_view> text_after_key(std::string_view line, std::string_view key);
// 64-bit FNV-1a of the request id, from the engine's own start value.
std::uint64_t request_key_of(std::string_view request_id);
std::optional<stream::PrefillProgressSample> parse_prefill_progress_line(std::string_view line);

struct DflashCompletion {
  std::uint64_t decode_tokens = 0;
  std::optional<double> decode_seconds;
  std::optional<double> decode_rate;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t restored_tokens = 0;
  double prefill_seconds = 0;
  double logical_rate = 0;
};
std::optional<DflashCompletion> parse_dflash_completion(std::string_view line);

struct DecodeTiming {
  std::uint64_t generated_tokens = 0;
  double elapsed_secs = 0;
  double rate = 0;
  friend bool operator==(const DecodeTiming&, const DecodeTiming&) = default;
};
struct PrefillTiming {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  double elapsed_secs = 0;
  double rate = 0;
  friend bool operator==(const PrefillTiming&, const PrefillTiming&) = default;
};
// The newest request's timing in the lines (oldest first).
std::optional<DecodeTiming> extract_decode_timing_from_log_lines(const std::vector<std::string>& lines);
std::optional<PrefillTiming> extract_prefill_timing_from_log_lines(const std::vector<std::string>& lines);

// The first "engaged" line of one launch's patches; written by the stderr drain, read by status requests.
class EngagedWitness {
 public:
  void observe(std::string_view line);
  std::optional<std::string> text() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> line_;
};

inline constexpr std::string_view kBlockTokensMarker = "ZORVANE_DFLASH_BLOCK_TOKENS_RESULT ";
inline constexpr std::string_view kDraftBf16Marker = "ZORVANE_DFLASH_DRAFT_BF16_RESULT";
inline constexpr std::string_view kMtpSanitizeMarker = "ZORVANE_MLX_LM_MTP_SANITIZE_RESULT";

// `applied` of the JSON after the marker on the newest line that carries it; none when absent or unreadable.
std::optional<bool> dflash_patch_applied_from_stderr(const std::vector<std::string>& lines, std::string_view marker);

struct DflashMetricsReadback {
  std::optional<std::string> draft_load_dtype;
  std::optional<std::string> draft_quant;
  friend bool operator==(const DflashMetricsReadback&, const DflashMetricsReadback&) = default;
};
void write_json(json::Writer& w, const DflashMetricsReadback& m);
DflashMetricsReadback dflash_metrics_readback_from_json(const json::Value& value);
bool dflash_runtime_engaged_from_metrics(const json::Value& value);

// The catalog id of the model an engine command line serves ("--model models/<dir>"), or none.
std::optional<std::string> model_id_from_engine_command_line(std::string_view command_line);

DrafterOutcome reclassify_drafter_outcome_from_stderr(DrafterOutcome outcome, const std::vector<std::string>& lines);

struct VoduredovaPatches {
  std::optional<Qwen35PatchResult> qwen35;
  std::optional<Gemma4PatchResult> gemma4;
  std::optional<DflashPatchResult> dflash;
  friend bool operator==(const VoduredovaPatches&, const VoduredovaPatches&) = default;
};
void write_json(json::Writer& w, const VoduredovaPatches& p);

struct VoduredovaLoadReport {
  std::string path;  // "dflash_serve", "mlx_vlm_mtp" or "plain"
  std::optional<std::string> off_reason;
  std::vector<std::string> knobs_applied;
  std::vector<std::string> knobs_withheld;
  VoduredovaPatches patches;
  std::optional<std::string> engine_pin;
  std::string signature;
  std::optional<DflashMetricsReadback> dflash_metrics;
  bool dflash_draft_degraded_to_float16 = false;
  std::optional<bool> dflash_runtime_engaged;
  std::optional<std::string> mlx_vlm_witness_engaged;
  friend bool operator==(const VoduredovaLoadReport&, const VoduredovaLoadReport&) = default;
};
void write_json(json::Writer& w, const VoduredovaLoadReport& r);

struct VoduredovaInputs {
  const models::MlxModelSpec& spec;
  const DraftIntent& intent;
  const DrafterOutcome& outcome;
  const settings::MlxTuning& tuning;
  bool dflash_launch = false;
  const std::vector<std::string>& lines;
  std::optional<std::string> installed_mlx_vlm_version;
  bool speculative_enabled = false;
  std::optional<DflashMetricsReadback> metrics;
  std::string_view dflash_mlx_commit;  // the dflash-mlx commit this build pins; empty in a build that pins none
};
VoduredovaLoadReport build_voduredova_report(const VoduredovaInputs& in);
std::string voduredova_load_report_live_log_message(std::string_view display_name, const VoduredovaLoadReport& r);

}  // namespace zv::engine::mlx
