"""Filters multi-token-prediction tensors before ``mlx_lm``'s Qwen3.5 text model decides whether to shift its
RMS-norm gains.

The stock ``TextModel.sanitize`` computes the shift predicate while the "mtp." tensors are still present, so a
checkpoint that carries such a head loads with every norm gain off by one, and still decodes plausibly. The
replacement filters first; a checkpoint without "mtp." tensors sanitises exactly as before.
"""

from __future__ import annotations

import logging

import zorvane_patch_witness as witness

VODUREDOVA_PHASES: tuple[str, ...] = ()
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "mlx_lm_mtp_sanitize"
_MARKER = "_zorvane_mtp_sanitize"
NORM_SUFFIXES = (
    ".input_layernorm.weight",
    ".post_attention_layernorm.weight",
    "model.norm.weight",
    ".q_norm.weight",
    ".k_norm.weight",
)

logger = logging.getLogger("zorvane.patch")


def sanitize(self, weights):
    had_mtp = any("mtp." in k for k in weights)
    weights = {k: v for k, v in weights.items() if "mtp." not in k}
    shift = any("mtp." in k for k in weights) or any(
        "conv1d.weight" in k and v.shape[-1] != 1 for k, v in weights.items()
    )
    if self.args.tie_word_embeddings:
        weights.pop("lm_head.weight", None)
    for k, v in weights.items():
        if "conv1d.weight" in k and v.shape[-1] != 1:
            weights[k] = v.moveaxis(2, 1)
        if shift and v.ndim == 1 and k.endswith(NORM_SUFFIXES):
            weights[k] = v + 1.0
    if had_mtp and witness.engaged_pending(TAG):
        witness.engaged(
            TAG, "MTP shard present -- norm-shift predicate computed AFTER filtering, matching mlx_vlm's ordering"
        )
    return weights


setattr(sanitize, _MARKER, True)


def apply_mlx_lm_mtp_sanitize_order() -> bool:
    seam = witness.find_seam(TAG, "mlx_lm.models.qwen3_5", "TextModel.sanitize", _MARKER)
    if seam is None:
        return False
    text_model, _ = seam
    text_model.sanitize = sanitize
    logger.info(
        "[%s] applied -- TextModel.sanitize now filters MTP tensors before computing the norm-shift predicate", TAG
    )
    return True
