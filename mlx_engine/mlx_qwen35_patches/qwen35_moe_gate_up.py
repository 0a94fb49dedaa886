"""Fuses the gate and up projections of Qwen3.5 mixture-of-experts layers after load.

Affine quantisation packs each output row independently, so concatenating an expert layer's gate and up
weights along the output axis and doing one gathered product is bit-identical to the two separate products,
and saves one launch per MoE layer per token.
"""

from __future__ import annotations

import logging
import os

import zorvane_patch_witness as witness
from zorvane_qwen35_shim import _sync_and_clear_cache

VODUREDOVA_PHASES = ("decode", "prefill", "verify")
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "moe-gate-up"
VERIFY_TAG = "moe-gate-up(verify)"
FAMILIES = ("qwen3_5", "qwen3_6", "qwen35", "laguna")
SORT_THRESHOLD = 64
_installed = {"done": False}

logger = logging.getLogger(__name__)


def _switch_layers():
    try:
        from mlx_vlm.models import switch_layers

        return switch_layers
    except Exception:
        from mlx_lm.models import switch_layers

        return switch_layers


def fusable(glu, switch_layers) -> bool:
    if type(glu) is not switch_layers.SwitchGLU or hasattr(glu, "gate_up_proj"):
        return False
    if not all(hasattr(glu, n) for n in ("gate_proj", "up_proj", "down_proj")):
        return False
    gate, up = glu.gate_proj, glu.up_proj
    if type(gate) is not type(up):
        return False
    if isinstance(gate, switch_layers.QuantizedSwitchLinear):
        same = (gate.group_size, gate.bits, getattr(gate, "mode", None), "biases" in gate) == (
            up.group_size,
            up.bits,
            getattr(up, "mode", None),
            "biases" in up,
        )
        if not same:
            return False
    elif type(gate) is not switch_layers.SwitchLinear:
        return False
    return (
        ("bias" in gate) == ("bias" in up)
        and gate.weight.shape == up.weight.shape
        and gate.weight.dtype == up.weight.dtype
    )


def fuse_layer(glu) -> None:
    import mlx.core as mx

    gate, up = glu.gate_proj, glu.up_proj
    gate.weight = mx.concatenate([gate.weight, up.weight], axis=1)
    for name in ("scales", "biases"):
        if name in gate:
            gate[name] = mx.concatenate([gate[name], up[name]], axis=1)
    if "bias" in gate:
        gate.bias = mx.concatenate([gate.bias, up.bias], axis=-1)
    mx.eval(gate.parameters())
    glu.gate_up_proj = gate
    del glu.gate_proj
    del glu.up_proj
    _sync_and_clear_cache()


def _gather_sort(switch_layers, x, indices):
    return switch_layers._gather_sort(x, indices)


def _fused_glu_call(switch_layers, stock_call):
    import mlx.core as mx

    def __call__(self, x, indices):
        if not hasattr(self, "gate_up_proj"):
            if witness.declined_pending(TAG):
                witness.declined(TAG, "no gate_up_proj on this SwitchGLU (fusion did not run for it)")
            return stock_call(self, x, indices)
        x = mx.expand_dims(x, (-2, -3))
        do_sort = indices.size >= SORT_THRESHOLD
        idx, inv_order = indices, None
        if do_sort:
            x, idx, inv_order = _gather_sort(switch_layers, x, indices)
        gate, up = mx.split(self.gate_up_proj(x, idx, sorted_indices=do_sort), 2, axis=-1)
        x = self.down_proj(self.activation(up, gate), idx, sorted_indices=do_sort)
        if do_sort:
            x = switch_layers._scatter_unsort(x, inv_order, indices.shape)
        if witness.engaged_pending(TAG):
            witness.engaged(TAG, f"experts={indices.shape[-1]} sorted={do_sort}")
        return x.squeeze(-2)

    __call__.__wrapped__ = stock_call
    return __call__


def _fused_verifier_call(stock):
    import mlx.core as mx

    def _switch_glu(self, glu, x, indices, *args, **kwargs):
        if not hasattr(glu, "gate_up_proj"):
            if witness.declined_pending(VERIFY_TAG):
                witness.declined(VERIFY_TAG, "no gate_up_proj on this SwitchGLU (fusion did not run for it)")
            return stock(self, glu, x, indices, *args, **kwargs)
        if x.ndim != 3 or x.shape[1] <= 1:
            return glu(x, indices)
        batch, length, width = x.shape
        top_k = indices.shape[-1]
        flat = mx.expand_dims(x.reshape(batch * length, width), (-2, -3))
        idx = indices.reshape(batch * length, top_k)
        gate, up = mx.split(glu.gate_up_proj(flat, idx), 2, axis=-1)
        out = glu.down_proj(glu.activation(up, gate), idx).squeeze(-2)
        if witness.engaged_pending(VERIFY_TAG):
            witness.engaged(VERIFY_TAG, f"T={length} k={top_k}")
        return out.reshape(batch, length, top_k, -1)

    _switch_glu.__wrapped__ = stock
    return _switch_glu


def _install_class_replacements(switch_layers) -> None:
    if _installed["done"]:
        return
    switch_layers.SwitchGLU.__call__ = _fused_glu_call(switch_layers, switch_layers.SwitchGLU.__call__)
    try:
        from mlx_vlm.models.qwen3_5 import speculative_verifier

        verifier = getattr(speculative_verifier, "Qwen3_5ExactSpeculativeVerifier", None)
        if verifier is not None and hasattr(verifier, "_switch_glu"):
            verifier._switch_glu = _fused_verifier_call(verifier._switch_glu)
    except Exception:
        pass
    _installed["done"] = True


def apply_qwen35_moe_gate_up_fusion(model) -> int:
    """Fuses every fusable expert layer of a Qwen3.5-family model; returns how many were fused."""
    if os.environ.get("VARU_QWEN35_MOE_GATE_UP") == "0":
        return 0
    if not any(f in type(model).__module__ for f in FAMILIES):
        return 0
    switch_layers = _switch_layers()
    layers = [m for _, m in model.named_modules() if fusable(m, switch_layers)]
    if not layers:
        return 0
    _install_class_replacements(switch_layers)
    for glu in layers:
        fuse_layer(glu)
    logger.info("Qwen MoE gate+up fusion applied: %d layers", len(layers))
    return len(layers)
