"""Fused top-k selection for the Qwen3.5 mixture-of-experts router on decode-sized inputs.

After the gate projection the stock chain (softmax over all experts, partial sort, gather, renormalise) is five
tiny operations per MoE layer per token. The patch keeps the projection and the softmax and selects the top k
with one launch per row: one SIMD group of 32 lanes per row, each lane holding experts / 32 consecutive experts,
k rounds each taking the largest remaining probability (ties to the higher expert index, as the stock partial
sort resolves them at these shapes), then lane 0 renormalises in float32 and rounds once. The selected experts
are identical to the stock chain; the scores may differ in the last place.
"""

from __future__ import annotations

import functools
import logging

import zorvane_patch_witness as witness
from zorvane_qwen35_shim import METAL_HEADER, metal_available

VODUREDOVA_PHASES = ("decode", "prefill", "draft")
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "moe-router"
MAX_ROWS = 8
_MARKER = "_zorvane_moe_router"

logger = logging.getLogger(__name__)
_kernels: dict[tuple, object] = {}

SOURCE = """
    uint lane = thread_index_in_simdgroup;
    int row = int(threadgroup_position_in_grid.x);
    constexpr int PER_LANE = EXPERTS / 32;
    float p[PER_LANE];
    bool taken[PER_LANE];
    for (int i = 0; i < PER_LANE; ++i) {
      p[i] = float(probs[row * EXPERTS + int(lane) * PER_LANE + i]);
      taken[i] = false;
    }
    float chosen[TOP_K];
    uint chosen_idx[TOP_K];
    for (int r = 0; r < TOP_K; ++r) {
      float best = -1.0f;
      int best_i = -1;
      for (int i = 0; i < PER_LANE; ++i)
        if (!taken[i] && p[i] >= best) { best = p[i]; best_i = i; }
      uint my_idx = best_i < 0 ? 0u : lane * PER_LANE + uint(best_i);
      float top = simd_max(best);
      uint idx = simd_max(best == top && best_i >= 0 ? my_idx : 0u);
      if (best_i >= 0 && my_idx == idx) taken[best_i] = true;
      chosen[r] = top;
      chosen_idx[r] = idx;
    }
    if (lane == 0) {
      float total = 0.0f;
      for (int r = 0; r < TOP_K; ++r) total += chosen[r];
      for (int r = 0; r < TOP_K; ++r) {
        indices[row * TOP_K + r] = chosen_idx[r];
        scores[row * TOP_K + r] = T(chosen[r] / total);
      }
    }
"""


def eligible(x, num_experts: int) -> bool:
    import mlx.core as mx

    rows = 1
    for d in x.shape[:-1]:
        rows *= d
    return rows <= MAX_ROWS and num_experts % 32 == 0 and x.dtype in (mx.bfloat16, mx.float16)


def fused_top_k(gates, top_k: int):
    import mlx.core as mx

    probs = mx.softmax(gates, axis=-1, precise=True)
    experts = probs.shape[-1]
    rows = probs.size // experts
    key = (experts, top_k, probs.dtype)
    if key not in _kernels:
        _kernels[key] = mx.fast.metal_kernel(
            name=f"zv_moe_router_e{experts}_k{top_k}",
            input_names=["probs"],
            output_names=["indices", "scores"],
            header=METAL_HEADER,
            source=SOURCE,
        )
    indices, scores = _kernels[key](
        inputs=[probs.reshape(rows, experts)],
        template=[("T", probs.dtype), ("EXPERTS", experts), ("TOP_K", top_k)],
        grid=(rows * 32, 1, 1),
        threadgroup=(32, 1, 1),
        output_shapes=[(rows, top_k), (rows, top_k)],
        output_dtypes=[mx.uint32, probs.dtype],
    )
    shape = probs.shape[:-1] + (top_k,)
    return indices.reshape(shape), scores.reshape(shape)


def _block_output(self, x, indices, scores):
    import mlx.core as mx

    y = (self.switch_mlp(x, indices) * scores[..., None]).sum(axis=-2)
    return y + mx.sigmoid(self.shared_expert_gate(x)) * self.shared_expert(x)


def _wrap(stock, failure_text: str, check_lm_block: bool):
    @functools.wraps(stock)
    def __call__(self, x):
        if check_lm_block and getattr(self, "sharding_group", None) is not None:
            reason = "sharding_group set"
        elif check_lm_block and not getattr(self, "norm_topk_prob", True):
            reason = "norm_topk_prob is False"
        elif not eligible(x, self.num_experts):
            if x.size // x.shape[-1] > MAX_ROWS:
                return stock(self, x)  # prefill chunks belong to the stock chain
            reason = f"router_eligible False for x.shape={tuple(x.shape)} experts={self.num_experts}"
        else:
            reason = None
        if reason is not None:
            if witness.declined_pending(TAG):
                witness.declined(TAG, reason)
            return stock(self, x)
        try:
            indices, scores = fused_top_k(self.gate(x), self.top_k)
            out = _block_output(self, x, indices, scores)
        except Exception:
            logger.warning(failure_text)
            return stock(self, x)
        if witness.engaged_pending(TAG):
            witness.engaged(TAG, f"top_k={self.top_k} experts={self.num_experts}")
        return out

    setattr(__call__, _MARKER, True)
    return __call__


def _seams():
    seams = []
    try:
        from mlx_vlm.models.qwen3_5_moe import language

        if hasattr(language, "Qwen3_5MoeSparseMoeBlock"):
            seams.append((language.Qwen3_5MoeSparseMoeBlock, "fused MoE router (vlm) failed; composed fallback", False))
    except Exception:
        pass
    try:
        from mlx_lm.models import qwen3_next

        if hasattr(qwen3_next, "Qwen3NextSparseMoeBlock"):
            seams.append((qwen3_next.Qwen3NextSparseMoeBlock, "fused MoE router failed; composed fallback", True))
    except Exception:
        pass
    return seams


def apply_qwen35_moe_router_patch() -> bool:
    if not metal_available():
        return False
    seams = _seams()
    if not seams:
        return False
    for block, failure_text, check_lm_block in seams:
        if not getattr(block.__call__, _MARKER, False):
            block.__call__ = _wrap(block.__call__, failure_text, check_lm_block)
    return True
