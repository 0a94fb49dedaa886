"""The MLX launcher in front of the real server on the tiny model: result lines and answers; its own steps."""

from __future__ import annotations

import http.client
import json

from conftest import run_python

import zorvane_mlx_launcher as launcher

CHAT = {"model": "models/tiny", "messages": [{"role": "user", "content": "hi"}]}


def post(port: int, body: dict) -> http.client.HTTPResponse:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", "/v1/chat/completions", json.dumps(body), {"content-type": "application/json"})
    return connection.getresponse()


def lines_with(engine, text: str) -> list[str]:
    return [line for line in engine.stderr_lines() if text in line]


def test_server_patches_report_exact_lines_and_model_patches_report_no_match(mlx_engine):
    lines = mlx_engine.stderr_lines()
    assert 'ZORVANE_KEEPALIVE_RESULT {"applied": true, "detail": "applied"}' in lines
    assert 'ZORVANE_DISCONNECT_CANCEL_RESULT {"applied": true, "detail": "applied"}' in lines
    assert 'ZORVANE_APC_LOOKUP_FASTPATH_RESULT {"applied": true, "detail": "applied"}' in lines
    qwen = lines_with(mlx_engine, "ZORVANE_PATCH_RESULT ")
    gemma = lines_with(mlx_engine, "ZORVANE_GEMMA4_PATCH_RESULT ")
    assert len(qwen) == 1 and len(gemma) == 1
    assert qwen[0].split(" - zorvane_qwen35_apply - INFO - zorvane_qwen35_apply: ZORVANE_PATCH_RESULT ")[1] == (
        '{"applied": 0, "attempted": 0, "declined": [], "dormant": [], "failed_module": null, '
        '"failure_detail": null, "fusion": false, "matched": false, "mlx_vlm": "0.6.17", "off_by_default": []}'
    )
    record = json.loads(gemma[0].split("ZORVANE_GEMMA4_PATCH_RESULT ")[1])
    assert record == {
        "applied": False,
        "decline_reason": None,
        "dormant": False,
        "failure_detail": None,
        "matched": False,
        "mlx_vlm": "0.6.17",
        "preconditions_met": None,
    }


def test_answers_streamed_and_not(mlx_engine):
    reply = post(mlx_engine.port, {**CHAT, "max_tokens": 4, "stream": False})
    assert reply.status == 200
    assert json.loads(reply.read())["usage"]["completion_tokens"] == 4
    reply = post(mlx_engine.port, {**CHAT, "max_tokens": 3, "stream": True})
    body = reply.read().decode()
    assert reply.status == 200 and body.rstrip().endswith("data: [DONE]")
    assert body.count('"content"') >= 3


def test_model_argument_forms_first_occurrence_wins():
    cases = [
        (["--model", "models/a", "--port", "1"], "models/a"),
        (["--port", "1", "--model=models/b", "--model", "models/c"], "models/b"),
        (["--port", "1"], None),
        (["--model-dir", "x"], None),
    ]
    for argv, expected in cases:
        assert launcher.model_argument(argv) == expected, argv


def test_memory_ceiling_only_for_a_positive_integer():
    code = (
        "import os, mlx.core as mx\n"
        "calls = []\n"
        "mx.set_memory_limit = lambda v: calls.append(v)\n"
        f"sys.path.insert(0, {str(launcher.HERE)!r})\n"
        "import zorvane_mlx_launcher as l\n"
        "for value in [None, '', 'abc', '0', '-5', '1.5', '4096']:\n"
        "    os.environ.pop('ZORVANE_MLX_MEMORY_LIMIT_BYTES', None)\n"
        "    if value is not None: os.environ['ZORVANE_MLX_MEMORY_LIMIT_BYTES'] = value\n"
        "    l.apply_memory_limit()\n"
        "print(calls)\n"
    )
    assert run_python(code).stdout.strip() == "[4096]"


def test_a_missing_patch_directory_is_reported_and_does_not_stop_the_launcher(tmp_path):
    copy = tmp_path / "zorvane_mlx_launcher.py"
    copy.write_text(launcher.HERE.joinpath("zorvane_mlx_launcher.py").read_text())
    code = (
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "import zorvane_mlx_launcher as l\n"
        "l.prepare(['--model', 'nowhere'])\n"
        "print('went on')"
    )
    result = run_python(code, cwd=tmp_path, with_patches=False)
    assert "went on" in result.stdout
    assert 'ZORVANE_KEEPALIVE_RESULT {"applied": false, "detail": "ModuleNotFoundError: ' in result.stderr
    assert "qwen35 patch step failed outside zorvane_qwen35_apply itself (ModuleNotFoundError" in result.stderr


def test_engine_key_check_guards_every_route_but_health():
    import asyncio

    async def inner(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})

    check = launcher.EngineKeyCheck(inner, key="zv-engine-abc")

    def status_of(path: str, headers: list) -> int:
        sent = []

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "path": path, "headers": headers}
        asyncio.run(check(scope, None, send))
        return sent[0]["status"]

    good = [(b"authorization", b"Bearer zv-engine-abc")]
    cases = [
        ("/health", [], 200),
        ("/v1/chat/completions", [], 401),
        ("/v1/chat/completions", [(b"authorization", b"Bearer zv-engine-abd")], 401),
        ("/v1/chat/completions", [(b"authorization", b"zv-engine-abc")], 401),
        ("/v1/chat/completions", good, 200),
        ("/v1/cache/stats", [(b"Authorization", b"Bearer zv-engine-abc")], 200),
        ("/health/../v1/models", [], 401),
    ]
    for path, headers, expected in cases:
        assert status_of(path, headers) == expected, (path, headers)
