"""Runs the MLX launcher as the gateway runs it (the same file, arguments and working directory), after installing
the few controls the tests need to produce an engine state on cue:

- ``ZV_TEST_KEEPALIVE_SECS``: a shorter keep-alive interval, so that a held stream shows its frames at once;
- hold points in the engine's worker thread: while ``CONTROL/hold-publish`` exists, the worker stops before it hands
  a request's context back (the request's token stream is not published yet); while ``CONTROL/hold-generation``
  exists, it stops before each generation step, so the engine is silent as in a long prefill. Reaching a hold
  writes ``CONTROL/<hold>.reached``;
- ``CONTROL/cancel-requested`` is written each time the disconnect patch asks a request's handle to cancel.

Usage: python engine_harness.py CONTROL_DIR LAUNCHER [ARGUMENTS...]
"""

from __future__ import annotations

import os
import runpy
import sys
import time
from pathlib import Path


def hold_point(control: Path, name: str, stock):
    def held(*args, **kwargs):
        gate = control / name
        if gate.exists():
            (control / f"{name}.reached").touch()
            while gate.exists():
                time.sleep(0.01)
        return stock(*args, **kwargs)

    return held


def install_controls(control: Path, launcher: Path) -> None:
    # The launcher imports these modules from the same directory and finds them already loaded.
    sys.path.insert(0, str(launcher.parent / "mlx_qwen35_patches"))
    import mlx_disconnect_cancel
    import mlx_sse_keepalive
    from mlx_vlm.server.generation import ResponseGenerator

    keepalive_secs = os.environ.get("ZV_TEST_KEEPALIVE_SECS")
    if keepalive_secs:
        mlx_sse_keepalive.KEEPALIVE_SECS = float(keepalive_secs)

    stock_cancel = mlx_disconnect_cancel.RequestHandle.request_cancel

    def request_cancel(self) -> None:
        stock_cancel(self)
        (control / "cancel-requested").touch()

    mlx_disconnect_cancel.RequestHandle.request_cancel = request_cancel
    ResponseGenerator._gpu_embed = hold_point(control, "hold-publish", ResponseGenerator._gpu_embed)
    ResponseGenerator._step = hold_point(control, "hold-generation", ResponseGenerator._step)


if __name__ == "__main__":
    control_dir, launcher_path = Path(sys.argv[1]), Path(sys.argv[2])
    install_controls(control_dir, launcher_path)
    sys.argv = [str(launcher_path), *sys.argv[3:]]
    runpy.run_path(str(launcher_path), run_name="__main__")
