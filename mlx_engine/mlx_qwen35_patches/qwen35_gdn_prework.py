"""Fuses the gated-delta-net verify prework of Qwen3.5 into one Metal launch.

Before the recurrence, the verify forward of each linear-attention layer runs about ten small dispatches (conv
state concatenation, depthwise causal conv1d, SiLU, q/k/v split, two unit-weight RMS norms, two scalar scales, the
next conv state). The kernel does them in one launch with MLX's own sigmoid formula, so the result matches the
stock ops bit for bit; the recurrence, the rollback record and the cache advance are the stock ones.
"""

from __future__ import annotations

import functools
import logging

import zorvane_patch_witness as witness
from zorvane_qwen35_shim import METAL_HEADER, metal_available

VODUREDOVA_PHASES = ("verify",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "gdn-prework"
NKEEP = 3
REPORTED_WIDTHS = range(3, 10)
_MARKER = "_zorvane_gdn_prework"

logger = logging.getLogger(__name__)
_state = {"fused_arm": True}
_kernels: dict[tuple, object] = {}
_scales: dict[int, tuple] = {}

# Grid 32 x S x (2*Hk + Hv), threadgroups of 32: row r, logical head h (q heads, then k heads, then v heads), each
# lane 4 consecutive channels. The conv accumulates in float32 and rounds to T; SiLU is T(x * T(sigmoid(x))) with
# MLX's own sigmoid formula; q and k are RMS-normalised over the head (unit weight) and scaled; v is written as is.
# The last NKEEP qkv rows become the next conv state.
SOURCE = """
    uint lane = thread_position_in_threadgroup.x;
    int r = int(thread_position_in_grid.y);
    int h = int(thread_position_in_grid.z);
    bool is_v = h >= 2 * Hk;
    int D = is_v ? Dv : Dk;
    int base = is_v ? 2 * Hk * Dk + (h - 2 * Hk) * Dv : h * Dk;
    float vals[4];
    float sq = 0.0f;
    for (int j = 0; j < 4; ++j) {
      int c = base + int(lane) * 4 + j;
      float acc = 0.0f;
      for (int tap = 0; tap < 4; ++tap) {
        int src = r + tap;
        float in = src < NKEEP ? float(conv_state[src * C + c]) : float(qkv[(src - NKEEP) * C + c]);
        acc += in * float(weight[c * 4 + tap]);
      }
      float xv = float(T(acc));
      float y = 1.0f / (1.0f + metal::exp(metal::abs(xv)));
      T sig = T(xv < 0.0f ? y : 1.0f - y);
      vals[j] = float(T(xv * float(sig)));
      sq += vals[j] * vals[j];
    }
    float inv = 1.0f;
    float scale = 1.0f;
    if (!is_v) {
      inv = metal::precise::rsqrt(simd_sum(sq) / float(Dk) + 1e-6f);
      scale = float(h < Hk ? q_scale[0] : k_scale[0]);
    }
    for (int j = 0; j < 4; ++j) {
      int ch = int(lane) * 4 + j;
      float v = is_v ? vals[j] : float(T(T(vals[j] * inv) * T(1.0f))) * scale;
      out[(r * (2 * Hk + Hv) + h) * D + ch] = T(v);
      if (r + NKEEP >= S) {
        new_conv[(r + NKEEP - S) * C + base + ch] = qkv[r * C + base + ch];
      }
    }
"""


def stock_reason(obj, inputs, mask, cache, gdn_sink) -> str:
    """The first condition that keeps a verify call on the stock path, or "" when the fused arm may take it."""
    import mlx.core as mx

    if gdn_sink is None:
        return "gdn_sink is None"
    if cache is None:
        return "cache is None"
    if inputs.shape[0] != 1:
        return f"batch {inputs.shape[0]} != 1"
    if mask is not None:
        return f"mask present ({type(mask).__name__})"
    if inputs.dtype != mx.bfloat16:
        return f"inputs dtype {inputs.dtype} != bfloat16"
    if getattr(obj, "conv_kernel_size", None) != 4:
        return f"conv_kernel_size {getattr(obj, 'conv_kernel_size', None)} != 4"
    if obj.head_k_dim != 128 or obj.head_v_dim != 128:
        return f"head dims k={obj.head_k_dim} v={obj.head_v_dim} != 128"
    if getattr(cache, "lengths", None) is not None:
        return "ragged cache (lengths set)"
    conv_state = cache[0]
    if conv_state is None or conv_state.shape[0] != 1:
        return "conv_state missing or batch != 1"
    if conv_state.dtype != mx.bfloat16:
        return f"conv_state dtype {conv_state.dtype} != bfloat16"
    if obj.conv1d.weight.dtype != mx.bfloat16:
        return f"conv1d weight dtype {obj.conv1d.weight.dtype} != bfloat16"
    if "bias" in obj.conv1d:
        return "conv1d has a bias"
    if not _state["fused_arm"]:
        return "fused arm disabled after an earlier failure"
    return ""


def _layer_scales(obj):
    import mlx.core as mx

    key = id(obj)
    if key not in _scales:
        k_scale = obj.head_k_dim**-0.5
        _scales[key] = (mx.array([k_scale * k_scale], dtype=mx.bfloat16), mx.array([k_scale], dtype=mx.bfloat16))
    return _scales[key]


def fused_prework(obj, qkv, conv_state):
    """q, k and v of a verify block, normalised and scaled as the stock path does, and the next conv state, from
    one kernel launch. ``qkv`` is (1, S, C), ``conv_state`` (1, 3, C)."""
    import mlx.core as mx

    steps, channels = qkv.shape[1], qkv.shape[2]
    hk, hv, dk, dv = obj.num_k_heads, obj.num_v_heads, obj.head_k_dim, obj.head_v_dim
    key = (steps, channels, hk, hv, qkv.dtype)
    if key not in _kernels:
        _kernels[key] = mx.fast.metal_kernel(
            name=f"zv_gdn_prework_s{steps}_c{channels}_hk{hk}_hv{hv}",
            input_names=["qkv", "conv_state", "weight", "q_scale", "k_scale"],
            output_names=["out", "new_conv"],
            header=METAL_HEADER,
            source=SOURCE,
        )
    q_scale, k_scale = _layer_scales(obj)
    heads = 2 * hk + hv
    out, new_conv = _kernels[key](
        inputs=[qkv[0], conv_state[0], obj.conv1d.weight.reshape(channels, 4), q_scale, k_scale],
        template=[
            ("T", qkv.dtype),
            ("Hk", hk),
            ("Hv", hv),
            ("Dk", dk),
            ("Dv", dv),
            ("NKEEP", NKEEP),
            ("C", channels),
            ("S", steps),
        ],
        grid=(32, steps, heads),
        threadgroup=(32, 1, 1),
        output_shapes=[(steps, heads, dk), (NKEEP, channels)],
        output_dtypes=[qkv.dtype, qkv.dtype],
    )
    out = out[None]
    return out[:, :, :hk], out[:, :, hk : 2 * hk], out[:, :, 2 * hk :], new_conv[None]


def fused_gated_delta(verifier, obj, inputs, cache, gdn_sink):
    """The verifier's gated-delta step for one layer with the prework fused; everything else (recurrence, rollback
    record, cache advance, gated norm, output projection) as the stock method does it. Nothing is stored before
    every result is built, so a failure leaves the cache as it was."""
    import mlx.core as mx
    from mlx_vlm.models.qwen3_5 import speculative_verifier

    helpers = verifier._helpers()
    steps = inputs.shape[1]
    mixed_qkv, z, b, a = verifier._linears((obj.in_proj_qkv, obj.in_proj_z, obj.in_proj_b, obj.in_proj_a), inputs)
    z = z.reshape(1, steps, -1, obj.head_v_dim)
    conv_state = cache[0]
    q, k, v, new_conv = fused_prework(obj, mixed_qkv, conv_state)
    state = cache[1]
    if state is not None and state.shape[0] != 1:
        state = None
    output, new_state, intermediate_states = speculative_verifier.gated_delta_update_with_states(
        q, k, v, a, b, obj.A_log, obj.dt_bias, state, None, use_kernel=not obj.training, state_steps=steps - 1
    )
    conv_input = mx.concatenate([conv_state, mixed_qkv], axis=1)
    record = (q, k, v, a, b, obj.A_log, obj.dt_bias, state, None, conv_input, obj.conv_kernel_size, intermediate_states)
    cache[0] = new_conv
    gdn_sink.append(record)
    cache[1] = new_state
    if hasattr(cache, "advance"):
        cache.advance(steps)
        helpers._qwen3_5_advance_left_padding_info(cache, steps)
        helpers._qwen3_5_advance_lengths_info(cache, steps)
    output = obj.norm(output, z)
    return verifier._linear(obj.out_proj, output.reshape(1, steps, -1))


def _wrap(stock):
    @functools.wraps(stock)
    def _gated_delta(self, layer, inputs, mask, cache, gdn_sink):
        steps = inputs.shape[1]
        if steps not in REPORTED_WIDTHS:
            return stock(self, layer, inputs, mask, cache, gdn_sink)
        reason = stock_reason(layer, inputs, mask, cache, gdn_sink)
        if reason:
            if witness.declined_pending(TAG):
                witness.declined(TAG, reason)
            return stock(self, layer, inputs, mask, cache, gdn_sink)
        try:
            out = fused_gated_delta(self, layer, inputs, cache, gdn_sink)
        except Exception:
            logger.warning("gdn prework fused arm failed; reverting to stock for the rest of the process")
            _state["fused_arm"] = False
            return stock(self, layer, inputs, mask, cache, gdn_sink)
        if witness.engaged_pending(TAG):
            witness.engaged(TAG, f"fused verify prework S={steps}")
        return out

    setattr(_gated_delta, _MARKER, True)
    return _gated_delta


def apply_qwen35_gdn_prework_patch() -> bool:
    try:
        from mlx_vlm.models.qwen3_5 import language, speculative_verifier
    except Exception:
        return False
    verifier = getattr(language, "Qwen3_5ExactSpeculativeVerifier", None)
    required = (
        hasattr(speculative_verifier, "gated_delta_update_with_states")
        and hasattr(language, "Qwen3_5GatedDeltaNet")
        and hasattr(language, "_qwen3_5_advance_left_padding_info")
        and hasattr(language, "_qwen3_5_advance_lengths_info")
        and all(hasattr(verifier, m) for m in ("_helpers", "_linear", "_linears", "_gated_delta"))
    )
    if not required or not metal_available():
        return False
    if not getattr(verifier._gated_delta, _MARKER, False):
        verifier._gated_delta = _wrap(verifier._gated_delta)
    return True
