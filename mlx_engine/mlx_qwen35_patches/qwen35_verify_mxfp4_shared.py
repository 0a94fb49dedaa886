"""Shared-weight mxfp4 linear for Qwen3.5 verify blocks; off unless ``ZORVANE_ENABLE_VERIFY_MXFP4_SHARED`` is "1".

The verifier's fast quantized dispatch serves only affine quantisation, so every mxfp4 linear falls to T
sequential single-row products during verification. The kernel decodes each packed weight once per block and
feeds T per-token accumulators in exactly the order of MLX's single-row mxfp4 kernel, so its output equals T
stacked single-row products bit for bit. It wraps the verifier's current quantized linear, so it applies after
the token-tile patch and is tried only when that one answers none.
"""

from __future__ import annotations

import logging
import os

import zorvane_patch_witness as witness
from zorvane_qwen35_shim import METAL_HEADER

VODUREDOVA_PHASES = ("verify",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "verify-mxfp4-shared"
ENABLE_ENV = "ZORVANE_ENABLE_VERIFY_MXFP4_SHARED"
MIN_WIDTH = 8  # below this the kernel measured slower than the stock path
MAX_ROWS = 16384  # the output head, 30 times wider, measured three times slower
_MARKER = "_zorvane_mxfp4_shared"

logger = logging.getLogger(__name__)
_kernels: dict[tuple, object] = {}
_state = {"active": False}

HEADER = """
constant constexpr int GROUP_SIZE = __GS__;
constant constexpr int BLOCK = 512;
constant constexpr int VALUES_PER_LANE = 16;
constant constexpr int ROWS_PER_SIMDGROUP = 4;
"""

# Per SIMD group 4 output rows, 2 SIMD groups per threadgroup. Each lane decodes its 16 weights per row once per
# 512-value block (e2m1 nibbles into half precision, times 16384; e8m0 scale bytes as bfloat16 bits s << 7, 0x40
# for s == 0), then adds, for every token, the dot product of its 16 activations in four 4-term groups times the
# block scale. A SIMD-group sum per (token, row) is written by lane 0.
SOURCE = """
    uint lane = thread_index_in_simdgroup;
    uint simd = simdgroup_index_in_threadgroup;
    int row0 = (int(threadgroup_position_in_grid.y) * 2 + int(simd)) * ROWS_PER_SIMDGROUP;
    int b = int(threadgroup_position_in_grid.z);
    const device T* xb = x + b * VERIFY_T * K_SIZE;
    float acc[VERIFY_T][ROWS_PER_SIMDGROUP];
    for (int t = 0; t < VERIFY_T; ++t)
      for (int r = 0; r < ROWS_PER_SIMDGROUP; ++r) acc[t][r] = 0.0f;
    for (int k0 = 0; k0 < K_SIZE; k0 += BLOCK) {
      int k = k0 + int(lane) * VALUES_PER_LANE;
      float wv[ROWS_PER_SIMDGROUP][VALUES_PER_LANE];
      float sv[ROWS_PER_SIMDGROUP];
      for (int r = 0; r < ROWS_PER_SIMDGROUP; ++r) {
        const device uint32_t* wr = w + (row0 + r) * (K_SIZE / 8) + k / 8;
        for (int p = 0; p < 2; ++p) {
          uint32_t word = wr[p];
          for (int i = 0; i < 8; ++i) {
            uint nib = (word >> (4 * i)) & 0xF;
            ushort bits = ushort((nib & 0x7) << 9);
            float mag = float(as_type<half>(bits)) * 16384.0f;
            wv[r][p * 8 + i] = (nib & 0x8) ? -mag : mag;
          }
        }
        uint8_t s = scales[(row0 + r) * (K_SIZE / GROUP_SIZE) + k / GROUP_SIZE];
        uint sb = s == 0 ? 0x40u : uint(s) << 7;  // bfloat16 bits; as float, the same bits 16 places up
        sv[r] = as_type<float>(sb << 16);
      }
      for (int t = 0; t < VERIFY_T; ++t) {
        const device T* xt = xb + t * K_SIZE + k;
        for (int r = 0; r < ROWS_PER_SIMDGROUP; ++r) {
          float total = 0.0f;
          for (int g = 0; g < 4; ++g) {
            float part = 0.0f;
            for (int j = 0; j < 4; ++j) part += float(xt[g * 4 + j]) * wv[r][g * 4 + j];
            total += part;
          }
          acc[t][r] += total * sv[r];
        }
      }
    }
    for (int t = 0; t < VERIFY_T; ++t)
      for (int r = 0; r < ROWS_PER_SIMDGROUP; ++r) {
        float v = simd_sum(acc[t][r]);
        if (lane == 0) y[(b * VERIFY_T + t) * N_SIZE + row0 + r] = T(v);
      }
"""


def opted_in() -> bool:
    return os.environ.get(ENABLE_ENV) == "1"


def _dtype_name(dtype) -> str:
    import mlx.core as mx

    return {mx.bfloat16: "bf16", mx.float16: "fp16"}.get(dtype, "unk")


def static_shape(linear) -> tuple[int, int] | None:
    """(K, N) of a quantized linear that the kernel serves, from its weights alone."""
    import mlx.core as mx

    if (
        getattr(linear, "mode", None) != "mxfp4"
        or getattr(linear, "bits", None) != 4
        or getattr(linear, "group_size", None) != 32
    ):
        return None
    if "biases" in linear or getattr(linear, "scales", None) is None or linear.scales.dtype != mx.uint8:
        return None
    n, packed = linear.weight.shape[0], linear.weight.shape[1]
    k = packed * 32 // 4
    if k % 512 != 0 or n % 8 != 0 or n > MAX_ROWS:
        return None
    return k, n


def admissible(linear, x) -> bool:
    import mlx.core as mx

    shape = static_shape(linear)
    return (
        shape is not None
        and x.ndim == 3
        and x.shape[1] >= MIN_WIDTH
        and x.dtype in (mx.bfloat16, mx.float16)
        and x.shape[-1] == shape[0]
    )


def kernel_name(group_size: int, dtype, width: int, k: int, n: int) -> str:
    return f"zvmxfp4_shared_gs{group_size}_t{width}_k{k}_n{n}_{_dtype_name(dtype)}"


def _kernel(group_size, dtype, width, k, n):
    import mlx.core as mx

    key = (group_size, dtype, width, k, n)
    if key not in _kernels:
        _kernels[key] = mx.fast.metal_kernel(
            name=kernel_name(group_size, dtype, width, k, n),
            input_names=["x", "w", "scales"],
            output_names=["y"],
            header=METAL_HEADER + HEADER.replace("__GS__", str(group_size)),
            source=SOURCE,
        )
    return _kernels[key]


def shared_linear(linear, x):
    import mlx.core as mx

    batch, width, k = x.shape
    n = linear.weight.shape[0]
    kernel = _kernel(linear.group_size, x.dtype, width, k, n)
    return kernel(
        inputs=[mx.contiguous(x), linear.weight, linear.scales],
        template=[("T", x.dtype), ("VERIFY_T", width), ("K_SIZE", k), ("N_SIZE", n)],
        grid=(32, 2 * (n // 8), batch),
        threadgroup=(32, 2, 1),
        output_shapes=[(batch, width, n)],
        output_dtypes=[x.dtype],
    )[0]


def _wrap(previous):
    def quantized_linear(linear, x):
        out = previous(linear, x)
        if out is not None or not admissible(linear, x):
            return out
        try:
            out = shared_linear(linear, x)
        except Exception as exc:
            witness.declined(TAG, f"kernel build/launch failed: {exc}")
            logger.error("verify-mxfp4-shared kernel failed (%s); stock path used", exc)
            return None
        if witness.engaged_pending(TAG):
            witness.engaged(TAG, f"T={x.shape[1]} N={linear.weight.shape[0]} K={x.shape[-1]}")
        return out

    quantized_linear.__wrapped__ = previous
    setattr(quantized_linear, _MARKER, True)
    return quantized_linear


def prewarm_kernels_for_model(model) -> int:
    """Builds the kernel in bfloat16 for widths 8, 16 and 32 for every distinct (K, N) the model serves."""
    import mlx.core as mx
    import mlx.nn as nn

    if not _state["active"]:
        return 0
    shapes = set()
    for _, module in model.named_modules():
        if isinstance(module, nn.QuantizedLinear) and (shape := static_shape(module)) is not None:
            shapes.add(shape)
    built = 0
    for k, n in sorted(shapes):
        for width in (8, 16, 32):
            try:
                _kernel(32, mx.bfloat16, width, k, n)
                built += 1
            except Exception as exc:
                logger.error("verify-mxfp4-shared prewarm failed for K=%d N=%d T=%d (%s)", k, n, width, exc)
    return built


def _decline(reason: str) -> bool:
    witness.declined(TAG, reason)
    return False


def apply_qwen35_verify_mxfp4_shared() -> bool:
    if not opted_in():
        witness.declined(TAG, f"{ENABLE_ENV} not set -- defaults off, see module docstring")
        logger.info("qwen35_verify_mxfp4_shared: declined -- opt-in only, %s not set", ENABLE_ENV)
        return False
    try:
        from mlx_vlm.models.qwen3_5 import speculative_verifier as verifier
    except Exception as exc:
        return _decline(f"verifier module unavailable: {exc}")
    current = getattr(verifier, "_target_verify_quantized_linear", None)
    if current is None:
        return _decline("upstream symbol missing: _target_verify_quantized_linear")
    if getattr(current, _MARKER, False):
        return True
    try:
        verifier._target_verify_quantized_linear = _wrap(current)
    except Exception as exc:
        return _decline(f"install failed: {exc}")
    _state["active"] = True
    return True
