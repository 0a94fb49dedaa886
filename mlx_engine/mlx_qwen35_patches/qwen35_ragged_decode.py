"""Probes each shape of the Qwen3.5 batched single-token attention kernel once and sends shapes that exceed the
device's threadgroup limit to the stock reference path, instead of failing the request.
"""

from __future__ import annotations

import functools
import logging

import zorvane_patch_witness as witness

VODUREDOVA_PHASES: tuple[str, ...] = ()
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "ragged-decode"
HEAD_DIMS = (64, 96, 128, 256)
_MARKER = "_zorvane_ragged_decode"

logger = logging.getLogger(__name__)
_good: set[tuple] = set()
_bad: set[tuple] = set()


def shape_key(language, queries, keys, values, pads):
    """The kernel shape a call compiles to, or none when the call is outside the shapes the kernel serves."""
    import mlx.core as mx

    if queries.ndim != 4 or keys.ndim != 4 or values.ndim != 4 or queries.shape[2] != 1:
        return None
    dtype = queries.dtype
    if dtype not in (mx.bfloat16, mx.float16) or keys.dtype != dtype or values.dtype != dtype:
        return None
    batch, q_heads, _, head_dim = queries.shape
    kv_heads, key_len, value_dim = keys.shape[1], keys.shape[2], values.shape[3]
    if len(pads) != batch or any(p < 0 or p >= key_len for p in pads):
        return None
    if kv_heads == 0 or q_heads % kv_heads != 0 or head_dim != value_dim or head_dim not in HEAD_DIMS:
        return None
    plans = {tuple(language._qwen3_5_sdpa_vector_plan(key_len - p, q_heads, kv_heads)) for p in pads}
    if len(plans) != 1:
        return None
    mode, blocks = next(iter(plans))
    return (mode, blocks, str(dtype), head_dim, value_dim, q_heads, kv_heads)


def _is_threadgroup_error(exc: Exception) -> bool:
    text = str(exc)
    return "Thread group size" in text or "threads per threadgroup" in text


def _wrap(language, stock):
    @functools.wraps(stock)
    def _qwen3_5_ragged_decode_attention(queries, keys, values, pads, scale):
        import mlx.core as mx

        key = shape_key(language, queries, keys, values, pads)
        if key is None:
            if witness.declined_pending(TAG):
                witness.declined(TAG, f"unsupported shape q={tuple(queries.shape)} k={tuple(keys.shape)}")
            return stock(queries, keys, values, pads, scale)
        if key in _bad:
            return None
        try:
            result = stock(queries, keys, values, pads, scale)
            if key not in _good and result is not None:
                mx.eval(result)
                _good.add(key)
                witness.engaged(TAG, f"kernel {key} within the threadgroup limit")
            return result
        except Exception as exc:
            if not _is_threadgroup_error(exc):
                raise
            _bad.add(key)
            logger.warning("qwen3_5 ragged decode kernel %s exceeds threadgroup limit; using reference fallback", key)
            witness.declined(TAG, f"kernel {key} exceeds the threadgroup limit; reference fallback")
            return None

    setattr(_qwen3_5_ragged_decode_attention, _MARKER, True)
    return _qwen3_5_ragged_decode_attention


def apply_qwen35_ragged_decode_patch() -> bool:
    try:
        from mlx_vlm.models.qwen3_5 import language
    except Exception:
        return False
    stock = getattr(language, "_qwen3_5_ragged_decode_attention", None)
    if stock is None or getattr(stock, _MARKER, False) or not hasattr(language, "_qwen3_5_sdpa_vector_plan"):
        return False
    language._qwen3_5_ragged_decode_attention = _wrap(language, stock)
    return True
