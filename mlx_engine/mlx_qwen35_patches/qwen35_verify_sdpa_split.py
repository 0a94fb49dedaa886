"""Covers a Qwen3.5 verify block of L query rows with a few causal fused-attention calls instead of L single-row
calls.

MLX's fused attention vector kernel serves causal blocks of up to 32 / (query heads / kv heads) rows with
bottom-right alignment, so ceil(L / limit) calls cover the block; each chunk sees the keys up to its own last row.
"""

from __future__ import annotations

import functools
import logging
import os
from pathlib import Path

import zorvane_patch_witness as witness
from zorvane_qwen35_shim import metal_available

VODUREDOVA_PHASES = ("verify",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

DISABLE_ENV = "ZORVANE_DISABLE_VERIFY_SPLIT"
DISABLE_FILE = ".zorvane_disable_verify_split"
HEAD_DIM = 256
SEAMS = ("_qwen3_5_left_padded_attention", "_target_verify_left_padded_attention")
_MARKER = "_zorvane_verify_split"

logger = logging.getLogger(__name__)
_engaged_lengths: set[int] = set()
_declined = {"logged": False}


def row_limit(n_q_heads: int, n_kv_heads: int) -> int:
    return 32 // (n_q_heads // n_kv_heads)


def chunk_bounds(length: int, limit: int) -> list[tuple[int, int]]:
    return [(c0, min(c0 + limit, length)) for c0 in range(0, length, limit)]


def split_reason(queries, keys, cache, mask) -> str | None:
    """The first gate the call fails, or none."""
    import mlx.core as mx

    if not (mask is None or (isinstance(mask, str) and mask == "causal") or (hasattr(mask, "ndim") and mask.ndim >= 4)):
        return "mask-unrecognised"
    if queries.ndim != 4 or keys.ndim != 4:
        return "ndim!=4"
    if queries.shape[0] != 1:
        return "batch!=1"
    if hasattr(cache, "bits"):
        return "quantized-cache(bits)"
    if queries.dtype not in (mx.float16, mx.bfloat16):
        return "q-dtype-not-fp16/bf16"
    if queries.dtype != keys.dtype:
        return "q/k-dtype-mismatch"
    if queries.shape[-1] != HEAD_DIM or keys.shape[-1] != HEAD_DIM:
        return "head_dim!=256"
    n_q, n_kv = queries.shape[1], keys.shape[1]
    if n_kv == 0 or n_q % n_kv != 0:
        return "gqa-not-integral"
    if row_limit(n_q, n_kv) <= 0:
        return "row-budget<=0"
    length = queries.shape[2]
    if not 1 < length <= keys.shape[2]:
        return "q_len<=1-or->kv_len"
    padding = getattr(cache, "left_padding", None)
    if padding is not None and getattr(padding, "size", len(padding) if hasattr(padding, "__len__") else 1) != 1:
        return "batched-left-padding"
    return None


def chunked_attention(queries, keys, values, scale: float):
    """Causal attention of the block, one fused call per chunk of at most the row limit."""
    import mlx.core as mx

    length, kv_len = queries.shape[2], keys.shape[2]
    limit = row_limit(queries.shape[1], keys.shape[1])
    outputs = []
    for c0, c1 in chunk_bounds(length, limit):
        visible = kv_len - (length - c1)
        outputs.append(
            mx.fast.scaled_dot_product_attention(
                queries[:, :, c0:c1], keys[:, :, :visible], values[:, :, :visible], scale=scale, mask="causal"
            )
        )
    return outputs[0] if len(outputs) == 1 else mx.concatenate(outputs, axis=2)


def _describe(value) -> str:
    if value is None:
        return "None"
    shape = getattr(value, "shape", None)
    return f"{type(value).__name__}{tuple(shape)}" if shape is not None else repr(value)


def _log_decline(reason: str, queries, keys, cache, mask) -> None:
    if _declined["logged"]:
        return
    _declined["logged"] = True
    logger.info(
        "[verify-split] DECLINED on first call -- %s | q=%s %s k=%s cache=%s left_padding=%s mask=%s",
        reason,
        tuple(queries.shape),
        queries.dtype,
        tuple(keys.shape),
        type(cache).__name__,
        _describe(getattr(cache, "left_padding", None)),
        _describe(mask),
    )


def _wrap(stock):
    @functools.wraps(stock)
    def seam(queries, keys, values, *, cache, scale, mask):
        reason = split_reason(queries, keys, cache, mask)
        if reason is None:
            try:
                out = chunked_attention(queries, keys, values, scale)
            except Exception:
                logger.warning("verify-split attention failed; falling back")
                reason = "exception-in-chunked-sdpa"
            else:
                length = queries.shape[2]
                if length not in _engaged_lengths:
                    _engaged_lengths.add(length)
                    logger.info("[verify-split] hd-256 causal vector attention engaged (q_len=%d)", length)
                return out
        _log_decline(reason, queries, keys, cache, mask)
        return stock(queries, keys, values, cache=cache, scale=scale, mask=mask)

    setattr(seam, _MARKER, True)
    return seam


def disabled() -> bool:
    flag = Path(__file__).resolve().parent.parent / DISABLE_FILE
    return os.environ.get(DISABLE_ENV) == "1" or flag.exists()


def apply_qwen35_verify_sdpa_split_patch() -> bool:
    if disabled():
        logger.info(
            "verify-split: DISABLED for this launch (ZORVANE_DISABLE_VERIFY_SPLIT / flag file) -- control arm, "
            "declining at apply time"
        )
        return False
    if not metal_available():
        return False
    try:
        from mlx_vlm.models.qwen3_5 import language
    except Exception:
        return False
    name = next((n for n in SEAMS if hasattr(language, n)), None)
    if name is None:
        return False
    stock = getattr(language, name)
    if not getattr(stock, _MARKER, False):
        setattr(language, name, _wrap(stock))
    return True
