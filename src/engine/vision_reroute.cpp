/*
 * Settles which model answers a request that brings new images. A row marked "no" is swapped for
 * the best-ranked candidate, or stays and has the images stripped; a row marked "unverified" goes
 * ahead with a warning, and other values pass untouched. A reroute or a drop leaves a Live Log
 * entry, a tracker event and a note in the request itself.
 * mask_vision_for_separate_process_drafter can turn a row to "no", so it has to run before
 * apply_vision_reroute to influence it.
 */
#include "engine/vision_reroute.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "prompt/engine_body.hpp"
#include "prompt/token_estimate.hpp"
#include "protocol/content.hpp"
#include "state/app_state.hpp"

namespace zv::engine {

namespace {

bool is_gguf_id(std::string_view name) { return models::llama_catalog::find_spec(name) != nullptr; }
bool is_mlx_path(std::string_view name) { return models::mlx_catalog::find_spec_by_relative_path(name) != nullptr; }

// A candidate of the other engine's catalog cannot serve this engine's request; one neither knows may.
bool belongs_to_engine(const models::Model& candidate, context::EngineId engine) {
  // Only a name known solely to the other catalog is turned away. A name found in both catalogs
  // passes for either engine.
  if (engine == context::EngineId::Mlx) return !(is_gguf_id(candidate.name) && !is_mlx_path(candidate.name));
  return !(is_mlx_path(candidate.name) && !is_gguf_id(candidate.name));
}

// The check is looked up by the row's alias, not its name. A row with no recorded check counts the
// same as one whose check failed.
bool vision_verified(context::AppCtx& ctx, const models::Model& row) {
  auto check = ctx.state->vision_check_status(row.claude_alias);
  return check && check->ok;
}

void log_vision(context::AppCtx& ctx, std::string summary, std::string_view backend,
                std::optional<std::string> detail) {
  ctx.log->append({.category = log::LogCategory::Vision,
                   .status = "warn",
                   .summary = std::move(summary),
                   .backend = backend,
                   .detail = std::move(detail)});
}

// "(no vision)", or what keeps the vision of a model that has it from this turn's images.
std::string_view lack_label(VisionLack lack) {
  return lack == VisionLack::no_vision ? "(no vision)" : "(vision unavailable this turn)";
}

// What the note tells the model of the configured model `name` that could not take the image.
std::string lacking(VisionLack lack, std::string_view name) {
  if (lack != VisionLack::busy_with_separate_drafter) {
    return fmt::format("the configured model for this alias ({}) doesn't support vision", name);
  }
  return fmt::format(
      "the configured model for this alias ({}) couldn't take it this turn: another request was running on it while "
      "its separate drafter process (which can't carry images) was running",
      name);
}

// What the note adds when the configured model can take a later image itself.
std::string later_turns(VisionLack lack, std::string_view name) {
  if (lack != VisionLack::busy_with_separate_drafter) return "";
  return fmt::format(" A later image turn can be answered by {} itself once it is idle.", name);
}

}  // namespace

models::Model apply_vision_reroute(context::AppCtx& ctx, VisionEventTracker& events, models::Model model,
                                   const std::vector<models::Model>& candidates, std::string_view name,
                                   context::EngineId engine, protocol::AnthropicRequest& request, VisionLack lack) {
  if (!prompt::request_has_new_images(request)) return model;
  // Without a clock the recorded event carries time 0.
  const std::uint64_t now_ms = ctx.clock ? ctx.clock->now_unix_ms() : 0;
  if (model.vision == "unverified") {
    log_vision(ctx,
               fmt::format("Image sent to {} \u2014 vision unverified (self-reported, not independently confirmed), "
                           "proceeding",
                           model.name),
               "", std::nullopt);
    events.record(VisionEvent{std::string(name), model.name, VisionEvent::Outcome::ServedUnverified, {}, now_ms});
    return model;
  }
  if (model.vision != "no") return model;

  std::vector<const models::Model*> kept;
  for (const auto& c : candidates) {
    // The alias comparison keeps the model from being rerouted to itself. A candidate only has to
    // be something other than "no", so an unverified one stays in as a fallback. The pointers
    // refer into `candidates`, which must not change while they are in use.
    if (c.claude_alias != model.claude_alias && c.vision != "no" && belongs_to_engine(c, engine)) kept.push_back(&c);
  }
  // Verified candidates come first, and among equals a support-only one wins; the stable sort
  // leaves remaining ties in the caller's order. For example, an unverified support-only A, a
  // verified general B and a verified support-only C end up as C, B, A.
  std::stable_sort(kept.begin(), kept.end(), [&](const models::Model* a, const models::Model* b) {
    const bool va = vision_verified(ctx, *a), vb = vision_verified(ctx, *b);
    if (va != vb) return va;
    const bool sa = a->role == models::ModelRole::support_only, sb = b->role == models::ModelRole::support_only;
    return sa && !sb;
  });

  const std::string_view backend = context::engine_log_name(engine);
  if (!kept.empty()) {
    const models::Model& target = *kept.front();
    const bool verified = vision_verified(ctx, target);
    std::string note = fmt::format(
        "[ZORVANE VISION NOTE: this request included an image, but {}, so it was rerouted to a different underlying "
        "model ({}) for this turn.{}]",
        lacking(lack, model.name), target.name, later_turns(lack, model.name));
    log_vision(ctx,
               fmt::format("Image sent to {} {} \u2014 rerouted to {} (vision {})", model.name, lack_label(lack),
                           target.name, verified ? "verified" : "unverified, best available"),
               backend, note);
    events.record(VisionEvent{std::string(name), model.name, VisionEvent::Outcome::RoutedTo, target.name, now_ms});
    prompt::inject_grounding_note(request, note);
    // Returns a copy of the candidate row, so the caller goes on with the target's name and alias
    // instead of the configured ones.
    return target;
  }
  std::string note = fmt::format(
      "[ZORVANE VISION NOTE: this request included an image, but {} and no vision-capable model was reachable, so the "
      "image was removed from this request for this turn.{}]",
      lacking(lack, model.name), later_turns(lack, model.name));
  log_vision(ctx,
             fmt::format("Image sent to {} {} \u2014 no vision-capable model reachable, image dropped", model.name,
                         lack_label(lack)),
             backend, note);
  events.record(VisionEvent{std::string(name), model.name, VisionEvent::Outcome::Dropped, {}, now_ms});
  prompt::inject_grounding_note(request, note);
  strip_images(request);
  // The configured model still answers: it gets the rest of the request plus the note saying why
  // the image is gone.
  return model;
}

// Works from the row's MLX catalog entry: only a dflash2 drafter matters here, and a row absent
// from that catalog is left as it is.
bool mask_vision_for_separate_process_drafter(context::AppCtx& ctx, models::Model& row,
                                              std::optional<bool> running_drafter_less) {
  const auto* spec = models::mlx_catalog::find_spec_by_relative_path(row.name);
  if (!spec) return false;
  const settings::GuardSettings settings = ctx.state->get_guard_settings();
  if (!spec->drafter || spec->drafter->kind != models::DrafterKind::dflash2) return false;
  // An empty optional doesn't equal true, so a model that isn't running falls through to the next
  // test, where the guard setting stands in for the missing run state. Empty with mlx_speculative
  // on therefore goes on to the masking, empty with it off stops, and false goes on whatever the
  // setting says.
  if (running_drafter_less == true) return false;
  if (!running_drafter_less && !settings.mlx_speculative) return false;
  // A row that already says "no" yields false and no log line, so true tells the caller that
  // vision was taken away here and not lacking from the start.
  if (row.vision == "no") return false;
  log_vision(ctx,
             row.name +
                 "'s currently-resident instance runs via a separate drafter process that can't serve multimodal "
                 "content \u2014 treating this dispatch as vision:\"no\" for rerouting, regardless of its catalog "
                 "capability claim",
             "", std::nullopt);
  row.vision = "no";
  return true;
}

}  // namespace zv::engine
