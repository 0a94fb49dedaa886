"""Recompiles the Qwen3.5 verifier's token-tiled quantized kernels with compile-time token tiles.

The stock kernels bound their per-token loops by a run-time count, which keeps the loops from unrolling and
pushes per-thread arrays into device memory; 5-bit tensors went to a full-width kernel that spills registers; and
the tile was fixed at 2. The rewrite changes loop bounds, admits 5-bit tensors and picks the tile by width,
without changing the arithmetic: every (token, output row) accumulator visits the same K chunks in the same
order. When the width is not a multiple of the tile, padding lanes compute into accumulators that are never
written out.
"""

from __future__ import annotations

import logging
import os
import re
import sys
from pathlib import Path

import zorvane_patch_witness as witness

VODUREDOVA_PHASES = ("verify",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "verify-token-tile"
ARGMAX_TAG = "verify-token-tile(argmax)"
DISABLE_ENV = "ZORVANE_DISABLE_VERIFY_TOKEN_TILE"
DISABLE_FILE = ".zorvane_disable_verify_token_tile"
# Widths measured on the target machines; elsewhere 3 below 14 and 4 above. A tile of 2 (the stock one) is never
# chosen, and none above 4: register pressure collapses there.
TILE_TABLE = {10: 3, 12: 3, 16: 4, 20: 4, 24: 3, 32: 4}
REQUIRED_SYMBOLS = (
    "_TARGET_VERIFY_QMV_TOKEN_TILED_SOURCE",
    "_TARGET_VERIFY_QARGMAX_TOKEN_TILED_SOURCE",
    "_target_verify_qlinear_header",
    "_can_target_verify_quantized",
    "_target_verify_quantized_linear",
    "_target_verify_quantized_argmax",
)

TILE_DECLARATION = "constexpr int TOKEN_TILE = 2;"
RUNTIME_BOUND = "t < token_count"
ACTIVATION_READ = "load_vector_exact<T>(xk + t * K_SIZE, x_thread[t])"
MASK_ROW_READ = "(flat_token_start + t) * mask_shape[1]"
VECTOR_WRITE_GUARD = "if (simd_lid == 0) {"
ARGMAX_OUTPUT_GUARD = "if (simd_gid == 0 && simd_lid == 0) {"
TILE_LOOP = "for (int t = 0; t < TOKEN_TILE;"

logger = logging.getLogger(__name__)
_kernels: dict[tuple, object] = {}


def choose_tile(bits: int, width: int) -> int | None:
    if bits == 4 and width < 9:
        return None  # widths 6 to 8 belong to another stock kernel family
    if bits == 5 and width < 6:
        return None
    if bits not in (4, 5):
        return None
    return TILE_TABLE.get(width, 3 if width < 14 else 4)


def _replace_exactly_one(source: str, old: str, new: str, what: str) -> str:
    count = source.count(old)
    if count != 1:
        raise ValueError(f"{what}: expected one match, found {count}")
    return source.replace(old, new)


def _bound_output_writes(source: str) -> str:
    regions = 0
    start = 0
    while (at := source.find(VECTOR_WRITE_GUARD, start)) >= 0:
        block_end = source.find("}", at)
        if "y[" in source[at:block_end]:
            source = source[:at] + "if (simd_lid == 0 && t < token_count) {" + source[at + len(VECTOR_WRITE_GUARD) :]
            regions += 1
        start = at + 1
    at = source.find(ARGMAX_OUTPUT_GUARD)
    if at >= 0:
        loop = source.find(TILE_LOOP, at)
        if loop >= 0:
            source = source[:loop] + "for (int t = 0; t < token_count;" + source[loop + len(TILE_LOOP) :]
            regions += 1
    if regions != 1:
        raise ValueError(f"output writes: expected one region to bound, found {regions}")
    return source


def _check_stores_bounded(source: str) -> None:
    for store in re.finditer(r"\b(?:y|tile_values|tile_indices)\[", source):
        loop = source.rfind("for (int t = 0; t < ", 0, store.start())
        if loop < 0 or RUNTIME_BOUND not in source[loop : store.start()]:
            raise ValueError(f"store at offset {store.start()} is not bounded by t < token_count")


def rewrite_source(source: str, tile: int, tail: bool) -> str:
    """The kernel source with a compile-time tile of ``tile`` tokens; with ``tail``, the variant for a width
    that is not a multiple of the tile. Raises ValueError when an anchor is missing or ambiguous."""
    out = _replace_exactly_one(source, TILE_DECLARATION, f"constexpr int TOKEN_TILE = {tile};", "tile declaration")
    if RUNTIME_BOUND not in out:
        raise ValueError("no run-time loop bound")
    out = out.replace(RUNTIME_BOUND, "t < TOKEN_TILE")
    if not tail:
        return out
    out = _replace_exactly_one(
        out,
        ACTIVATION_READ,
        "load_vector_exact<T>(xk + min(t, token_count - 1) * K_SIZE, x_thread[t])",
        "activation read",
    )
    if "mask_shape" in out:
        out = _replace_exactly_one(
            out, MASK_ROW_READ, "(flat_token_start + min(t, token_count - 1)) * mask_shape[1]", "mask row read"
        )
    elif MASK_ROW_READ in out:
        raise ValueError("mask row read in a source without a mask")
    out = _bound_output_writes(out)
    _check_stores_bounded(out)
    return out


def _dtype_name(dtype) -> str:
    import mlx.core as mx

    return {mx.bfloat16: "bf16", mx.float16: "fp16"}.get(dtype, "unk")


def kernel_name(kind: str, tile: int, tail: bool, bits: int, group_size: int, dtype, width: int, k: int, n: int) -> str:
    return f"zvtt_{kind}_q{tile}{'t' if tail else ''}_b{bits}_gs{group_size}_t{width}_k{k}_n{n}_{_dtype_name(dtype)}"


def _disabled_reason() -> str | None:
    if os.environ.get(DISABLE_ENV) == "1":
        return f"{DISABLE_ENV}=1"
    if (Path(sys.executable).parent.parent / DISABLE_FILE).exists():
        return f"{DISABLE_FILE} present"
    return None


def _sources(verifier) -> dict[str, str]:
    sources = {
        "qmv": verifier._TARGET_VERIFY_QMV_TOKEN_TILED_SOURCE,
        "qargmax": verifier._TARGET_VERIFY_QARGMAX_TOKEN_TILED_SOURCE,
    }
    masked = getattr(verifier, "_TARGET_VERIFY_MASKED_QARGMAX_TOKEN_TILED_SOURCE", None)
    if masked is not None:
        sources["mqargmax"] = masked
    return sources


def _kernel(verifier, kind, tile, tail, linear, dtype, width, k, n):
    import mlx.core as mx

    key = (kind, tile, tail, linear.bits, linear.group_size, dtype, width, k, n)
    kernel = _kernels.get(key)
    if kernel is None:
        outputs = ["y"] if kind == "qmv" else ["tile_values", "tile_indices"]
        inputs = ["x", "w", "scales", "biases"] + (["token_mask"] if kind == "mqargmax" else [])
        kernel = mx.fast.metal_kernel(
            name=kernel_name(kind, tile, tail, linear.bits, linear.group_size, dtype, width, k, n),
            input_names=inputs,
            output_names=outputs,
            header=verifier._target_verify_qlinear_header(linear.bits, linear.group_size),
            source=rewrite_source(_sources(verifier)[kind], tile, tail),
        )
        _kernels[key] = kernel
    return kernel


def _install(verifier) -> None:
    import mlx.core as mx

    stock_linear = verifier._target_verify_quantized_linear
    stock_argmax = verifier._target_verify_quantized_argmax

    def quantized_linear(linear, x):
        if not verifier._can_target_verify_quantized(linear, x):
            return None
        batch, width, k = x.shape
        tile = choose_tile(linear.bits, width)
        if tile is None:
            return stock_linear(linear, x)
        n = linear.weight.shape[0]
        tail = width % tile != 0
        try:
            kernel = _kernel(verifier, "qmv", tile, tail, linear, x.dtype, width, k, n)
            out = kernel(
                inputs=[mx.contiguous(x), linear.weight, linear.scales, linear.biases],
                template=[("T", x.dtype), ("VERIFY_T", width), ("K_SIZE", k), ("N_SIZE", n)],
                grid=(32, 2 * (n // 8), batch * -(-width // tile)),
                threadgroup=(32, 2, 1),
                output_shapes=[(batch, width, n)],
                output_dtypes=[x.dtype],
            )[0]
        except Exception as exc:
            witness.declined(TAG, f"kernel build failed: {exc}")
            logger.error("verify-token-tile kernel failed (%s); stock kernel used", exc)
            return stock_linear(linear, x)
        if "bias" in linear:
            out = out + linear["bias"]
        if witness.engaged_pending(TAG):
            witness.engaged(TAG, f"T={width} tile={tile} bits={linear.bits}")
        return out

    def quantized_argmax(linear, x, token_mask=None):
        if not verifier._can_target_verify_quantized(linear, x) or "bias" in linear:
            return None
        batch, width, k = x.shape
        tile = choose_tile(linear.bits, width)
        masked_source = "mqargmax" in _sources(verifier)
        if (width == 1 and 1 < batch <= 4) or tile is None or (token_mask is not None and not masked_source):
            return stock_argmax(linear, x, token_mask=token_mask)
        n = linear.weight.shape[0]
        inputs = [mx.contiguous(x), linear.weight, linear.scales, linear.biases]
        if token_mask is not None:
            if token_mask.ndim == 1:
                token_mask = token_mask[None, :]
            if (
                token_mask.dtype != mx.int32
                or token_mask.shape[0] != batch * width
                or token_mask.shape[1] < -(-n // 32)
            ):
                raise ValueError("packed token mask must be int32 with one complete row per token")
            inputs.append(token_mask)
        num_tiles = n // 8
        tail = width % tile != 0
        try:
            kernel = _kernel(
                verifier, "mqargmax" if token_mask is not None else "qargmax", tile, tail, linear, x.dtype, width, k, n
            )
            values, indices = kernel(
                inputs=inputs,
                template=[("T", x.dtype), ("VERIFY_T", width), ("K_SIZE", k), ("N_SIZE", n), ("NUM_TILES", num_tiles)],
                grid=(32, 2 * num_tiles, batch * -(-width // tile)),
                threadgroup=(32, 2, 1),
                output_shapes=[(batch, width, num_tiles), (batch, width, num_tiles)],
                output_dtypes=[x.dtype, mx.int32],
            )
        except Exception as exc:
            witness.declined(ARGMAX_TAG, f"kernel build failed: {exc}")
            logger.error("verify-token-tile argmax kernel failed (%s); stock kernel used", exc)
            return stock_argmax(linear, x, token_mask=token_mask)
        best = mx.argmax(values, axis=-1)
        if witness.engaged_pending(ARGMAX_TAG):
            witness.engaged(ARGMAX_TAG, f"T={width} tile={tile} bits={linear.bits} masked={token_mask is not None}")
        return mx.take_along_axis(indices, best[..., None], axis=-1).squeeze(-1)

    quantized_linear.__wrapped__ = stock_linear
    quantized_argmax.__wrapped__ = stock_argmax
    setattr(quantized_linear, "_zorvane_token_tile", True)
    verifier._target_verify_quantized_linear = quantized_linear
    verifier._target_verify_quantized_argmax = quantized_argmax


def _decline(reason: str) -> bool:
    witness.declined(TAG, reason)
    logger.info("verify-token-tile: declined -- %s", reason)
    return False


def apply_qwen35_verify_token_tile() -> bool:
    reason = _disabled_reason()
    if reason is not None:
        return _decline(reason)
    try:
        from mlx_vlm.models.qwen3_5 import speculative_verifier as verifier
    except Exception as exc:
        return _decline(f"verifier module unavailable: {exc}")
    missing = [name for name in REQUIRED_SYMBOLS if not hasattr(verifier, name)]
    if missing:
        return _decline(f"upstream symbols missing: {missing}")
    if getattr(verifier._target_verify_quantized_linear, "_zorvane_token_tile", False):
        return True
    try:
        for source in _sources(verifier).values():
            for tile in (2, 3, 4):
                rewrite_source(source, tile, tail=False)
                rewrite_source(source, tile, tail=True)
    except ValueError as exc:
        return _decline(f"kernel source anchors changed: {exc}")
    try:
        _install(verifier)
    except Exception as exc:
        return _decline(f"install failed: {exc}")
    return True
