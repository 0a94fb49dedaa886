/*
 * Decides whether a model load uses a speculative drafter and words the result for status and the
 * Live Log. Facts gathered by the caller are resolved to an intent, the intent is mapped to an
 * outcome, and the outcome yields a short reason and, unless no drafter is declared, a log line.
 * The functions work only on their arguments and keep no state.
 */
#include "engine/mlx/mlx_draft.hpp"

#include <fmt/format.h>

#include "engine/mlx/mlx_patch_results.hpp"
#include "util/text.hpp"

namespace zv::engine::mlx {

using Intent = DraftIntent::Variant;
using Outcome = DrafterOutcome::Variant;

// The first matching check wins, so their order decides which reason is reported. With speculation
// off, incomplete MTP weights still give WeightsMissing, while a DFlash2 drafter that is not ready
// gives DisabledInSettings.
DraftIntent resolve_draft_intent(const models::MlxModelSpec& spec, const DraftFacts& facts) {
  if (!spec.drafter) return {Intent::NoDrafter};
  if (facts.mtp_drafter && !facts.mtp_drafter->second) return {Intent::WeightsMissing, facts.mtp_drafter->first};
  if (!facts.speculative_enabled) return {Intent::DisabledInSettings};
  // A path means the weights there are incomplete; no path means the dflash-mlx package is what is
  // missing.
  if (facts.dflash.state == DflashPrerequisites::State::NotReady) {
    if (facts.dflash.path) return {Intent::WeightsMissing, *facts.dflash.path};
    return {Intent::DflashMlxMissing};
  }
  // Placed after the checks for missing parts, so a drafter that could not have run anyway is not
  // reported as merely paused.
  if (facts.suspended_for_multimodal) return {Intent::SuspendedForMultimodal};
  // A ready DFlash2 drafter is taken before any MTP one, and the mlx-vlm version match below does
  // not apply to it.
  if (facts.dflash.state == DflashPrerequisites::State::Ready) {
    return {Intent::Engage, facts.dflash.path.value_or(""), std::nullopt, DrafterKind::dflash2};
  }
  if (!facts.mtp_drafter) return {Intent::NoDrafter};
  if (mlx_vlm_version_matches_pinned(facts.installed_mlx_vlm_version)) {
    return {Intent::Engage, facts.mtp_drafter->first, std::nullopt, DrafterKind::mlx_mtp};
  }
  return {Intent::MlxVlmMismatch, facts.mtp_drafter->first, facts.installed_mlx_vlm_version};
}

// No intent maps to RejectedByEngine, as that is known only once the engine has tried to load. An
// mlx-vlm version that could not be told becomes "unknown", which drafter_line then prints as the
// installed version.
DrafterOutcome DrafterOutcome::from_intent(const DraftIntent& intent) {
  switch (intent.variant) {
    case Intent::NoDrafter: return {Outcome::NotDeclared};
    case Intent::Engage: return {Outcome::Engaged, intent.path};
    case Intent::WeightsMissing: return {Outcome::MissingWeights, intent.path};
    case Intent::DisabledInSettings: return {Outcome::OffBySetting};
    case Intent::SuspendedForMultimodal: return {Outcome::SuspendedForImage};
    case Intent::DflashMlxMissing: return {Outcome::MissingDflashMlx};
    case Intent::MlxVlmMismatch:
      return {Outcome::VersionMismatch, intent.path, intent.installed_mlx_vlm.value_or("unknown")};
  }
  return {};
}

// Missing weights and a missing dflash-mlx share the reason "missing"; only the log line tells
// them apart.
std::string_view DrafterOutcome::reason() const {
  switch (variant) {
    case Outcome::NotDeclared: return "not_declared";
    case Outcome::Engaged: return "engaged";
    case Outcome::MissingWeights:
    case Outcome::MissingDflashMlx: return "missing";
    case Outcome::OffBySetting: return "off_by_setting";
    case Outcome::SuspendedForImage: return "suspended_for_image";
    case Outcome::RejectedByEngine: return "rejected_by_engine";
    case Outcome::VersionMismatch: return "version_mismatch";
  }
  return "not_declared";
}

std::optional<bool> DrafterOutcome::engaged() const {
  if (variant == Outcome::NotDeclared) return std::nullopt;
  return variant == Outcome::Engaged;
}

// The line names the model in its own field exactly when it also carries a detail. Outcomes that
// follow from a setting or an image turn are "info"; a drafter that is missing, rejected or
// mismatched is "warn".
std::optional<DrafterLine> drafter_line(const DrafterOutcome& o, std::string_view model_id) {
  const std::string id(model_id);
  switch (o.variant) {
    case Outcome::NotDeclared: return std::nullopt;
    case Outcome::Engaged:
      return DrafterLine{
          "info", fmt::format("Drafter engaged on {} \u2014 speculative decoding active for this load.", model_id), id,
          fmt::format("--draft-model {}", o.path)};
    case Outcome::MissingWeights:
      return DrafterLine{"warn",
                         fmt::format("Drafter not engaged on {} \u2014 running without it this load; reason in the "
                                     "launch log.",
                                     model_id),
                         id, fmt::format("no complete drafter at {} \u2014 an explicit Load downloads it", o.path)};
    case Outcome::OffBySetting:
      return DrafterLine{
          "info", fmt::format("Drafter not engaged on {} \u2014 speculative decoding is off in Settings.", model_id),
          "", std::nullopt};
    case Outcome::SuspendedForImage:
      return DrafterLine{"info",
                         fmt::format("Drafter paused on {} while it handles an image; a later text-only turn restores "
                                     "it.",
                                     model_id),
                         "", std::nullopt};
    case Outcome::MissingDflashMlx:
      return DrafterLine{
          "warn",
          fmt::format("Drafter not engaged on {} \u2014 dflash-mlx isn't installed in its environment; an "
                      "explicit Load installs it.",
                      model_id),
          "", std::nullopt};
    case Outcome::RejectedByEngine:
      // The engine's own words go only into the detail, trimmed of outer white space; the summary
      // stays general.
      return DrafterLine{"warn",
                         fmt::format("Drafter not engaged on {} \u2014 the engine rejected it at load; reason in the "
                                     "launch log.",
                                     model_id),
                         id, fmt::format("{} \u2014 {}", o.path, util::trim_ws(o.detail))};
    case Outcome::VersionMismatch:
      return DrafterLine{
          "warn",
          fmt::format("Drafter not engaged on {} \u2014 this environment is on mlx-vlm {}, not the version "
                      "the drafter was validated against. Run Set up again to update.",
                      model_id, o.detail),
          id, fmt::format("{} \u2014 installed mlx-vlm: {}, expected: {}", o.path, o.detail, kPinnedMlxVlmVersion)};
  }
  return std::nullopt;
}

}  // namespace zv::engine::mlx
