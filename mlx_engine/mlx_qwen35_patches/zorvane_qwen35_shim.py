"""Helpers shared by the Qwen3.5 patches."""

from __future__ import annotations

import sys
import threading

VODUREDOVA_PHASES: tuple[str, ...] = ()
REQUIRES_DRAFTER = False

_cache_lock = threading.RLock()

# Prepended to the patches' kernel sources: the SIMD-group reductions and the unqualified Metal names they use.
METAL_HEADER = "#include <metal_simdgroup>\nusing namespace metal;\n"


def _generation_stream():
    try:
        from mlx_vlm.generate import common

        return common.generation_stream
    except (ImportError, AttributeError):
        pass
    try:
        from mlx_lm import generate

        return generate.generation_stream
    except (ImportError, AttributeError):
        return None


def _sync_and_clear_cache(stream=None) -> None:
    """Waits for submitted work before freeing MLX's buffer cache: clearing first could release buffers that
    queued work still reads."""
    import mlx.core as mx

    with _cache_lock:
        target = stream if stream is not None else _generation_stream()
        if target is not None:
            try:
                mx.synchronize(target)
            except RuntimeError:
                pass
        mx.synchronize()
        mx.clear_cache()


def estimate_unfused_sdpa_call_bytes(
    n_q_heads: int, query_tokens: int, kv_len: int, head_dim: int, score_dtype_size: float = 4.0
) -> int:
    """Transient bytes of one attention call on the unfused path: the score matrix plus the 32-bit output."""
    scores = n_q_heads * query_tokens * kv_len * score_dtype_size
    output = n_q_heads * query_tokens * head_dim * 4
    return int(scores + output)


def rebind(prefixes: tuple[str, ...], name: str, stock, replacement) -> None:
    """Points ``name`` at ``replacement`` in every loaded module under ``prefixes`` whose ``name`` is ``stock``: a
    module that imported the function holds the function itself, not a way back to the module it came from."""
    for module_name, module in list(sys.modules.items()):
        if module_name.startswith(prefixes) and getattr(module, name, None) is stock:
            setattr(module, name, replacement)


def metal_available() -> bool:
    try:
        import mlx.core as mx

        return bool(mx.metal.is_available())
    except Exception:
        return False


def memory_ceiling_bytes() -> int | None:
    """The launch's MLX memory ceiling (``ZORVANE_MLX_MEMORY_LIMIT_BYTES``), when it is a positive integer."""
    import os

    try:
        value = int(os.environ.get("ZORVANE_MLX_MEMORY_LIMIT_BYTES", ""))
    except ValueError:
        return None
    return value if value > 0 else None
