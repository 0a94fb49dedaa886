"""Head-dimension-256 long-context prefill through a tiled online-softmax pass.

MLX's fused attention does not serve head dimension 256 for multi-token queries, so long prefills fall back to
an unfused path that materialises the whole query-by-key score matrix. This routes such calls to a tiled pass
whose peak memory is linear in length, but only when the unfused transient would not fit in the headroom under
the launch's memory ceiling (the tiled pass is no faster).
"""

from __future__ import annotations

import logging
import os

import zorvane_patch_witness as witness
from zorvane_qwen35_shim import estimate_unfused_sdpa_call_bytes, memory_ceiling_bytes, rebind

VODUREDOVA_PHASES = ("prefill",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "sdpa256"
HEAD_DIM = 256
MIN_QUERY_LEN = 16
_SDPA256_MIN_KV_LEN = 8192
Q_TILE = 512
K_TILE = 1024
_MARKER = "_zorvane_sdpa256"

logger = logging.getLogger(__name__)
_settings = {"forced": None, "min_kv_len": _SDPA256_MIN_KV_LEN}
_logged_reasons: set[str] = set()


def forced_route() -> bool | None:
    value = os.environ.get("VARU_SDPA256_TILED")
    return {"1": True, "0": False}.get(value) if value is not None else None


def _active_memory() -> int:
    import mlx.core as mx

    return int(mx.get_active_memory())


def routing_decision(queries, keys) -> tuple[bool, str]:
    """Whether to take the tiled pass, and why (the reason is logged once per kind)."""
    if _settings["forced"] is not None:
        return _settings["forced"], "forced by VARU_SDPA256_TILED"
    ceiling = memory_ceiling_bytes()
    if ceiling is None:
        return True, "no memory ceiling set"
    try:
        headroom = ceiling - _active_memory()
        if headroom < 0:
            return True, "no headroom left under the memory ceiling"
        transient = estimate_unfused_sdpa_call_bytes(
            queries.shape[0] * queries.shape[1], queries.shape[-2], keys.shape[-2], HEAD_DIM, queries.dtype.size
        )
    except Exception as exc:
        return True, f"memory probe failed ({exc})"
    if transient > headroom:
        return True, (
            f"unfused transient ~{transient / 2**20:.0f}MiB exceeds live guard headroom ~{headroom / 2**20:.0f}MiB "
            f"at kv_len={keys.shape[-2]}"
        )
    return False, ""


def stock_reason(queries, keys, cache, mask, sinks) -> str | None:
    """The first gate that keeps a call of 16 or more query rows on the stock path, or none."""
    if queries.shape[-1] != HEAD_DIM:
        return f"head_dim {queries.shape[-1]} != {HEAD_DIM}"
    if keys.shape[-2] < _settings["min_kv_len"]:
        return f"kv_len {keys.shape[-2]} < min {_settings['min_kv_len']}"
    if sinks is not None:
        return "attention sinks present"
    if hasattr(cache, "bits"):
        return "quantized KV cache"
    if not (mask is None or (isinstance(mask, str) and mask == "causal")):
        return f"mask is {type(mask).__name__}, not None/'causal'"
    n_q, n_kv = queries.shape[1], keys.shape[1]
    if n_kv == 0 or n_q % n_kv != 0:
        return f"heads q={n_q} kv={n_kv} not a GQA multiple"
    tiled, why = routing_decision(queries, keys)
    if not tiled:
        return "unfused route is faster here (memory-aware routing chose stock)"
    kind = "headroom" if why.startswith("unfused transient") else why.split(" (")[0]
    if kind not in _logged_reasons:
        _logged_reasons.add(kind)
        logger.info(
            "sdpa256: head-dim-256 prefill taking the tiled (memory-safe, slower) path: %s. The unfused fast path "
            "resumes when guard headroom allows; VARU_SDPA256_TILED=1/0 forces the route.",
            why,
        )
    return None


def tiled_attention(queries, keys, values, scale: float, q_tile: int = Q_TILE, k_tile: int = K_TILE):
    """Causal attention aligned to the end of the key axis, one query tile and one key tile at a time with a
    running maximum, denominator and accumulator in float32."""
    import mlx.core as mx

    batch, n_q, q_len, dim = queries.shape
    n_kv, k_len = keys.shape[1], keys.shape[2]
    group = n_q // n_kv
    q = queries.reshape(batch, n_kv, group, q_len, dim).astype(mx.float32) * scale
    k = keys.astype(mx.float32)[:, :, None]
    v = values.astype(mx.float32)[:, :, None]
    offset = k_len - q_len
    tiles = []
    for q0 in range(0, q_len, q_tile):
        q1 = min(q0 + q_tile, q_len)
        qt = q[..., q0:q1, :]
        rows = mx.arange(q0, q1)[:, None] + offset
        m = mx.full(qt.shape[:-1] + (1,), -1e30, dtype=mx.float32)
        d = mx.zeros_like(m)
        a = mx.zeros(qt.shape, dtype=mx.float32)
        for k0 in range(0, min(k_len, q1 + offset), k_tile):
            k1 = min(k0 + k_tile, k_len)
            s = qt @ k[..., k0:k1, :].swapaxes(-1, -2)
            s = mx.where(mx.arange(k0, k1)[None, :] <= rows, s, -1e30)
            m_new = mx.maximum(m, s.max(axis=-1, keepdims=True))
            p = mx.exp(s - m_new)
            c = mx.exp(m - m_new)
            d = d * c + p.sum(axis=-1, keepdims=True)
            a = a * c + p @ v[..., k0:k1, :]
            m = m_new
            mx.eval(m, d, a)
        tile = (a / d).astype(queries.dtype)
        mx.eval(tile)
        tiles.append(tile)
    out = mx.concatenate(tiles, axis=-2) if len(tiles) > 1 else tiles[0]
    return out.reshape(batch, n_q, q_len, dim)


def _wrap(stock):
    def scaled_dot_product_attention(queries, keys, values, cache, scale, mask, sinks=None):
        if queries.shape[-2] < MIN_QUERY_LEN:
            return stock(queries, keys, values, cache, scale, mask, sinks)
        try:
            reason = stock_reason(queries, keys, cache, mask, sinks)
        except Exception:
            return stock(queries, keys, values, cache, scale, mask, sinks)
        if reason is not None:
            if witness.declined_pending(TAG):
                witness.declined(TAG, reason)
            return stock(queries, keys, values, cache, scale, mask, sinks)
        try:
            out = tiled_attention(queries, keys, values, scale)
        except Exception:
            logger.warning("sdpa256 prefill kernel failed; falling back to MLX SDPA")
            return stock(queries, keys, values, cache, scale, mask, sinks)
        if witness.engaged_pending(TAG):
            witness.engaged(TAG, f"q_len={queries.shape[-2]} kv_len={keys.shape[-2]}")
        return out

    scaled_dot_product_attention.__wrapped__ = stock
    setattr(scaled_dot_product_attention, _MARKER, True)
    return scaled_dot_product_attention


def _base_module():
    try:
        from mlx_vlm.models import base

        return base
    except Exception:
        pass
    try:
        from mlx_lm.models import base

        return base
    except Exception:
        return None


def apply_sdpa256_attention_patch(min_kv_len: int = _SDPA256_MIN_KV_LEN) -> bool:
    base = _base_module()
    stock = getattr(base, "scaled_dot_product_attention", None)
    if stock is None or getattr(stock, _MARKER, False):
        return False
    _settings["forced"] = forced_route()
    _settings["min_kv_len"] = min_kv_len
    replacement = _wrap(stock)
    base.scaled_dot_product_attention = replacement
    # Model modules that imported the function get the replacement too; a module with its own attention keeps it.
    rebind(("mlx_vlm.models.", "mlx_lm.models."), "scaled_dot_product_attention", stock, replacement)
    route = {
        None: "tiled only when unfused exceeds guard headroom",
        True: "always tiled (VARU_SDPA256_TILED=1)",
        False: "never tiled (VARU_SDPA256_TILED=0)",
    }[_settings["forced"]]
    logger.info("sdpa256 attention patch applied (head_dim=256 prefill, kv_len>=%d, %s)", min_kv_len, route)
    return True
