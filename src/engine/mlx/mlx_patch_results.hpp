#pragma once
// What the embedded patch sets report about one MLX launch, read back from the engine's standard error: the
// result records, their Live Log sentences, the patch alerts of the model-specific speed patches that did not
// apply, and the check of the installed mlx-vlm version against the pinned one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv::log {
class LogStore;
class PatchAlertStore;
}  // namespace zv::log

namespace zv::engine::mlx {

inline constexpr std::string_view kPinnedMlxVlmVersion = "0.6.17";

struct Qwen35PatchResult {
  static constexpr std::string_view json_name = "Qwen35PatchResult";
  std::string mlx_vlm;
  bool matched = false;
  std::uint32_t attempted = 0;
  std::uint32_t applied = 0;
  std::vector<std::string> declined;
  std::vector<std::string> dormant;
  std::vector<std::string> off_by_default;
  std::optional<std::string> failed_module;
  std::optional<std::string> failure_detail;
  bool fusion = false;

  static Qwen35PatchResult from_json(const json::Object& o);
  // The Live Log sentence of this launch for the model of that display name.
  std::string live_log_message(std::string_view display_name) const;
  friend bool operator==(const Qwen35PatchResult&, const Qwen35PatchResult&) = default;
};
void write_json(json::Writer& w, const Qwen35PatchResult& r);

struct Gemma4PatchResult {
  static constexpr std::string_view json_name = "Gemma4PatchResult";
  std::string mlx_vlm;
  bool matched = false;
  std::optional<bool> preconditions_met;
  bool applied = false;
  std::optional<std::string> decline_reason;
  std::optional<std::string> failure_detail;
  bool dormant = false;

  static Gemma4PatchResult from_json(const json::Object& o);
  friend bool operator==(const Gemma4PatchResult&, const Gemma4PatchResult&) = default;
};
void write_json(json::Writer& w, const Gemma4PatchResult& r);
std::string gemma4_patch_live_log_message(std::string_view display_name, const Gemma4PatchResult& r);

struct DflashPatchResult {
  std::optional<bool> block_tokens;
  std::optional<bool> draft_bf16;
  std::optional<bool> mtp_sanitize;
  friend bool operator==(const DflashPatchResult&, const DflashPatchResult&) = default;
};
void write_json(json::Writer& w, const DflashPatchResult& r);

// The newest line (lines oldest first) that carries the marker and a valid record after it.
std::optional<Qwen35PatchResult> extract_qwen35_patch_result_from_log_lines(const std::vector<std::string>& lines);
std::optional<Gemma4PatchResult> extract_gemma4_patch_result_from_log_lines(const std::vector<std::string>& lines);

bool mlx_vlm_version_matches_pinned(const std::optional<std::string>& version);

// The model a report is about.
struct PatchReportModel {
  std::string_view id;
  std::string_view display_name;
};

// The Live Log entry and the patch alerts of the Qwen3.5 (then the Gemma 4) patch set after a launch. A
// DFlash2-engaged launch never runs the orchestrators, so a missing line says nothing there.
void report_qwen35_patch_state(const PatchReportModel& model, const std::vector<std::string>& lines, log::LogStore& log,
                               log::PatchAlertStore& alerts, bool dflash_engaged, std::uint64_t now_ms);
void report_gemma4_patch_state(const PatchReportModel& model, const std::vector<std::string>& lines, log::LogStore& log,
                               log::PatchAlertStore& alerts, bool dflash_engaged, std::uint64_t now_ms);

}  // namespace zv::engine::mlx
