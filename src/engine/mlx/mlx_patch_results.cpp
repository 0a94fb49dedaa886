/*
 * Finds the result lines that the patch orchestrators printed during a launch, parses them into
 * records, and turns those into log sentences and alerts. Each report function searches the
 * captured lines, logs one entry, clears the model's earlier alerts for that patch set, and pushes
 * new ones if a matching set did not fully apply. When no record turns up it warns without
 * clearing anything, or does nothing for a DFlash-engaged launch. The Qwen and Gemma records are
 * read and written under the same keys, so a written record can be read back.
 */
#include "engine/mlx/mlx_patch_results.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.hpp"
#include "util/text.hpp"

namespace zv::engine::mlx {

namespace {

// The trailing space belongs to the marker, and the JSON starts after it. Neither marker occurs
// inside the other, so a search for one patch set never stops at a line of the other.
constexpr std::string_view kQwen35Marker = "ZORVANE_PATCH_RESULT ";
constexpr std::string_view kGemma4Marker = "ZORVANE_GEMMA4_PATCH_RESULT ";
constexpr std::string_view kNoResultLine = "no result line emitted";
constexpr std::string_view kPreconditionsNotMet = "preconditions not met";

// The names whose alerts a fresh Qwen report clears. It has to cover each name the report can push
// under, including "zorvane_qwen35_apply", which stands for a missing result line. A module that
// reports itself declined or failed but is not listed here would keep its old alert after a good
// launch.
const std::vector<std::string>& qwen35_modules() {
  static const std::vector<std::string> modules = {
      "sdpa256_attention",        "qwen35_gdn_prework",         "qwen35_verify_sdpa_split",
      "qwen35_moe_router",        "qwen35_ragged_decode",       "qwen35_rowwise_decode_skip",
      "qwen35_verify_token_tile", "qwen35_verify_mxfp4_shared", "zorvane_qwen35_apply"};
  return modules;
}

// Covers both names the Gemma report pushes under: the patch itself and the missing result line.
const std::vector<std::string>& gemma4_modules() {
  static const std::vector<std::string> modules = {"gemma4_exact_verify", "zorvane_gemma4_apply"};
  return modules;
}

// Walks from the last line back and returns the first record that parses. A line with the marker
// but unreadable JSON is passed over, so with a good record followed by a garbled one the older,
// good one is returned.
template <class T>
std::optional<T> newest_record_after(const std::vector<std::string>& lines, std::string_view marker) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto at = it->find(marker);
    if (at == std::string::npos) continue;
    // The marker may stand anywhere in the line, so a prefix before it does no harm. The rest of
    // the line, trimmed, is taken as the record.
    auto record = json::read<T>(util::trim_ws(std::string_view(*it).substr(at + marker.size())));
    if (record) return std::move(record).value();
  }
  return std::nullopt;
}

void log_patch_line(log::LogStore& log, std::string_view status, std::string summary) {
  log.append(
      {.category = log::LogCategory::MlxServer, .status = status, .summary = std::move(summary), .backend = "mlx"});
}

}  // namespace

Qwen35PatchResult Qwen35PatchResult::from_json(const json::Object& o) {
  Qwen35PatchResult r;
  r.mlx_vlm = o.required<std::string>("mlx_vlm");
  r.matched = o.required<bool>("matched");
  r.attempted = o.required<std::uint32_t>("attempted");
  r.applied = o.required<std::uint32_t>("applied");
  r.declined = o.required<std::vector<std::string>>("declined");
  // These two lists fall back to empty, so a record that lacks the keys is still accepted.
  r.dormant = o.value_or<std::vector<std::string>>("dormant", {});
  r.off_by_default = o.value_or<std::vector<std::string>>("off_by_default", {});
  r.failed_module = o.optional<std::string>("failed_module");
  r.failure_detail = o.optional<std::string>("failure_detail");
  r.fusion = o.required<bool>("fusion");
  return r;
}

void write_json(json::Writer& w, const Qwen35PatchResult& r) {
  w.begin_object();
  w.field("mlx_vlm", r.mlx_vlm);
  w.field("matched", r.matched);
  w.field("attempted", r.attempted);
  w.field("applied", r.applied);
  w.field("declined", r.declined);
  w.field("dormant", r.dormant);
  w.field("off_by_default", r.off_by_default);
  w.field("failed_module", r.failed_module);
  w.field("failure_detail", r.failure_detail);
  w.field("fusion", r.fusion);
  w.end_object();
}

// A model that did not match gets a single sentence and nothing else. Otherwise the text starts
// with the count and grows by one sentence for each condition that holds: 5 applied of 7 with one
// declined module gives "5/7 speed patches applied" followed by the "Unapplied" sentence. A
// failure and declined modules can appear together.
std::string Qwen35PatchResult::live_log_message(std::string_view display_name) const {
  if (!matched) {
    return fmt::format("{}: no Qwen3.5 speed patches apply to this model (mlx-vlm {}).", display_name, mlx_vlm);
  }
  auto text = fmt::format("{}: {}/{} speed patches applied (mlx-vlm {}).", display_name, applied, attempted, mlx_vlm);
  if (failed_module) {
    text += fmt::format(" {} FAILED ({}) \u2014 serving unpatched from there on, which costs real tok/s.",
                        *failed_module, failure_detail.value_or("no detail"));
  }
  if (!declined.empty()) text += fmt::format(" Unapplied (preconditions not met): {}.", fmt::join(declined, ", "));
  if (!dormant.empty()) {
    text +=
        fmt::format(" Dormant (applied, but need a drafter this load does not have): {}.", fmt::join(dormant, ", "));
  }
  if (!off_by_default.empty()) text += fmt::format(" Off by default: {}.", fmt::join(off_by_default, ", "));
  return text;
}

Gemma4PatchResult Gemma4PatchResult::from_json(const json::Object& o) {
  Gemma4PatchResult r;
  r.mlx_vlm = o.required<std::string>("mlx_vlm");
  r.matched = o.required<bool>("matched");
  // Kept optional so that a record that says nothing about preconditions differs from one that
  // says they were not met.
  r.preconditions_met = o.optional<bool>("preconditions_met");
  r.applied = o.required<bool>("applied");
  r.decline_reason = o.optional<std::string>("decline_reason");
  r.failure_detail = o.optional<std::string>("failure_detail");
  r.dormant = o.value_or<bool>("dormant", false);
  return r;
}

void write_json(json::Writer& w, const Gemma4PatchResult& r) {
  w.begin_object();
  w.field("mlx_vlm", r.mlx_vlm);
  w.field("matched", r.matched);
  w.field("preconditions_met", r.preconditions_met);
  w.field("applied", r.applied);
  w.field("decline_reason", r.decline_reason);
  w.field("failure_detail", r.failure_detail);
  w.field("dormant", r.dormant);
  w.end_object();
}

// The order of the tests decides the sentence. Dormant is a special case of applied and must be
// tested first, or it would be announced as active. A failure detail outranks a decline reason,
// and neither is looked at once the patch has applied.
std::string gemma4_patch_live_log_message(std::string_view display_name, const Gemma4PatchResult& r) {
  if (!r.matched) {
    return fmt::format("{}: gemma4 exact-verify patch does not apply to this model (mlx-vlm {}).", display_name,
                       r.mlx_vlm);
  }
  if (r.applied && r.dormant) {
    return fmt::format(
        "{}: gemma4 exact-verify patch applied (mlx-vlm {}), but DORMANT this launch \u2014 no drafter "
        "present, so speculative_verify=True never fires.",
        display_name, r.mlx_vlm);
  }
  if (r.applied) {
    return fmt::format(
        "{}: gemma4 exact-verify patch applied (mlx-vlm {}) \u2014 speculative_verify=True is exact on "
        "this model.",
        display_name, r.mlx_vlm);
  }
  if (r.failure_detail) {
    return fmt::format(
        "{}: gemma4 exact-verify patch FAILED ({}) on mlx-vlm {} \u2014 serving without exact "
        "speculative-verify support.",
        display_name, *r.failure_detail, r.mlx_vlm);
  }
  return fmt::format(
      "{}: gemma4 exact-verify patch declined ({}) on mlx-vlm {} \u2014 serving without exact "
      "speculative-verify support.",
      display_name, r.decline_reason.value_or(std::string(kPreconditionsNotMet)), r.mlx_vlm);
}

void write_json(json::Writer& w, const DflashPatchResult& r) {
  w.begin_object();
  w.field("block_tokens", r.block_tokens);
  w.field("draft_bf16", r.draft_bf16);
  w.field("mtp_sanitize", r.mtp_sanitize);
  w.end_object();
}

std::optional<Qwen35PatchResult> extract_qwen35_patch_result_from_log_lines(const std::vector<std::string>& lines) {
  return newest_record_after<Qwen35PatchResult>(lines, kQwen35Marker);
}

std::optional<Gemma4PatchResult> extract_gemma4_patch_result_from_log_lines(const std::vector<std::string>& lines) {
  return newest_record_after<Gemma4PatchResult>(lines, kGemma4Marker);
}

// Compares the whole string, so a suffixed build of the pinned release does not match, and neither
// does an unknown version.
bool mlx_vlm_version_matches_pinned(const std::optional<std::string>& version) {
  return version && *version == kPinnedMlxVlmVersion;
}

void report_qwen35_patch_state(const PatchReportModel& model, const std::vector<std::string>& lines, log::LogStore& log,
                               log::PatchAlertStore& alerts, bool dflash_engaged, std::uint64_t now_ms) {
  const std::string model_id(model.id);
  auto record = extract_qwen35_patch_result_from_log_lines(lines);
  if (!record) {
    if (dflash_engaged) return;
    auto message = fmt::format(
        "{} is serving with unknown Qwen3.5 speed-patch status: the orchestrator printed no result line at all \u2014 "
        "it may have crashed before reporting. Costs real tok/s if it was supposed to patch this model.",
        model.display_name);
    // The log gets a copy, because the next statement moves the same text into the alert.
    log_patch_line(log, "warn", message);
    // With no record there is no version to name, hence the empty field. This branch returns
    // before the clearing step, so alerts from an earlier launch stay.
    alerts.push({model_id, "zorvane_qwen35_apply", std::string(kNoResultLine), "", std::move(message), now_ms});
    return;
  }
  // Dormant and off-by-default modules do not raise a warning, and an unmatched model never does,
  // whatever its lists hold.
  const bool warn = record->matched && (record->failed_module || !record->declined.empty());
  log_patch_line(log, warn ? "warn" : "ok", record->live_log_message(model.display_name));
  // Clearing sits between the two exits on purpose. Before the early return, so that a clean
  // launch removes old alerts; before the pushes, because afterwards it would erase the alerts
  // just raised.
  alerts.clear_model_for_modules(model.id, qwen35_modules());
  if (!warn) return;
  if (record->failed_module) {
    const auto detail = record->failure_detail.value_or("no detail");
    alerts.push({model_id, *record->failed_module, detail, record->mlx_vlm,
                 fmt::format("{} is serving unpatched: {} failed ({}) on mlx-vlm {}. Costs real tok/s.",
                             model.display_name, *record->failed_module, detail, record->mlx_vlm),
                 now_ms});
  }
  // One alert per declined module, on top of the one for a failed module: one failure and two
  // declined modules make three.
  for (const auto& module : record->declined) {
    alerts.push({model_id, module, std::string(kPreconditionsNotMet), record->mlx_vlm,
                 fmt::format("{} is serving unpatched: {} did not apply on mlx-vlm {}. Costs real tok/s.",
                             model.display_name, module, record->mlx_vlm),
                 now_ms});
  }
}

void report_gemma4_patch_state(const PatchReportModel& model, const std::vector<std::string>& lines, log::LogStore& log,
                               log::PatchAlertStore& alerts, bool dflash_engaged, std::uint64_t now_ms) {
  const std::string model_id(model.id);
  auto record = extract_gemma4_patch_result_from_log_lines(lines);
  if (!record) {
    if (dflash_engaged) return;
    auto message = fmt::format(
        "{} is serving with unknown gemma4 exact-verify status: the orchestrator printed no result line at all "
        "\u2014 it may have crashed before reporting.",
        model.display_name);
    log_patch_line(log, "warn", message);
    alerts.push({model_id, "zorvane_gemma4_apply", std::string(kNoResultLine), "", std::move(message), now_ms});
    return;
  }
  // Unlike the Qwen report, an applied but dormant patch is the only partial state here, and it
  // counts as ok.
  const bool warn = record->matched && !record->applied;
  auto message = gemma4_patch_live_log_message(model.display_name, *record);
  log_patch_line(log, warn ? "warn" : "ok", message);
  alerts.clear_model_for_modules(model.id, gemma4_modules());
  if (!warn) return;
  // Takes the most specific reason there is: the failure detail, then the decline reason, then the
  // fixed text.
  const auto detail =
      record->failure_detail.value_or(record->decline_reason.value_or(std::string(kPreconditionsNotMet)));
  alerts.push({model_id, "gemma4_exact_verify", detail, record->mlx_vlm, std::move(message), now_ms});
}

}  // namespace zv::engine::mlx
