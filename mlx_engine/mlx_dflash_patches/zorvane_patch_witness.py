"""First-use reports of the runtime patches: one log line per tag when a patch first takes its fast path
("engaged") and one when it first declines a call it was shaped to take ("DECLINED on first call").

Callers build per-call detail strings only while the matching ``*_pending`` test is true, so the steady state
costs one set-membership test.
"""

from __future__ import annotations

import logging
import sys
import threading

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
