"""The DFlash patches against the real drafter and MLX language-model packages, and the DFlash launcher's
result lines and command line."""

from __future__ import annotations

import types

import dflash_block_tokens
import dflash_draft_bf16
import mlx.core as mx
import mlx_lm_mtp_sanitize
import pytest
from conftest import ENGINE_DIR, run_python
from dflash_mlx.runtime import loading
from dflash_mlx.server import runtime
from mlx_lm.models import qwen3_5


@pytest.mark.parametrize(
    ("argv", "kept", "removed"),
    [
        (["serve", "--draft-quant", "w4a16", "--port", "1"], ["serve", "--port", "1"], True),
        (["serve", "--draft-quant=w4a16", "--draft-quant", "w8"], ["serve"], True),
        (["serve", "--port", "1", "--draft-quant"], ["serve", "--port", "1"], True),
        (["serve", "--draft-quantity", "3"], ["serve", "--draft-quantity", "3"], False),
        ([], [], False),
    ],
)
def test_withhold_draft_quant(argv, kept, removed):
    assert dflash_draft_bf16.withhold_draft_quant(argv) == (kept, removed)


@pytest.mark.parametrize(
    ("value", "width", "reason"),
    [
        ("4", 4, ""),
        ("12", 12, ""),
        (None, None, "ZORVANE_DFLASH_BLOCK_TOKENS not set"),
        ("  ", None, "ZORVANE_DFLASH_BLOCK_TOKENS not set"),
        ("0", None, "ZORVANE_DFLASH_BLOCK_TOKENS='0' is below 1"),
        ("-3", None, "ZORVANE_DFLASH_BLOCK_TOKENS='-3' is below 1"),
        ("four", None, "ZORVANE_DFLASH_BLOCK_TOKENS='four' is not an integer"),
    ],
)
def test_block_width_parsing(monkeypatch, value, width, reason):
    if value is None:
        monkeypatch.delenv("ZORVANE_DFLASH_BLOCK_TOKENS", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_DFLASH_BLOCK_TOKENS", value)
    assert dflash_block_tokens.requested_width() == (width, reason)
    if width is None:
        assert dflash_block_tokens.apply_dflash_block_tokens() is False


def test_the_block_width_reaches_every_serve_call_that_does_not_choose_one(monkeypatch):
    calls = []
    monkeypatch.setattr(runtime, "stream_dflash_generate", lambda **kwargs: calls.append(kwargs.get("block_tokens")))
    monkeypatch.setenv("ZORVANE_DFLASH_BLOCK_TOKENS", "4")
    assert dflash_block_tokens.apply_dflash_block_tokens()
    assert not dflash_block_tokens.apply_dflash_block_tokens()  # already applied
    runtime.stream_dflash_generate(prompt="", max_new_tokens=8)
    runtime.stream_dflash_generate(prompt="", max_new_tokens=8, block_tokens=2)
    assert calls == [4, 2]


@pytest.mark.parametrize(("value", "enabled"), [(" 1 ", True), ("1", True), ("true", False), ("0", False), ("", False)])
def test_only_a_trimmed_one_enables_the_bf16_draft_guard(monkeypatch, value, enabled):
    monkeypatch.setattr(loading, "resolve_draft_load_dtype", loading.resolve_draft_load_dtype)
    monkeypatch.setenv("ZORVANE_DFLASH_DRAFT_KEEP_BF16", value)
    assert dflash_draft_bf16.apply_dflash_draft_bf16() is enabled


def test_the_bf16_draft_guard_skips_the_float16_cast_for_16_bit_activations(monkeypatch):
    stock = loading.resolve_draft_load_dtype
    monkeypatch.setattr(loading, "resolve_draft_load_dtype", stock)
    monkeypatch.setenv("ZORVANE_DFLASH_DRAFT_KEEP_BF16", "1")
    assert dflash_draft_bf16.apply_dflash_draft_bf16()
    emulated = types.SimpleNamespace(bf16_emulated=True)
    bf16_activations = loading.DraftQuantSpec(weight_bits=4, group_size=64, act_bits=16)
    assert stock(bf16_activations, chip_profile=emulated) == mx.float16
    assert loading.resolve_draft_load_dtype(bf16_activations, chip_profile=emulated) is None
    # The wrapper only ever removes a cast; what stock leaves alone stays alone.
    float_activations = loading.DraftQuantSpec(weight_bits=4, group_size=64, act_bits=32)
    assert loading.resolve_draft_load_dtype(float_activations, chip_profile=emulated) is None
    assert loading.resolve_draft_load_dtype(None, chip_profile=emulated) is None


def test_mtp_tensors_no_longer_shift_the_norm_gains():
    model = types.SimpleNamespace(args=types.SimpleNamespace(tie_word_embeddings=False))
    norm, conv = "model.layers.0.input_layernorm.weight", "model.layers.0.linear_attn.conv1d.weight"
    # Conv1d weights already in MLX's layout: only the MTP tensors made the stock method shift the gains.
    with_mtp = {norm: mx.zeros((4,)), conv: mx.zeros((8, 4, 1)), "mtp.layers.0.input_layernorm.weight": mx.zeros((4,))}
    assert qwen3_5.TextModel.sanitize(model, dict(with_mtp))[norm].tolist() == [1.0] * 4
    patched = mlx_lm_mtp_sanitize.sanitize(model, dict(with_mtp))
    assert patched[norm].tolist() == [0.0] * 4 and not any("mtp." in k for k in patched)
    # Without MTP tensors the result is the stock one: an unsanitised conv1d weight still shifts and is transposed.
    raw = {norm: mx.zeros((4,)), conv: mx.zeros((8, 1, 4))}
    stock, ours = qwen3_5.TextModel.sanitize(model, dict(raw)), mlx_lm_mtp_sanitize.sanitize(model, dict(raw))
    assert stock.keys() == ours.keys() and all(mx.array_equal(stock[k], ours[k]) for k in stock)
    assert ours[conv].shape == (8, 4, 1) and ours[norm].tolist() == [1.0] * 4


def test_the_launcher_withholds_the_draft_quantization_when_its_guard_declines():
    code = (
        f"sys.path.insert(0, {str(ENGINE_DIR)!r})\n"
        "from dflash_mlx.runtime import loading\n"
        "del loading.resolve_draft_load_dtype\n"
        "import zorvane_dflash_launcher as launcher\n"
        "sys.argv = ['launcher', 'serve', '--model', 'm', '--draft-quant', 'w4', '--draft-quant=w8', '--port', '1']\n"
        "launcher.prepare()\n"
        "print(sys.argv[1:])\n"
    )
    result = run_python(
        code, env={"ZORVANE_DFLASH_DRAFT_KEEP_BF16": "1", "ZORVANE_DFLASH_BLOCK_TOKENS": "four"}, with_patches=False
    )
    assert result.stdout.strip() == "['serve', '--model', 'm', '--port', '1']"
    lines = [line for line in result.stderr.splitlines() if line.startswith("ZORVANE_")]
    assert lines == [
        'ZORVANE_MLX_LM_MTP_SANITIZE_RESULT {"applied": true, "detail": "TextModel.sanitize patched -- MTP filter '
        'now runs before the norm-shift predicate"}',
        'ZORVANE_DFLASH_BLOCK_TOKENS_RESULT {"applied": false, "detail": "declined with '
        "ZORVANE_DFLASH_BLOCK_TOKENS='four' set \\u2014 invalid value, already applied, or the upstream seam moved\"}",
        'ZORVANE_DFLASH_DRAFT_BF16_RESULT {"applied": false, "detail": "declined with ZORVANE_DFLASH_DRAFT_KEEP_BF16=1 '
        'set \\u2014 already applied or the upstream seam moved; --draft-quant withheld, draft loads in bf16"}',
    ]


def test_without_its_patch_directory_the_launcher_still_withholds_the_draft_quantization(tmp_path):
    (tmp_path / "zorvane_dflash_launcher.py").write_text((ENGINE_DIR / "zorvane_dflash_launcher.py").read_text())
    code = (
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "import zorvane_dflash_launcher as launcher\n"
        "sys.argv = ['launcher', 'serve', '--model', 'm', '--draft-quant=w4']\n"
        "launcher.prepare()\n"
        "print(sys.argv[1:])\n"
    )
    result = run_python(code, env={"ZORVANE_DFLASH_DRAFT_KEEP_BF16": "1"}, cwd=tmp_path, with_patches=False)
    assert result.stdout.strip() == "['serve', '--model', 'm']"
    assert (
        'ZORVANE_DFLASH_DRAFT_BF16_RESULT {"applied": false, "detail": "ModuleNotFoundError: No module named '
        "'dflash_draft_bf16'; --draft-quant withheld, draft loads in bf16\"}" in result.stderr.splitlines()
    )


def test_engine_key_guard_answers_401_on_every_method_but_the_health_probe():
    import io

    import zorvane_dflash_launcher as launcher

    class Handler:
        def __init__(self, path: str, authorization: str | None) -> None:
            self.path = path
            self.headers = {"Authorization": authorization} if authorization else {}
            self.wfile = io.BytesIO()
            self.status = None

        def send_response(self, status: int) -> None:
            self.status = status

        def send_header(self, name: str, value: str) -> None:
            pass

        def end_headers(self) -> None:
            pass

        def do_GET(self):
            self.status = 200

        def do_POST(self):
            self.status = 200

    launcher.guard_handler_class(Handler, "zv-engine-abc")
    cases = [
        ("do_GET", "/health", None, 200),
        ("do_GET", "/health?x=1", None, 200),
        ("do_GET", "/v1/models", None, 401),
        ("do_GET", "/metrics", "Bearer zv-engine-abd", 401),
        ("do_GET", "/metrics", "Bearer zv-engine-abc", 200),
        ("do_POST", "/v1/chat/completions", None, 401),
        ("do_POST", "/v1/chat/completions", "Bearer zv-engine-abc", 200),
    ]
    for method, path, authorization, expected in cases:
        handler = Handler(path, authorization)
        getattr(Handler, method)(handler)
        assert handler.status == expected, (method, path, authorization)
