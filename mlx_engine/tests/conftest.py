from __future__ import annotations

import contextlib
import logging
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

ENGINE_DIR = Path(__file__).resolve().parent.parent
PATCH_DIRS = [ENGINE_DIR / d for d in ("mlx_qwen35_patches", "mlx_gemma4_patches", "mlx_dflash_patches")]
TINY_MODEL = Path(os.environ.get("ZV_MLX_TINY_MODEL", "/usr/local/share/zorvane-mlx/tiny-model"))

for directory in reversed(PATCH_DIRS):
    sys.path.insert(0, str(directory))
sys.path.insert(0, str(ENGINE_DIR))
os.environ.setdefault("HF_HUB_OFFLINE", "1")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_python(
    code: str, env: dict | None = None, cwd: Path | None = None, with_patches: bool = True
) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter with the patch directories on the path: the patches change process-wide
    state, so tests that apply them for real do it in a process of their own."""
    dirs = reversed(PATCH_DIRS) if with_patches else []
    prelude = "import sys\n" + "".join(f"sys.path.insert(0, {str(d)!r})\n" for d in dirs)
    return subprocess.run(
        [sys.executable, "-c", prelude + code],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        cwd=cwd,
        timeout=120,
    )


@pytest.fixture
def witness_lines(monkeypatch, caplog):
    """A fresh first-use record for every tag; returns a reader of the witness lines logged since."""
    import zorvane_patch_witness as witness

    monkeypatch.setattr(witness, "_engaged", set())
    monkeypatch.setattr(witness, "_declined", set())
    caplog.set_level(logging.INFO, logger="zorvane.patch")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "zorvane.patch"]


def wait_for_health(port: int, process: subprocess.Popen, path: str = "/health") -> None:
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"engine exited with {process.returncode}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2) as reply:
                if reply.status == 200:
                    return
        except OSError:
            time.sleep(0.2)
    raise TimeoutError("engine did not become healthy")


@pytest.fixture(scope="session")
def data_dir(tmp_path_factory) -> Path:
    """An application-data directory holding the tiny model as models/tiny."""
    root = tmp_path_factory.mktemp("data")
    shutil.copytree(TINY_MODEL, root / "models" / "tiny")
    return root


def wait_until(condition, what: str, timeout: float = 60.0) -> None:
    """Polls for a state of the engine; the deadline only turns a hang into a failure."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Engine:
    def __init__(self, process: subprocess.Popen, port: int, stderr_path: Path, control: Path) -> None:
        self.process = process
        self.port = port
        self.stderr_path = stderr_path
        self.control = control

    def stderr_lines(self) -> list[str]:
        return self.stderr_path.read_text(errors="replace").splitlines()

    def count(self, text: str) -> int:
        return sum(text in line for line in self.stderr_lines())

    @contextlib.contextmanager
    def hold(self, point: str):
        """Holds the engine's worker at ``point`` ("publish" or "generation", see engine_harness.py) until the
        block ends; the block can wait for ``reached()``."""
        gate = self.control / f"hold-{point}"
        (self.control / f"hold-{point}.reached").unlink(missing_ok=True)
        gate.touch()
        try:
            yield lambda: (self.control / f"hold-{point}.reached").exists()
        finally:
            gate.unlink(missing_ok=True)


@pytest.fixture(scope="session")
def mlx_engine(data_dir, tmp_path_factory):
    """The real MLX server on the tiny model, started through the MLX launcher as the gateway starts it, in front
    of the test controls of engine_harness.py (a keep-alive interval of 0.2 s and the hold points)."""
    port = free_port()
    control = tmp_path_factory.mktemp("control")
    stderr_path = tmp_path_factory.mktemp("engine") / "stderr.log"
    with open(stderr_path, "w") as stderr:
        process = subprocess.Popen(
            [
                sys.executable,
                str(Path(__file__).with_name("engine_harness.py")),
                str(control),
                str(ENGINE_DIR / "zorvane_mlx_launcher.py"),
                "--model",
                "models/tiny",
                "--port",
                str(port),
                "--host",
                "127.0.0.1",
            ],
            cwd=data_dir,
            stdout=subprocess.DEVNULL,
            stderr=stderr,
            stdin=subprocess.DEVNULL,
            env={**os.environ, "ZV_TEST_KEEPALIVE_SECS": "0.2"},
        )
    try:
        wait_for_health(port, process)
        yield Engine(process, port, stderr_path, control)
    finally:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
