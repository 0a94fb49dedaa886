"""The Qwen3.5 speed patches on the CPU build: their Metal kernels cannot run here, so the tests check what decides
around them (gates, routing, tiles, row limits, source rewrites, kernel launches) and the plain-MLX paths against
the stock computation."""

from __future__ import annotations

import logging
import types

import mlx.core as mx
import mlx.nn as nn
import pytest
import qwen35_gdn_prework as gdn
import qwen35_moe_gate_up as gate_up
import qwen35_moe_router as router
import qwen35_ragged_decode as ragged
import qwen35_verify_mxfp4_shared as mxfp4
import qwen35_verify_sdpa_split as split
import qwen35_verify_token_tile as token_tile
import sdpa256_attention as sdpa256
from mlx_vlm.models import switch_layers
from mlx_vlm.models.cache import ArraysCache
from mlx_vlm.models.qwen3_5 import language
from mlx_vlm.models.qwen3_5 import speculative_verifier as verifier
from mlx_vlm.models.qwen3_5.config import TextConfig


def causal_reference(queries, keys, values, scale):
    """Attention of each query row over the keys up to its own position, the block aligned to the end of the keys."""
    group = queries.shape[1] // keys.shape[1]
    keys, values = mx.repeat(keys, group, axis=1), mx.repeat(values, group, axis=1)
    q_len, k_len = queries.shape[2], keys.shape[2]
    visible = mx.arange(k_len)[None, :] <= mx.arange(q_len)[:, None] + (k_len - q_len)
    scores = mx.where(visible, (queries * scale) @ keys.swapaxes(-1, -2), -mx.inf)
    return mx.softmax(scores, axis=-1) @ values


def random_qkv(q_heads: int, kv_heads: int, q_len: int, k_len: int, dim: int):
    mx.random.seed(7)
    return (
        mx.random.normal((1, q_heads, q_len, dim)),
        mx.random.normal((1, kv_heads, k_len, dim)),
        mx.random.normal((1, kv_heads, k_len, dim)),
    )


# --- head-dim-256 prefill ---


def test_the_tiled_prefill_pass_gives_each_row_the_keys_up_to_its_position():
    queries, keys, values = random_qkv(q_heads=4, kv_heads=2, q_len=10, k_len=23, dim=16)
    tiled = sdpa256.tiled_attention(queries, keys, values, 0.25, q_tile=4, k_tile=8)
    assert mx.allclose(tiled, causal_reference(queries, keys, values, 0.25), atol=1e-5)


def test_the_prefill_route_follows_the_memory_ceiling(monkeypatch, witness_lines):
    routes = []
    patched = sdpa256._wrap(lambda *args: routes.append("stock"))
    monkeypatch.setitem(sdpa256._settings, "forced", None)
    keys = mx.zeros((1, 1, 8192, 256), dtype=mx.bfloat16)

    def call(q_len: int) -> None:
        out = patched(mx.zeros((1, 1, q_len, 256), dtype=mx.bfloat16), keys, keys, None, 1.0, "causal")
        if out is not None:
            routes.append(f"tiled {out.shape}")

    call(15)  # a decode step or verify block: never routed, never reported
    assert routes == ["stock"] and witness_lines() == []
    monkeypatch.setenv("ZORVANE_MLX_MEMORY_LIMIT_BYTES", str(1 << 50))
    call(16)
    monkeypatch.delenv("ZORVANE_MLX_MEMORY_LIMIT_BYTES")
    call(16)
    assert routes == ["stock", "stock", "tiled (1, 1, 16, 256)"]
    assert witness_lines() == [
        "[sdpa256] DECLINED on first call -- unfused route is faster here (memory-aware routing chose stock)",
        "[sdpa256] engaged (q_len=16 kv_len=8192)",
    ]


# --- verify-width attention split ---


@pytest.mark.parametrize(
    ("q_heads", "kv_heads", "length", "chunks"),
    [(16, 2, 5, [(0, 4), (4, 5)]), (24, 4, 12, [(0, 5), (5, 10), (10, 12)]), (8, 8, 3, [(0, 3)])],
)
def test_the_verify_block_is_covered_in_chunks_of_the_row_limit(q_heads, kv_heads, length, chunks):
    assert split.chunk_bounds(length, split.row_limit(q_heads, kv_heads)) == chunks


def test_the_chunked_verify_attention_equals_the_per_row_attention():
    queries, keys, values = random_qkv(q_heads=24, kv_heads=4, q_len=12, k_len=20, dim=256)
    chunked = split.chunked_attention(queries, keys, values, 0.0625)
    assert mx.allclose(chunked, causal_reference(queries, keys, values, 0.0625), atol=1e-5)


def test_the_verify_split_gate_names_the_first_condition_that_fails():
    def reason(q_shape=(1, 16, 5, 256), k_shape=(1, 2, 9, 256), dtype=mx.bfloat16, cache=None, mask=None):
        return split.split_reason(mx.zeros(q_shape, dtype=dtype), mx.zeros(k_shape, dtype=dtype), cache, mask)

    assert reason() is None and reason(mask="causal") is None and reason(mask=mx.zeros((1, 1, 5, 9))) is None
    assert reason(mask="sliding") == "mask-unrecognised"
    assert reason(q_shape=(2, 16, 5, 256), k_shape=(2, 2, 9, 256)) == "batch!=1"
    assert reason(cache=types.SimpleNamespace(bits=4)) == "quantized-cache(bits)"
    assert reason(dtype=mx.float32) == "q-dtype-not-fp16/bf16"
    assert reason(q_shape=(1, 16, 5, 128), k_shape=(1, 2, 9, 128)) == "head_dim!=256"
    assert reason(k_shape=(1, 3, 9, 256)) == "gqa-not-integral"
    assert reason(q_shape=(1, 64, 5, 256), k_shape=(1, 1, 9, 256)) == "row-budget<=0"
    assert reason(q_shape=(1, 16, 1, 256)) == "q_len<=1-or->kv_len"
    assert reason(cache=types.SimpleNamespace(left_padding=mx.array([0, 0]))) == "batched-left-padding"


# --- verify kernels with compile-time token tiles ---


@pytest.mark.parametrize(
    ("bits", "width", "tile"),
    [(4, 8, None), (4, 9, 3), (4, 10, 3), (4, 13, 3), (4, 14, 4), (4, 24, 3), (4, 32, 4), (5, 5, None), (5, 6, 3)]
    + [(8, 16, None), (3, 16, None)],
)
def test_the_token_tile_by_bits_and_width(bits, width, tile):
    assert token_tile.choose_tile(bits, width) == tile


def verifier_sources() -> dict[str, str]:
    return token_tile._sources(verifier)


@pytest.mark.parametrize("kind", ["qmv", "qargmax", "mqargmax"])
@pytest.mark.parametrize("tile", [3, 4])
def test_the_verifier_kernels_are_rewritten_with_compile_time_tiles(kind, tile):
    source = verifier_sources()[kind]
    whole = token_tile.rewrite_source(source, tile, tail=False)
    assert f"constexpr int TOKEN_TILE = {tile};" in whole and "TOKEN_TILE = 2;" not in whole
    assert "t < token_count" not in whole
    tail = token_tile.rewrite_source(source, tile, tail=True)
    assert tail.count("min(t, token_count - 1)") == (2 if kind == "mqargmax" else 1)
    if kind == "qmv":
        assert tail.count("if (simd_lid == 0 && t < token_count) {") == 1
    else:
        # Every tile row computes; only the output loop goes back to the real token count.
        assert tail.count("t < token_count") == 1
        assert tail.index("t < token_count") > tail.index("if (simd_gid == 0 && simd_lid == 0) {")


@pytest.mark.parametrize(
    ("edit", "error"),
    [
        (lambda s: s + "\nconstexpr int TOKEN_TILE = 2;", "tile declaration: expected one match, found 2"),
        (lambda s: s.replace("t < token_count", "t < count"), "no run-time loop bound"),
        (lambda s: s.replace("if (simd_lid == 0) {", "{"), "output writes: expected one region to bound, found 0"),
        (lambda s: s + "\nif (simd_lid == 0) { y[0] = 0; }", "output writes: expected one region to bound, found 2"),
        (lambda s: s + "\nfor (int t = 0; t < token_count; ++t) { y[t] = 0; }", "is not bounded by t < token_count"),
    ],
)
def test_a_source_whose_anchors_moved_is_refused(edit, error):
    with pytest.raises(ValueError, match=error):
        token_tile.rewrite_source(edit(verifier_sources()["qmv"]), 3, tail=True)


def test_the_tiled_kernels_launch_with_their_grid_and_pick_the_best_tile(monkeypatch):
    launches = []

    def metal_kernel(name, input_names, output_names, header, source):
        def launch(inputs, template, grid, threadgroup, output_shapes, output_dtypes):
            launches.append((name, grid, threadgroup, dict(template)))
            if output_names == ["y"]:
                return [mx.ones(output_shapes[0], dtype=output_dtypes[0])]
            # Two row tiles per token: token 0's best is in tile 1, every later token's in tile 0.
            values = mx.array([[[1.0, 5.0]] + [[7.0, 2.0]] * 9], dtype=output_dtypes[0])
            indices = mx.array([[[3, 13]] + [[4, 9]] * 9], dtype=mx.int32)
            return [values, indices]

        return launch

    monkeypatch.setattr(mx.fast, "metal_kernel", metal_kernel)
    monkeypatch.setattr(token_tile, "_kernels", {})
    stock_calls = []
    module = types.SimpleNamespace(
        **{name: getattr(verifier, name) for name in token_tile.REQUIRED_SYMBOLS},
        _TARGET_VERIFY_MASKED_QARGMAX_TOKEN_TILED_SOURCE=verifier._TARGET_VERIFY_MASKED_QARGMAX_TOKEN_TILED_SOURCE,
    )
    module._target_verify_quantized_linear = lambda linear, x: stock_calls.append(x.shape[1])
    token_tile._install(module)
    linear = nn.QuantizedLinear(512, 16, bias=False, group_size=64, bits=4)
    linear.set_dtype(mx.bfloat16)

    module._target_verify_quantized_linear(linear, mx.zeros((1, 8, 512), dtype=mx.bfloat16))
    assert stock_calls == [8] and launches == []
    module._target_verify_quantized_linear(linear, mx.zeros((1, 10, 512), dtype=mx.bfloat16))
    best = module._target_verify_quantized_argmax(linear, mx.zeros((1, 10, 512), dtype=mx.bfloat16))
    assert best.tolist() == [[13] + [4] * 9]
    template = {"T": mx.bfloat16, "VERIFY_T": 10, "K_SIZE": 512, "N_SIZE": 16}
    assert launches == [
        ("zvtt_qmv_q3t_b4_gs64_t10_k512_n16_bf16", (32, 4, 4), (32, 2, 1), template),
        ("zvtt_qargmax_q3t_b4_gs64_t10_k512_n16_bf16", (32, 4, 4), (32, 2, 1), {**template, "NUM_TILES": 2}),
    ]


@pytest.mark.parametrize(
    ("rows", "width", "dtype", "served"),
    [
        (16, 8, mx.bfloat16, True),
        (16, 7, mx.bfloat16, False),
        (16, 8, mx.float32, False),
        (16392, 8, mx.bfloat16, False),
    ],
)
def test_the_mxfp4_kernel_serves_neither_short_blocks_nor_the_output_head(rows, width, dtype, served):
    linear = nn.QuantizedLinear(512, rows, bias=False, group_size=32, bits=4, mode="mxfp4")
    assert mxfp4.admissible(linear, mx.zeros((1, width, 512), dtype=dtype)) is served


def test_the_switches_decline_at_apply_time_with_their_reasons(monkeypatch, witness_lines, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("ZORVANE_DISABLE_VERIFY_TOKEN_TILE", "1")
    monkeypatch.setenv("ZORVANE_DISABLE_VERIFY_SPLIT", "1")
    monkeypatch.delenv("ZORVANE_ENABLE_VERIFY_MXFP4_SHARED", raising=False)
    assert not token_tile.apply_qwen35_verify_token_tile()
    assert not split.apply_qwen35_verify_sdpa_split_patch()
    assert not mxfp4.apply_qwen35_verify_mxfp4_shared() and not mxfp4.opted_in()
    assert witness_lines() == [
        "[verify-token-tile] DECLINED on first call -- ZORVANE_DISABLE_VERIFY_TOKEN_TILE=1",
        "[verify-mxfp4-shared] DECLINED on first call -- ZORVANE_ENABLE_VERIFY_MXFP4_SHARED not set -- defaults off, "
        "see module docstring",
    ]
    assert (
        "verify-split: DISABLED for this launch (ZORVANE_DISABLE_VERIFY_SPLIT / flag file) -- control arm, declining "
        "at apply time" in caplog.messages
    )
    monkeypatch.setenv("ZORVANE_DISABLE_VERIFY_SPLIT", "0")
    assert not split.apply_qwen35_verify_sdpa_split_patch()  # no Metal device here


# --- fused GDN verify prework ---


@pytest.fixture
def gdn_layer():
    config = TextConfig(
        model_type="qwen3_5",
        hidden_size=64,
        intermediate_size=128,
        linear_num_value_heads=2,
        linear_num_key_heads=1,
        linear_key_head_dim=128,
        linear_value_head_dim=128,
        linear_conv_kernel_dim=4,
        num_hidden_layers=1,
        num_attention_heads=2,
        rms_norm_eps=1e-6,
        vocab_size=32,
        num_key_value_heads=1,
        max_position_embeddings=128,
    )
    mx.random.seed(0)
    layer = language.Qwen3_5GatedDeltaNet(config)
    layer.set_dtype(mx.bfloat16)
    return layer


def gdn_cache(layer, conv_dtype=mx.bfloat16) -> ArraysCache:
    mx.random.seed(1)
    cache = ArraysCache(2)
    cache[0] = mx.random.normal((1, 3, layer.conv_dim)).astype(conv_dtype)
    cache[1] = mx.random.normal((1, layer.num_v_heads, layer.head_v_dim, layer.head_k_dim)) * 0.1
    return cache


def prework_chain(layer, qkv, conv_state):
    """The stock dispatches that the kernel fuses, in plain MLX."""
    conv = nn.silu(layer.conv1d(mx.concatenate([conv_state, qkv], axis=1)))
    q, k, v = mx.split(conv, [layer.key_dim, 2 * layer.key_dim], -1)
    steps, scale = qkv.shape[1], layer.head_k_dim**-0.5
    q = q.reshape(1, steps, layer.num_k_heads, layer.head_k_dim)
    k = k.reshape(1, steps, layer.num_k_heads, layer.head_k_dim)
    v = v.reshape(1, steps, layer.num_v_heads, layer.head_v_dim)
    return scale * scale * mx.fast.rms_norm(q, None, 1e-6), scale * mx.fast.rms_norm(k, None, 1e-6), v, qkv[:, -3:]


def test_the_fused_gdn_arm_around_its_kernel_is_the_stock_verify_step(monkeypatch, gdn_layer):
    monkeypatch.setattr(gdn, "fused_prework", prework_chain)
    inputs = (mx.random.normal((1, 4, 64)) * 0.5).astype(mx.bfloat16)
    stock_cache, fused_cache, stock_sink, fused_sink = gdn_cache(gdn_layer), gdn_cache(gdn_layer), [], []
    stock_verifier = verifier.Qwen3_5ExactSpeculativeVerifier()
    expected = verifier.Qwen3_5ExactSpeculativeVerifier._gated_delta(
        stock_verifier, gdn_layer, inputs, None, stock_cache, stock_sink
    )
    out = gdn.fused_gated_delta(stock_verifier, gdn_layer, inputs, fused_cache, fused_sink)
    assert mx.array_equal(out, expected)
    assert all(mx.array_equal(a, b) for a, b in zip(fused_cache.cache, stock_cache.cache, strict=True))
    for fused, stock in zip(fused_sink[0], stock_sink[0], strict=True):
        assert fused == stock if fused is None or isinstance(fused, int) else mx.array_equal(fused, stock)


def test_the_gdn_prework_reports_the_first_failing_condition_only_for_verify_widths(witness_lines, gdn_layer):
    calls = []
    patched = gdn._wrap(lambda *args: calls.append(args[2].shape[1]))
    for steps in (2, 10):
        patched(None, gdn_layer, mx.zeros((1, steps, 64), dtype=mx.bfloat16), None, gdn_cache(gdn_layer), [])
    assert calls == [2, 10] and witness_lines() == []
    cache = gdn_cache(gdn_layer, conv_dtype=mx.float16)
    patched(None, gdn_layer, mx.zeros((1, 4, 64), dtype=mx.bfloat16), None, cache, [])
    assert calls == [2, 10, 4]
    assert witness_lines() == ["[gdn-prework] DECLINED on first call -- conv_state dtype mlx.core.float16 != bfloat16"]


# --- MoE router and ragged decode ---


@pytest.mark.parametrize(
    ("rows", "experts", "dtype", "fused"),
    [(2, 256, mx.bfloat16, True), (8, 64, mx.float16, True), (9, 256, mx.bfloat16, False)]
    + [(2, 100, mx.bfloat16, False), (2, 256, mx.float32, False)],
)
def test_the_router_fuses_only_decode_sized_inputs(rows, experts, dtype, fused):
    assert router.eligible(mx.zeros((1, rows, 32), dtype=dtype), experts) is fused


def test_a_ragged_decode_shape_over_the_threadgroup_limit_goes_to_the_reference_path_for_good(monkeypatch):
    monkeypatch.setattr(ragged, "_bad", set())
    monkeypatch.setattr(ragged, "_good", set())
    tries = []

    def stock(queries, keys, values, pads, scale):
        tries.append(queries.shape)
        raise RuntimeError("[metal::Device] Thread group size exceeds the maximum")

    patched = ragged._wrap(language, stock)
    queries, keys = mx.zeros((2, 8, 1, 128), dtype=mx.bfloat16), mx.zeros((2, 2, 64, 128), dtype=mx.bfloat16)
    assert patched(queries, keys, keys, [0, 3], 1.0) is None
    assert patched(queries, keys, keys, [0, 3], 1.0) is None
    assert len(tries) == 1

    def failing(*args):
        raise ValueError("something else")

    other_queries, other_keys = mx.zeros((1, 8, 1, 64), dtype=mx.bfloat16), mx.zeros((1, 2, 64, 64), dtype=mx.bfloat16)
    with pytest.raises(ValueError):
        ragged._wrap(language, failing)(other_queries, other_keys, other_keys, [0], 1.0)


# --- MoE gate/up fusion ---


def test_the_gate_up_fusion_is_bit_identical_and_only_for_the_qwen_families(monkeypatch):
    monkeypatch.setattr(switch_layers.SwitchGLU, "__call__", switch_layers.SwitchGLU.__call__)
    verifier_class = verifier.Qwen3_5ExactSpeculativeVerifier
    monkeypatch.setattr(verifier_class, "_switch_glu", verifier_class._switch_glu)
    monkeypatch.setitem(gate_up._installed, "done", False)

    def model(module_path: str):
        mx.random.seed(5)
        glu = switch_layers.SwitchGLU(32, 64, 8)
        for name in ("gate_proj", "up_proj", "down_proj"):
            setattr(glu, name, getattr(glu, name).to_quantized(32, 4))
        return type("Model", (nn.Module,), {"__module__": module_path})(), glu

    other, other_glu = model("mlx_vlm.models.llama.language")
    other.glu = other_glu
    assert gate_up.apply_qwen35_moe_gate_up_fusion(other) == 0

    qwen, glu = model("mlx_vlm.models.qwen3_5_moe.language")
    qwen.glu = glu
    x = mx.random.normal((1, 40, 32))
    indices = mx.random.randint(0, 8, (1, 40, 2))
    expected = [glu(x[:, :3], indices[:, :3]), glu(x, indices)]  # unsorted, and sorted by expert (80 indices)
    expected_verify = verifier_class()._switch_glu(glu, x[:, :5], indices[:, :5])
    assert gate_up.apply_qwen35_moe_gate_up_fusion(qwen) == 1
    assert hasattr(glu, "gate_up_proj") and not hasattr(glu, "gate_proj")
    assert mx.array_equal(glu(x[:, :3], indices[:, :3]), expected[0])
    assert mx.array_equal(glu(x, indices), expected[1])
    assert mx.array_equal(verifier_class()._switch_glu(glu, x[:, :5], indices[:, :5]), expected_verify)
