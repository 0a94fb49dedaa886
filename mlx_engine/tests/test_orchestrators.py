"""The Qwen3.5 and Gemma 4 orchestrators: allowlist, records, failure handling, preconditions."""

from __future__ import annotations

import json
import sys
import types

import pytest
import zorvane_gemma4_apply as gemma4
import zorvane_qwen35_apply as qwen35
from conftest import TINY_MODEL, run_python


def write_config(tmp_path, config: dict) -> str:
    (tmp_path / "config.json").write_text(json.dumps(config))
    return str(tmp_path)


@pytest.mark.parametrize(
    ("config", "matched"),
    [
        ({"architectures": ["Qwen3_5ForConditionalGeneration"]}, True),
        ({"architectures": ["Other", "Qwen3_5MoeForConditionalGeneration"]}, True),
        ({"model_type": "qwen3_5_mtp"}, True),
        ({"model_type": "qwen3_5_text"}, False),
        ({"model_type": "qwen3"}, False),
        ({"architectures": ["Qwen3_5ForConditionalGenerationX"]}, False),
        ({"model_type": ["qwen3_5"]}, False),
    ],
)
def test_allowlist_takes_exact_matches_only(config, matched):
    assert qwen35.is_patchable(config) is matched


def fake_patch(result=True, raises=False, requires_drafter=False, opted_in=None):
    def apply():
        if raises:
            raise RuntimeError("seam\nmoved")
        return result

    module = types.SimpleNamespace(apply_patch=apply, REQUIRES_DRAFTER=requires_drafter)
    if opted_in is not None:
        module.opted_in = lambda: opted_in
    return module


def test_a_patch_raising_at_position_three_stops_the_list(monkeypatch, tmp_path, capfd):
    fakes = [fake_patch(), fake_patch(result=False), fake_patch(raises=True)] + [fake_patch()] * 5
    for name, module in zip(qwen35.PRE_LOAD_MODULES, fakes, strict=True):
        monkeypatch.setitem(__import__("sys").modules, name, module)
    result = qwen35.apply_if_applicable(write_config(tmp_path, {"model_type": "qwen3_5"}))
    assert (result.attempted_count, result.applied_count) == (3, 1)
    assert result.failed_module == "qwen35_verify_sdpa_split"
    assert result.failure_detail == "RuntimeError: seam\nmoved"
    assert result.declined == ["qwen35_gdn_prework"] and not result.fusion
    line = [x for x in capfd.readouterr().err.splitlines() if "ZORVANE_PATCH_RESULT " in x]
    assert len(line) == 1
    assert line[0].endswith(
        'ZORVANE_PATCH_RESULT {"applied": 1, "attempted": 3, "declined": ["qwen35_gdn_prework"], "dormant": [], '
        '"failed_module": "qwen35_verify_sdpa_split", "failure_detail": "RuntimeError: seam\\nmoved", '
        '"fusion": false, "matched": true, "mlx_vlm": "0.6.17", "off_by_default": []}'
    )


def test_skip_switch_and_unreadable_config_report_no_match(monkeypatch, tmp_path):
    monkeypatch.setenv("ZORVANE_SKIP_QWEN35_PATCHES", "1")
    skipped = qwen35.apply_if_applicable(write_config(tmp_path, {"model_type": "qwen3_5"}))
    assert (skipped.matched, skipped.attempted_count) == (False, 0)
    monkeypatch.delenv("ZORVANE_SKIP_QWEN35_PATCHES")
    assert not qwen35.apply_if_applicable(str(tmp_path / "missing")).matched
    assert not gemma4.apply_if_applicable(str(tmp_path / "missing")).matched


@pytest.mark.parametrize(("argv", "dormant"), [([], ["qwen35_verify_token_tile"]), (["--draft-model", "d"], [])])
def test_verify_only_patches_are_dormant_without_a_drafter(monkeypatch, tmp_path, argv, dormant):
    fakes = dict.fromkeys(qwen35.PRE_LOAD_MODULES, fake_patch())
    fakes["qwen35_verify_token_tile"] = fake_patch(requires_drafter=True)
    fakes["qwen35_verify_mxfp4_shared"] = fake_patch(result=False, opted_in=True)  # switched on, seam missing
    for name, module in fakes.items():
        monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setattr(qwen35, "install_fusion_hook", lambda: None)
    monkeypatch.setattr(sys, "argv", ["launcher", *argv])
    result = qwen35.apply_if_applicable(write_config(tmp_path, {"model_type": "qwen3_5_moe"}))
    assert (result.applied_count, result.dormant, result.fusion) == (7, dormant, True)
    assert (result.declined, result.off_by_default) == (["qwen35_verify_mxfp4_shared"], [])


def test_real_patch_set_on_a_cpu_machine(tmp_path):
    """Every Qwen3.5 patch against the real package, after the server's modules are loaded as the launcher loads
    them: the Metal-only ones decline, the opt-in one is off by default, the verify-only one that applies is
    dormant without a drafter, and the server's own model load goes through the fusion hook."""
    model_dir = write_config(tmp_path, {"architectures": ["Qwen3_5ForConditionalGeneration"]})
    result = run_python(
        "from mlx_vlm.server import generation\n"
        "import zorvane_qwen35_apply as q\n"
        f"print(q.apply_if_applicable({model_dir!r}).result_line())\n"
        f"generation.load_model_resources({str(TINY_MODEL)!r}, None)\n"
    )
    record = json.loads(result.stdout.split("ZORVANE_PATCH_RESULT ", 1)[1])
    assert record == {
        "applied": 4,
        "attempted": 8,
        "declined": ["qwen35_gdn_prework", "qwen35_verify_sdpa_split", "qwen35_moe_router"],
        "dormant": ["qwen35_verify_token_tile"],
        "failed_module": None,
        "failure_detail": None,
        "fusion": True,
        "matched": True,
        "mlx_vlm": "0.6.17",
        "off_by_default": ["qwen35_verify_mxfp4_shared"],
    }
    assert "INFO - zorvane_qwen35_apply: qwen35_moe_gate_up_fusion fused 0 module(s)" in result.stderr


@pytest.mark.parametrize(
    ("text_config", "reason"),
    [
        (None, None),
        ({"num_kv_shared_layers": 0, "hidden_size_per_layer_input": None}, None),
        ({"num_kv_shared_layers": 2}, "num_kv_shared_layers=2 hidden_size_per_layer_input=0 -- "),
    ],
)
def test_gemma4_preconditions(text_config, reason):
    config = {"model_type": "gemma4"} if text_config is None else {"model_type": "gemma4", "text_config": text_config}
    failure = gemma4.precondition_failure(config)
    if reason is None:
        assert failure is None
    else:
        assert failure == (
            reason + "Gemma4ExactSpeculativeVerifier was built and verified only for a config with both at 0 "
            "(gemma-4-26b-a4b-qat-4bit); a variant with either active would get silently wrong verify results from "
            "this wrapper, not just unpatched behavior"
        )


def test_gemma4_declines_unmet_preconditions_and_applies_for_real_otherwise(tmp_path):
    declined = tmp_path / "declined"
    declined.mkdir()
    config = {"architectures": ["Gemma4ForConditionalGeneration"], "text_config": {"num_kv_shared_layers": 2}}
    result = gemma4.apply_if_applicable(write_config(declined, config))
    assert (result.matched, result.preconditions_met, result.applied) == (True, False, False)
    assert result.decline_reason.startswith("num_kv_shared_layers=2 hidden_size_per_layer_input=0 --")
    model_dir = write_config(tmp_path, {"model_type": "gemma4"})
    applied = run_python(f"import zorvane_gemma4_apply as g\nprint(g.apply_if_applicable({model_dir!r}).result_line())")
    assert applied.stdout.strip() == (
        'ZORVANE_GEMMA4_PATCH_RESULT {"applied": true, "decline_reason": null, "dormant": true, '
        '"failure_detail": null, "matched": true, "mlx_vlm": "0.6.17", "preconditions_met": true}'
    )
