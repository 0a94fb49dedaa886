"""Starts the MLX vision-language server after setting the memory ceiling and applying the runtime patches.

Each patch group reports its outcome as one line on standard error (a marker, one space, a JSON object); a patch
that fails is reported and the server starts unpatched. The command line reaches the server untouched.

The file needs nothing beside it: the memory ceiling and every result line must work with a patch directory
missing, so its few helpers are its own (the DFlash launcher keeps the same ones for the same reason).
"""

from __future__ import annotations

import hmac
import json
import logging
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
QWEN35_PATCHES = HERE / "mlx_qwen35_patches"
GEMMA4_PATCHES = HERE / "mlx_gemma4_patches"

logger = logging.getLogger("zorvane_mlx_launcher")

ENGINE_KEY_VARIABLE = "ZORVANE_ENGINE_KEY"
OPEN_PATHS = ("/health",)


def memory_limit_bytes() -> int | None:
    raw = os.environ.get("ZORVANE_MLX_MEMORY_LIMIT_BYTES", "")
    try:
        value = int(raw)
    except ValueError:
        return None
    return value if value > 0 else None


def apply_memory_limit() -> None:
    limit = memory_limit_bytes()
    if limit is not None:
        import mlx.core as mx

        mx.set_memory_limit(limit)


def exception_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def print_result(marker: str, applied: bool, detail: str) -> None:
    print(f"{marker} {json.dumps({'applied': applied, 'detail': detail})}", file=sys.stderr, flush=True)


def put_first_on_path(directory: Path) -> None:
    sys.path.insert(0, str(directory))


def apply_server_patch(module_name: str, function_name: str, marker: str, declined_detail: str) -> None:
    try:
        put_first_on_path(QWEN35_PATCHES)
        module = __import__(module_name)
        applied = bool(getattr(module, function_name)())
    except Exception as exc:
        print_result(marker, False, exception_text(exc))
        return
    print_result(marker, applied, "applied" if applied else declined_detail)


def apply_disconnect_cancel() -> None:
    # The module prints its own result line on success and on every decline.
    try:
        put_first_on_path(QWEN35_PATCHES)
        import mlx_disconnect_cancel

        mlx_disconnect_cancel.apply_mlx_disconnect_cancel()
    except Exception as exc:
        print_result("ZORVANE_DISCONNECT_CANCEL_RESULT", False, exception_text(exc))


def model_argument(argv: list[str]) -> str | None:
    for i, arg in enumerate(argv):
        if arg == "--model":
            return argv[i + 1] if i + 1 < len(argv) else None
        if arg.startswith("--model="):
            return arg.split("=", 1)[1]
    return None


def apply_model_patches(directory: Path, module_name: str, family: str, model_dir: str) -> None:
    try:
        put_first_on_path(directory)
        module = __import__(module_name)
        module.apply_if_applicable(model_dir)
    except Exception as exc:
        logger.error(
            "%s patch step failed outside %s itself (%s: %s) -- continuing unpatched",
            family,
            module_name,
            type(exc).__name__,
            exc,
        )


class EngineKeyCheck:
    """Answers 401 to every HTTP request but the health probe that does not carry the launch's key as a bearer
    token, so that other local processes cannot use the engine behind the gateway's back."""

    def __init__(self, app, key: str) -> None:
        self.app = app
        self.expected = f"Bearer {key}".encode()

    def authorized(self, scope) -> bool:
        for name, value in scope.get("headers", []):
            if name.lower() == b"authorization":
                return hmac.compare_digest(value, self.expected)
        return False

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and scope.get("path") not in OPEN_PATHS and not self.authorized(scope):
            body = json.dumps({"error": "missing or wrong engine key"}).encode()
            headers = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]
            await send({"type": "http.response.start", "status": 401, "headers": headers})
            await send({"type": "http.response.body", "body": body})
            return
        await self.app(scope, receive, send)


def install_engine_key_check() -> None:
    """Puts the key check in front of the server when the gateway passed a key (in the environment, never on the
    command line); without one the server stays as it is."""
    key = os.environ.get(ENGINE_KEY_VARIABLE, "")
    if not key:
        return
    from mlx_vlm.server import app as server_app

    server_app.add_middleware(EngineKeyCheck, key=key)


def prepare(argv: list[str]) -> None:
    apply_memory_limit()
    apply_server_patch(
        "mlx_sse_keepalive",
        "apply_mlx_sse_keepalive",
        "ZORVANE_KEEPALIVE_RESULT",
        "declined (already applied, or the StreamingResponse seam moved)",
    )
    apply_disconnect_cancel()
    apply_server_patch(
        "mlx_apc_lookup_fastpath",
        "apply_mlx_apc_lookup_fastpath",
        "ZORVANE_APC_LOOKUP_FASTPATH_RESULT",
        "declined (already applied, or the DiskBlockStore seam moved)",
    )
    model = model_argument(argv)
    if model is None:
        return
    model_dir = os.path.abspath(model)
    apply_model_patches(QWEN35_PATCHES, "zorvane_qwen35_apply", "qwen35", model_dir)
    apply_model_patches(GEMMA4_PATCHES, "zorvane_gemma4_apply", "gemma4", model_dir)


if __name__ == "__main__":
    prepare(sys.argv[1:])
    install_engine_key_check()
    # Imported only now: every replacement must be in place before the server's modules are first used.
    from mlx_vlm.server.cli import main

    sys.exit(main())
