"""First-use reports of the runtime patches: one log line per tag when a patch first takes its fast path
("engaged") and one when it first declines a call it was shaped to take ("DECLINED on first call").

Callers build per-call detail strings only while the matching ``*_pending`` test is true, so the steady state
costs one set-membership test. The module also holds the few helpers that every patch directory shares: it is
the one file written into all of them.
"""

from __future__ import annotations

import importlib
import json
import logging
import sys
import threading
from pathlib import Path

logger = logging.getLogger("zorvane.patch")
logger.setLevel(logging.INFO)

_engaged: set[str] = set()
_declined: set[str] = set()
_lock = threading.Lock()


def _first(seen: set[str], tag: str) -> bool:
    if tag in seen:
        return False
    with _lock:
        if tag in seen:
            return False
        seen.add(tag)
        return True


def engaged_pending(tag: str) -> bool:
    return tag not in _engaged


def declined_pending(tag: str) -> bool:
    return tag not in _declined


def engaged(tag: str, detail: str | None = None) -> None:
    if _first(_engaged, tag):
        logger.info("[%s] engaged%s", tag, f" ({detail})" if detail else "")


def declined(tag: str, reason: str, detail: str | None = None) -> None:
    if _first(_declined, tag):
        logger.info("[%s] DECLINED on first call -- %s%s", tag, reason, f" | {detail}" if detail else "")


def _launch_has_drafter(argv: list[str] | None = None) -> bool:
    args = sys.argv if argv is None else argv
    return any(a == "--draft-model" or a.startswith("--draft-model=") for a in args)


def requires_drafter(phases: tuple[str, ...]) -> bool:
    """True exactly when a patch changes only the verify and draft phases, which run only with a drafter."""
    return bool(phases) and set(phases) <= {"verify", "draft"}


def find_seam(tag: str, module_name: str, path: str, marker: str):
    """(owner, stock): the object that holds a patch's seam and the stock callable at ``path``, a dotted name in
    ``module_name``; none, after logging why, when the module cannot be imported or the name is gone, and none
    too when the seam already carries ``marker``."""
    try:
        owner = importlib.import_module(module_name)
    except Exception as exc:
        logger.info("[%s] not applied -- %s unimportable (%s)", tag, module_name, exc)
        return None
    *owners, name = path.split(".")
    for part in owners:
        owner = getattr(owner, part, None)
    stock = getattr(owner, name, None)
    if stock is None:
        logger.info("[%s] not applied -- %s absent (upstream moved)", tag, path)
        return None
    if getattr(stock, marker, False):
        return None
    return owner, stock


def exception_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def print_result(marker: str, applied: bool, detail: str) -> None:
    """One result line on standard error: the marker, a space and {"applied": ..., "detail": ...}."""
    print(f"{marker} {json.dumps({'applied': applied, 'detail': detail})}", file=sys.stderr, flush=True)


def configure_logging(name: str) -> logging.Logger:
    """A logger with its own standard-error handler: the orchestrators run before the server configures
    logging, and without one their INFO lines would be lost. The root logger is left alone."""
    log = logging.getLogger(name)
    if not log.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(f"%(asctime)s - {name} - %(levelname)s - %(message)s"))
        log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    return log


def read_model_config(model_dir: str) -> dict:
    with open(Path(model_dir) / "config.json", encoding="utf-8") as f:
        config = json.load(f)
    if not isinstance(config, dict):
        raise ValueError("config.json is not a JSON object")
    return config


def installed_mlx_vlm_version() -> str:
    try:
        from importlib.metadata import version

        return version("mlx-vlm")
    except Exception:
        pass
    try:
        import mlx_vlm

        return str(mlx_vlm.__version__)
    except Exception:
        return "unknown"
