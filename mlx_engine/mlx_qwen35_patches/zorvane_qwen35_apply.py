"""Applies the Qwen3.5-family speed patches when the model's configuration is in the allowlist, in a fixed
order, and reports the outcome as one ``ZORVANE_PATCH_RESULT`` line.

A patch that raises stops the remaining pre-load patches (their preconditions may assume the earlier ones
succeeded) and the server runs unpatched from there; the server always starts.
"""

from __future__ import annotations

import importlib
import json
import logging
import os
from dataclasses import dataclass, field
from pathlib import Path

import zorvane_patch_witness as witness
from zorvane_qwen35_shim import rebind

NAME = "zorvane_qwen35_apply"
MARKER = "ZORVANE_PATCH_RESULT"
ARCHITECTURES = frozenset({"Qwen3_5ForConditionalGeneration", "Qwen3_5MoeForConditionalGeneration"})
MODEL_TYPES = frozenset({"qwen3_5", "qwen3_5_moe", "qwen3_5_mtp"})
# qwen35_verify_mxfp4_shared wraps whatever the verifier's quantized linear is when it applies, so it must come
# after qwen35_verify_token_tile.
PRE_LOAD_MODULES = (
    "sdpa256_attention",
    "qwen35_gdn_prework",
    "qwen35_verify_sdpa_split",
    "qwen35_moe_router",
    "qwen35_ragged_decode",
    "qwen35_rowwise_decode_skip",
    "qwen35_verify_token_tile",
    "qwen35_verify_mxfp4_shared",
)

logger = logging.getLogger(NAME)


def apply_function_name(module) -> str:
    return sorted(n for n in dir(module) if n.startswith("apply_"))[0]


@dataclass
class Qwen35PatchResult:
    mlx_vlm: str
    matched: bool = False
    attempted_count: int = 0
    applied_count: int = 0
    declined: list[str] = field(default_factory=list)
    dormant: list[str] = field(default_factory=list)
    off_by_default: list[str] = field(default_factory=list)
    failed_module: str | None = None
    failure_detail: str | None = None
    fusion: bool = False

    def record(self) -> dict:
        return {
            "applied": self.applied_count,
            "attempted": self.attempted_count,
            "declined": self.declined,
            "dormant": self.dormant,
            "failed_module": self.failed_module,
            "failure_detail": self.failure_detail,
            "fusion": self.fusion,
            "matched": self.matched,
            "mlx_vlm": self.mlx_vlm,
            "off_by_default": self.off_by_default,
        }

    def result_line(self) -> str:
        return f"{MARKER} {json.dumps(self.record(), sort_keys=True)}"

    def summary(self) -> str:
        if not self.matched:
            return "architecture not in the patchable allowlist -- skipped, no patches attempted"
        if self.failed_module is not None:
            return (
                f"{self.applied_count}/{self.attempted_count} pre-load patches took effect before "
                f"{self.failed_module} failed ({self.failure_detail}); serving UNPATCHED (slower) rather than "
                "refusing to start"
            )
        text = f"{self.applied_count}/{self.attempted_count} pre-load patches took effect"
        if self.declined:
            text += "; DECLINED (preconditions not met, running UNPATCHED for these): " + ", ".join(self.declined)
        if self.dormant:
            text += (
                "; DORMANT (applied but unreachable in this launch -- no drafter, so the speculative verify path "
                "is never entered): " + ", ".join(self.dormant)
            )
        if self.off_by_default:
            text += "; OFF BY DEFAULT (opt-in switch unset, the shipped configuration): " + ", ".join(
                self.off_by_default
            )
        return text + "; moe_gate_up_fusion wrapper " + ("installed" if self.fusion else "not installed")


def is_patchable(config: dict) -> bool:
    if os.environ.get("ZORVANE_SKIP_QWEN35_PATCHES") == "1":
        return False
    architectures = config.get("architectures") or []
    if isinstance(architectures, list) and any(a in ARCHITECTURES for a in architectures if isinstance(a, str)):
        return True
    model_type = config.get("model_type")
    return isinstance(model_type, str) and model_type in MODEL_TYPES


def run_pre_load_patches(result: Qwen35PatchResult, has_drafter: bool) -> None:
    for name in PRE_LOAD_MODULES:
        result.attempted_count += 1
        function_name = "apply"
        try:
            module = importlib.import_module(name)
            function_name = apply_function_name(module)
            applied = bool(getattr(module, function_name)())
        except Exception as exc:
            result.failed_module = name
            result.failure_detail = witness.exception_text(exc)
            logger.error(
                "zorvane_qwen35_apply: %s FAILED to apply (%s) -- stopping remaining pre-load patches (their "
                "preconditions may assume earlier ones succeeded) and serving UNPATCHED. An upgraded mlx-vlm may "
                "have moved a private name this patch depends on.",
                name,
                result.failure_detail,
            )
            return
        if applied:
            result.applied_count += 1
            if getattr(module, "REQUIRES_DRAFTER", False) and not has_drafter:
                result.dormant.append(name)
        else:
            opted_in = getattr(module, "opted_in", None)
            if callable(opted_in) and not opted_in():
                result.off_by_default.append(name)
            else:
                result.declined.append(name)
        logger.info("zorvane_qwen35_apply: %s.%s() -> %r", name, function_name, applied)


def _loaded_model(loaded):
    return loaded[0] if isinstance(loaded, tuple) else loaded


def _after_load(model) -> None:
    try:
        import qwen35_moe_gate_up

        fused = qwen35_moe_gate_up.apply_qwen35_moe_gate_up_fusion(model)
        logger.info("zorvane_qwen35_apply: qwen35_moe_gate_up_fusion fused %d module(s)", fused)
    except Exception as exc:
        logger.error(
            "zorvane_qwen35_apply: qwen35_moe_gate_up_fusion failed (%s) -- model left unfused",
            witness.exception_text(exc),
        )
    try:
        from qwen35_verify_mxfp4_shared import prewarm_kernels_for_model
    except Exception:
        return
    try:
        warmed = prewarm_kernels_for_model(model)
        if warmed:
            logger.info("zorvane_qwen35_apply: qwen35_verify_mxfp4_shared prewarmed %d kernel signature(s)", warmed)
    except Exception as exc:
        logger.error(
            "zorvane_qwen35_apply: qwen35_verify_mxfp4_shared prewarm failed (%s)", witness.exception_text(exc)
        )


def install_fusion_hook() -> None:
    from mlx_vlm import utils

    stock = utils.load

    def load(*args, **kwargs):
        loaded = stock(*args, **kwargs)
        _after_load(_loaded_model(loaded))
        return loaded

    load.__wrapped__ = stock
    # The package's own name for it, and the server's: the server patches have imported the server's generation
    # module by now, which holds the loader it imported.
    rebind(("mlx_vlm",), "load", stock, load)


def apply_if_applicable(model_dir: str) -> Qwen35PatchResult:
    witness.configure_logging(NAME)
    try:
        config = witness.read_model_config(model_dir)
    except Exception as exc:
        logger.info(
            "zorvane_qwen35_apply: could not read %s (%s) -- skipping architecture check, no patches attempted",
            Path(model_dir) / "config.json",
            exc,
        )
        config = {}
    architectures = config.get("architectures") or []
    model_type = config.get("model_type")
    result = Qwen35PatchResult(mlx_vlm=witness.installed_mlx_vlm_version(), matched=is_patchable(config))
    if not result.matched:
        logger.info(
            "zorvane_qwen35_apply: architectures=%r model_type=%r not in the patchable allowlist -- serving "
            "unpatched (this is the expected, common case for non-Qwen3.5-family models)",
            architectures,
            model_type,
        )
    else:
        logger.info(
            "zorvane_qwen35_apply: architectures=%r model_type=%r matched on mlx-vlm %s -- applying Group A qwen35 "
            "patches",
            architectures,
            model_type,
            result.mlx_vlm,
        )
        run_pre_load_patches(result, witness._launch_has_drafter())
        if result.failed_module is None:
            try:
                install_fusion_hook()
                result.fusion = True
            except Exception as exc:
                logger.error(
                    "zorvane_qwen35_apply: installing the fusion hook failed (%s)", witness.exception_text(exc)
                )
    logger.info("zorvane_qwen35_apply: on mlx-vlm %s, %s", result.mlx_vlm, result.summary())
    logger.info("zorvane_qwen35_apply: %s", result.result_line())
    return result
