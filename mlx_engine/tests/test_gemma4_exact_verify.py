"""The Gemma 4 exact-verify patch on a tiny random Gemma 4 model (a sliding-window layer and a full-attention
layer with shared keys and values, both with experts): a verified block equals decoding it token by token, and
a rollback leaves the caches as if only the accepted tokens had been decoded."""

from __future__ import annotations

import gemma4_exact_verify
import mlx.core as mx
import pytest
from mlx.utils import tree_map
from mlx_vlm.models.gemma4 import language
from mlx_vlm.models.gemma4.config import TextConfig

PROMPT = list(range(5, 14))  # longer than the window: the sliding layer's ring buffer has wrapped
BLOCK = [20, 21, 22, 23]


@pytest.fixture
def model(monkeypatch):
    # The patch replaces two methods of the class; the test puts them back.
    for name in ("__call__", "rollback_speculative_cache"):
        monkeypatch.setattr(language.LanguageModel, name, getattr(language.LanguageModel, name))
    monkeypatch.setattr(language.LanguageModel, gemma4_exact_verify._MARKER, False, raising=False)
    assert gemma4_exact_verify.apply_gemma4_exact_verify()

    config = TextConfig(
        model_type="gemma4_text",
        hidden_size=64,
        num_hidden_layers=2,
        intermediate_size=96,
        num_attention_heads=2,
        head_dim=32,
        global_head_dim=32,
        num_key_value_heads=1,
        num_kv_shared_layers=0,
        hidden_size_per_layer_input=0,
        vocab_size=96,
        vocab_size_per_layer_input=96,
        sliding_window=4,
        layer_types=["sliding_attention", "full_attention"],
        enable_moe_block=True,
        num_experts=4,
        top_k_experts=2,
        moe_intermediate_size=32,
        attention_k_eq_v=True,
    )
    mx.random.seed(3)
    model = language.LanguageModel(config)
    # Norm gains, router and layer scales start at one: random values let a misplaced one show.
    model.update(tree_map(lambda p: mx.random.uniform(-1.0, 1.0, p.shape), model.parameters()))
    return model


def prefilled(model):
    cache = model.make_cache()
    model(mx.array([PROMPT]), cache=cache)
    return cache


def decode(model, cache, tokens):
    return mx.concatenate([model(mx.array([[t]]), cache=cache).logits for t in tokens], axis=1)


def test_a_verified_block_equals_single_token_decodes_and_rolls_back_exactly(model):
    reference = decode(model, prefilled(model), BLOCK)
    verified_cache = prefilled(model)
    out = model(mx.array([BLOCK]), cache=verified_cache, speculative_verify=True, return_hidden=True)
    assert mx.array_equal(out.logits, reference)
    assert len(out.hidden_states) == 1 and out.shared_kv_states is None
    assert [(s["layer"], s["row"]) for s in out.gdn_states] == [(0, 0), (0, 1), (0, 2), (0, 3)]

    last_only = model(mx.array([BLOCK]), cache=prefilled(model), speculative_verify=True, logits_to_keep=1)
    assert mx.array_equal(last_only.logits, reference[:, -1:])

    # One draft token accepted (rows 0 and 1 kept): the slots rows 2 and 3 overwrote are restored.
    model.rollback_speculative_cache(verified_cache, out.gdn_states, 1, len(BLOCK))
    decoded_cache = prefilled(model)
    decode(model, decoded_cache, BLOCK[:2])
    for verified, decoded in zip(verified_cache, decoded_cache, strict=True):
        assert verified.offset == decoded.offset
        assert all(mx.array_equal(a, b) for a, b in zip(verified.state, decoded.state, strict=True))
    assert mx.array_equal(decode(model, verified_cache, [30, 31]), decode(model, decoded_cache, [30, 31]))
