#pragma once
// The speculative drafter of one MLX load: what the load intends to use (or why it uses none), the facts that
// decide it, and what the load reports about its drafter afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/mlx_catalog.hpp"

namespace zv::engine::mlx {

using models::DrafterKind;

struct DraftIntent {
  enum class Variant : std::uint8_t {
    DisabledInSettings,
    SuspendedForMultimodal,
    WeightsMissing,
    DflashMlxMissing,
    MlxVlmMismatch,
    NoDrafter,
    Engage,
  };
  Variant variant = Variant::NoDrafter;
  std::string path;                              // WeightsMissing, MlxVlmMismatch, Engage
  std::optional<std::string> installed_mlx_vlm;  // MlxVlmMismatch
  DrafterKind kind = DrafterKind::mlx_mtp;       // Engage

  bool engages(DrafterKind k) const { return variant == Variant::Engage && kind == k; }
  friend bool operator==(const DraftIntent&, const DraftIntent&) = default;
};

// What a DFlash2 drafter needs before a load can use it.
struct DflashPrerequisites {
  enum class State : std::uint8_t { NotApplicable, Ready, NotReady };
  State state = State::NotApplicable;
  std::optional<std::string> path;  // Ready: the drafter directory; NotReady: where weights are incomplete
};

struct DraftFacts {
  DflashPrerequisites dflash;
  std::optional<std::pair<std::string, bool>> mtp_drafter;  // directory, complete
  std::optional<std::string> installed_mlx_vlm_version;
  bool speculative_enabled = false;
  bool suspended_for_multimodal = false;
};

DraftIntent resolve_draft_intent(const models::MlxModelSpec& spec, const DraftFacts& facts);

struct DrafterOutcome {
  enum class Variant : std::uint8_t {
    NotDeclared,
    Engaged,
    MissingWeights,
    OffBySetting,
    SuspendedForImage,
    MissingDflashMlx,
    RejectedByEngine,
    VersionMismatch,
  };
  Variant variant = Variant::NotDeclared;
  std::string path;
  std::string detail;  // RejectedByEngine: the engine's line; VersionMismatch: the installed version

  static DrafterOutcome from_intent(const DraftIntent& intent);
  // "not_declared", "engaged", "missing", ...
  std::string_view reason() const;
  // The status member: none for NotDeclared, true when engaged, false otherwise.
  std::optional<bool> engaged() const;
  friend bool operator==(const DrafterOutcome&, const DrafterOutcome&) = default;
};

// The Live Log line a start writes about its drafter.
struct DrafterLine {
  std::string_view status;
  std::string summary;
  std::string real_model;  // "" when the line names no model
  std::optional<std::string> detail;
};
std::optional<DrafterLine> drafter_line(const DrafterOutcome& outcome, std::string_view model_id);

}  // namespace zv::engine::mlx
