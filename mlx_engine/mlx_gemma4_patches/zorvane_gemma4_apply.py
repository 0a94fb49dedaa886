"""Installs the Gemma 4 exact speculative-verify patch for a Gemma 4 model that meets its preconditions, and
reports the outcome as one ``ZORVANE_GEMMA4_PATCH_RESULT`` line."""

from __future__ import annotations

import json
import logging
from dataclasses import dataclass
from pathlib import Path

import zorvane_patch_witness as witness

NAME = "zorvane_gemma4_apply"
MARKER = "ZORVANE_GEMMA4_PATCH_RESULT"

logger = logging.getLogger(NAME)


@dataclass
class Gemma4PatchResult:
    mlx_vlm: str
    matched: bool = False
    preconditions_met: bool | None = None
    applied: bool = False
    decline_reason: str | None = None
    failure_detail: str | None = None
    dormant: bool = False

    def record(self) -> dict:
        return {
            "applied": self.applied,
            "decline_reason": self.decline_reason,
            "dormant": self.dormant,
            "failure_detail": self.failure_detail,
            "matched": self.matched,
            "mlx_vlm": self.mlx_vlm,
            "preconditions_met": self.preconditions_met,
        }

    def result_line(self) -> str:
        return f"{MARKER} {json.dumps(self.record(), sort_keys=True)}"

    def summary(self) -> str:
        if not self.matched:
            return "architecture not gemma4 -- skipped, no patch attempted"
        if self.failure_detail is not None:
            return f"FAILED to apply ({self.failure_detail}); serving UNPATCHED (no exact-verify path)"
        if self.decline_reason is not None:
            return f"DECLINED ({self.decline_reason}); serving UNPATCHED (no exact-verify path)"
        if self.dormant:
            return "applied, but DORMANT -- no drafter this launch, so speculative_verify=True never fires"
        return "applied -- speculative_verify=True now dispatches to Gemma4ExactSpeculativeVerifier"


def is_gemma4(config: dict) -> bool:
    architectures = config.get("architectures") or []
    if isinstance(architectures, list) and "Gemma4ForConditionalGeneration" in architectures:
        return True
    return config.get("model_type") == "gemma4"


def _count(value) -> int:
    return 0 if value in (None, "", [], {}) else value


def precondition_failure(config: dict) -> str | None:
    """Why the verifier must not be installed, or none. It was built and verified only for a configuration
    without KV-shared layers and per-layer inputs; with either active it would verify wrongly, not just slowly."""
    text_config = config.get("text_config")
    if not isinstance(text_config, dict):
        text_config = config
    shared = _count(text_config.get("num_kv_shared_layers"))
    per_layer = _count(text_config.get("hidden_size_per_layer_input"))
    if shared == 0 and per_layer == 0:
        return None
    return (
        f"num_kv_shared_layers={shared} hidden_size_per_layer_input={per_layer} -- Gemma4ExactSpeculativeVerifier "
        "was built and verified only for a config with both at 0 (gemma-4-26b-a4b-qat-4bit); a variant with either "
        "active would get silently wrong verify results from this wrapper, not just unpatched behavior"
    )


def _finish(result: Gemma4PatchResult) -> Gemma4PatchResult:
    logger.info("zorvane_gemma4_apply: on mlx-vlm %s, %s", result.mlx_vlm, result.summary())
    logger.info("zorvane_gemma4_apply: %s", result.result_line())
    return result


def apply_if_applicable(model_dir: str) -> Gemma4PatchResult:
    witness.configure_logging(NAME)
    result = Gemma4PatchResult(mlx_vlm=witness.installed_mlx_vlm_version())
    try:
        config = witness.read_model_config(model_dir)
    except Exception as exc:
        logger.info(
            "zorvane_gemma4_apply: could not read %s (%s) -- skipping, no patch attempted",
            Path(model_dir) / "config.json",
            exc,
        )
        return _finish(result)
    result.matched = is_gemma4(config)
    if not result.matched:
        logger.info(
            "zorvane_gemma4_apply: architectures=%r model_type=%r not gemma4 -- serving unpatched (this is the "
            "expected, common case for non-Gemma4 models)",
            config.get("architectures"),
            config.get("model_type"),
        )
        return _finish(result)
    try:
        result.decline_reason = precondition_failure(witness.read_model_config(model_dir))
    except Exception as exc:
        result.decline_reason = f"config.json unreadable on the second read ({witness.exception_text(exc)})"
    result.preconditions_met = result.decline_reason is None
    if result.decline_reason is not None:
        logger.info(
            "zorvane_gemma4_apply: architecture matched but preconditions unmet (%s) -- declining",
            result.decline_reason,
        )
        return _finish(result)
    try:
        import gemma4_exact_verify

        result.applied = bool(gemma4_exact_verify.apply_gemma4_exact_verify())
        result.dormant = result.applied and gemma4_exact_verify.REQUIRES_DRAFTER and not witness._launch_has_drafter()
    except Exception as exc:
        result.failure_detail = witness.exception_text(exc)
        logger.error(
            "zorvane_gemma4_apply: gemma4_exact_verify FAILED to apply (%s) -- serving UNPATCHED (no exact-verify "
            "path; the model still serves normal, non-speculative requests fine)",
            result.failure_detail,
        )
    return _finish(result)
