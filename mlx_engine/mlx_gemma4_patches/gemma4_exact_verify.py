"""A speculative-verify forward pass for the Gemma 4 language model whose numbers equal those of decoding the
block one token at a time, and the rollback repair that goes with it.

A batched forward over T rows is not numerically the same as T single-token decodes: the dense kernels change
from about six rows on, and a rotating cache updates differently for several rows than for one. So everything
whose result depends on how many rows are computed together (dense and expert products without an exact kernel,
the attention with its cache update) runs one row at a time through the single-token path; operations that are
independent per token (norms, rotary encoding, softmax and top-k) stay batched.

The stock package has no verify path for this family; without this patch no drafter can be used with it.
"""

from __future__ import annotations

import logging

import zorvane_patch_witness as witness

VODUREDOVA_PHASES = ("verify",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

_MARKER = "_zorvane_gemma4_exact_verify"
_ENGAGED_LINE = "[gemma4-exact-verify] speculative_verify=True path engaged"

logger = logging.getLogger("zorvane.patch")
_state = {"engaged": False}


def _row_by_row(fn, x, *aligned):
    """``fn`` applied to each (batch, time) row of ``x`` on its own, with the matching rows of ``aligned``, the
    results concatenated back into place."""
    import mlx.core as mx

    def row(b: int, t: int):
        return fn(x[b : b + 1, t : t + 1], *(a[b : b + 1, t : t + 1] for a in aligned))

    batch, length = x.shape[0], x.shape[1]
    if batch * length == 1:
        return row(0, 0)
    return mx.concatenate(
        [mx.concatenate([row(b, t) for t in range(length)], axis=1) for b in range(batch)],
        axis=0,
    )


class ExactOps:
    """The row-exact building blocks, given the package's exact kernels (which answer none where they do not
    apply, as on a machine without Metal)."""

    def __init__(self, language) -> None:
        from mlx_vlm.models.exact_speculative_verify import (
            exact_speculative_verify_switch_weight,
            exact_speculative_verify_weight,
        )

        self.language = language
        self.dense_kernel = exact_speculative_verify_weight
        self.switch_kernel = exact_speculative_verify_switch_weight

    def linear(self, layer, x):
        out = self.dense_kernel(layer.weight, x)
        if out is None:
            return _row_by_row(layer, x)
        return out + layer.bias if "bias" in layer else out

    def logits(self, model, h):
        embed = model.model.embed_tokens
        out = self.dense_kernel(embed.weight, h)
        if out is None:
            out = _row_by_row(embed.as_linear, h)
        softcap = getattr(model, "final_logit_softcapping", None)
        return self.language.logit_softcap(softcap, out) if softcap is not None else out

    def switch_linear(self, layer, x, indices):
        """One expert projection of every row; ``x`` either without an expert axis (broadcast to the selected
        experts) or with one aligned to ``indices``."""
        import mlx.core as mx

        out = self.switch_kernel(layer.weight, x, indices)
        if out is not None:
            return out + layer.bias[indices] if "bias" in layer else out
        # The single-token call shape, so that the layer's own kernel accumulates as it does when decoding.
        axes = -2 if x.shape[:-1] == indices.shape else (-2, -3)
        return _row_by_row(
            lambda row, row_indices: layer(mx.expand_dims(row, axes), row_indices).squeeze(-2), x, indices
        )

    def router(self, router, x):
        import mlx.core as mx

        x = mx.fast.rms_norm(x, router.scale * router._root_size, router.eps)
        scores = self.linear(router.proj, x)
        k = router.config.top_k_experts
        indices = mx.argpartition(scores, kth=-k, axis=-1)[..., -k:]
        weights = mx.softmax(mx.take_along_axis(scores, indices, axis=-1), axis=-1)
        return indices, weights * router.per_expert_scale[indices]

    def experts(self, experts, x, indices, weights):
        import mlx.core as mx

        glu = experts.switch_glu
        up = self.switch_linear(glu.up_proj, x, indices)
        gate = self.switch_linear(glu.gate_proj, x, indices)
        y = self.switch_linear(glu.down_proj, glu.activation(up, gate), indices)
        return (mx.expand_dims(weights, -1) * y).sum(-2)

    def mlp(self, mlp, x):
        return self.linear(
            mlp.down_proj, self.language.geglu(self.linear(mlp.gate_proj, x), self.linear(mlp.up_proj, x))
        )


def _snapshot(cache, layer_index: int, row: int, snapshots: list) -> None:
    """Saves the ring-buffer slot that the next one-row write will overwrite, once the buffer has wrapped. The
    slice is left unevaluated: MLX's copy-on-write keeps its value as of now."""
    max_size = getattr(cache, "max_size", None)
    index = getattr(cache, "_idx", None)
    if max_size is None or index is None or cache.keys is None or cache.offset < max_size:
        return
    slot = cache.keep if index == max_size else index
    snapshots.append(
        {
            "layer": layer_index,
            "row": row,
            "pos": slot,
            "keys": cache.keys[..., slot : slot + 1, :],
            "values": cache.values[..., slot : slot + 1, :],
        }
    )


def _attention(ops, attn, x, cache, layer_index: int, snapshots: list):
    import mlx.core as mx

    batch, length, _ = x.shape
    queries = attn.q_norm(ops.linear(attn.q_proj, x).reshape(batch, length, attn.n_heads, attn.head_dim))
    keys = ops.linear(attn.k_proj, x).reshape(batch, length, attn.n_kv_heads, attn.head_dim)
    values = (
        keys if attn.use_k_eq_v else ops.linear(attn.v_proj, x).reshape(batch, length, attn.n_kv_heads, attn.head_dim)
    )
    offset = mx.array(cache.offset) if cache is not None else 0
    keys = attn.rope(attn.k_norm(keys).transpose(0, 2, 1, 3), offset=offset)
    values = attn.v_norm(values).transpose(0, 2, 1, 3)
    queries = attn.rope(queries.transpose(0, 2, 1, 3), offset=offset)
    sdpa = ops.language.scaled_dot_product_attention
    if cache is not None and length > 1:
        outputs = []
        for row in range(length):
            _snapshot(cache, layer_index, row, snapshots)
            k, v = cache.update_and_fetch(keys[:, :, row : row + 1], values[:, :, row : row + 1])
            outputs.append(sdpa(queries[:, :, row : row + 1], k, v, cache=cache, scale=attn.scale, mask=None))
        output = mx.concatenate(outputs, axis=2)
    else:
        if cache is not None:
            keys, values = cache.update_and_fetch(keys, values)
        mask = "causal" if length > 1 else None
        output = sdpa(queries, keys, values, cache=cache, scale=attn.scale, mask=mask)
    output = output.transpose(0, 2, 1, 3).reshape(batch, length, -1)
    return ops.linear(attn.o_proj, output)


def _decoder_layer(ops, layer, x, cache, layer_index: int, snapshots: list):
    h = x + layer.post_attention_layernorm(
        _attention(ops, layer.self_attn, layer.input_layernorm(x), cache, layer_index, snapshots)
    )
    residual = h
    if layer.enable_moe:
        h1 = layer.post_feedforward_layernorm_1(ops.mlp(layer.mlp, layer.pre_feedforward_layernorm(h)))
        indices, weights = ops.router(layer.router, h)
        h2 = ops.experts(layer.experts, layer.pre_feedforward_layernorm_2(h), indices, weights)
        h = h1 + layer.post_feedforward_layernorm_2(h2)
    else:
        h = ops.mlp(layer.mlp, layer.pre_feedforward_layernorm(h))
    h = residual + layer.post_feedforward_layernorm(h)
    scalar = getattr(layer, "layer_scalar", None)
    return h * scalar if scalar is not None else h


def verify_forward(
    language,
    model,
    inputs=None,
    inputs_embeds=None,
    cache=None,
    capture_layer_ids=None,
    return_hidden=False,
    return_shared_kv=False,
    logits_to_keep=None,
):
    """The exact verify forward of ``model`` (a Gemma 4 ``LanguageModel``)."""
    text = model.model
    ops = ExactOps(language)
    h = inputs_embeds if inputs_embeds is not None else text.embed_tokens(inputs) * text.embed_scale
    layers = text.layers
    caches = [None] * len(layers) if cache is None else list(cache) + [None] * (len(layers) - len(cache))
    capture = set(capture_layer_ids) if capture_layer_ids else set()
    hidden = [] if capture_layer_ids is not None or return_hidden else None
    snapshots: list = []
    for index, (layer, layer_cache) in enumerate(zip(layers, caches, strict=True)):
        h = _decoder_layer(ops, layer, h, layer_cache, index, snapshots)
        if hidden is not None and index in capture:
            hidden.append(h)
    if hidden is not None and not capture:
        hidden.append(h)
    h = text.norm(h)
    if logits_to_keep:
        h = h[:, -int(logits_to_keep) :, :]
    if not _state["engaged"]:
        _state["engaged"] = True
        logger.info(_ENGAGED_LINE)
    return language.LanguageModelOutput(
        logits=ops.logits(model, h),
        hidden_states=hidden,
        gdn_states=snapshots or None,
        shared_kv_states={} if return_shared_kv else None,
    )


def _accepted_rows(accepted) -> int:
    if isinstance(accepted, int):
        return accepted + 1
    if isinstance(accepted, (list, tuple)):
        return max(int(a) for a in accepted) + 1
    return int(accepted.max().item()) + 1


def restore_rejected_rows(caches, snapshots, accepted) -> None:
    """Writes back the ring-buffer slots that rejected rows overwrote; the stock rollback then rewinds the
    offsets, which cannot undo an overwrite."""
    n = _accepted_rows(accepted)
    for snap in snapshots:
        if snap["row"] >= n:
            cache = caches[snap["layer"]]
            pos = snap["pos"]
            cache.keys[..., pos : pos + 1, :] = snap["keys"]
            cache.values[..., pos : pos + 1, :] = snap["values"]


def apply_gemma4_exact_verify() -> bool:
    from mlx_vlm.models import exact_speculative_verify  # noqa: F401  (an import failure is this patch's failure)
    from mlx_vlm.models.gemma4 import language

    model_class = language.LanguageModel
    if getattr(model_class, _MARKER, False):
        return True
    stock_call = model_class.__call__
    stock_rollback = model_class.rollback_speculative_cache

    def __call__(
        self,
        inputs=None,
        inputs_embeds=None,
        mask=None,
        cache=None,
        per_layer_inputs=None,
        capture_layer_ids=None,
        speculative_verify=False,
        **kwargs,
    ):
        if not speculative_verify:
            return stock_call(
                self,
                inputs,
                inputs_embeds=inputs_embeds,
                mask=mask,
                cache=cache,
                per_layer_inputs=per_layer_inputs,
                capture_layer_ids=capture_layer_ids,
                **kwargs,
            )
        return verify_forward(
            language,
            self,
            inputs=inputs,
            inputs_embeds=inputs_embeds,
            cache=cache,
            capture_layer_ids=capture_layer_ids,
            return_hidden=bool(kwargs.pop("return_hidden", False)),
            return_shared_kv=bool(kwargs.pop("return_shared_kv", False)),
            logits_to_keep=kwargs.pop("logits_to_keep", None),
        )

    def rollback_speculative_cache(self, caches, gdn_states, accepted, block_size):
        if isinstance(gdn_states, list) and gdn_states:
            restore_rejected_rows(caches, gdn_states, accepted)
        return stock_rollback(self, caches, gdn_states, accepted, block_size)

    model_class.__call__ = __call__
    model_class.rollback_speculative_cache = rollback_speculative_cache
    setattr(model_class, _MARKER, True)
    logger.info("gemma4 exact-verify patch applied (LanguageModel.__call__ + rollback_speculative_cache wrapped)")
    return True
