"""Lets the application lower the DFlash server's speculative block width.

The server has no block-width option and always uses the drafter checkpoint's block size. This wraps its
serve-only generator (``dflash_mlx.server.runtime.stream_dflash_generate``) so that a call that does not choose
a width gets the one from ``ZORVANE_DFLASH_BLOCK_TOKENS``. The package clamps the width to the drafter's trained
block size, so it can only be lowered. The generate and benchmark commands bind their own references and are
unaffected.
"""

from __future__ import annotations

import functools
import logging
import os

import zorvane_patch_witness as witness

VODUREDOVA_PHASES = ("verify", "draft")
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "dflash_block_tokens"
ENV_VAR = "ZORVANE_DFLASH_BLOCK_TOKENS"
UPSTREAM_QUANTIZED_MAX = 5
_MARKER = "_zorvane_block_tokens"

logger = logging.getLogger("zorvane.patch")


def requested_width() -> tuple[int | None, str]:
    """The requested width, or none with the reason."""
    raw = os.environ.get(ENV_VAR)
    if raw is None or not raw.strip():
        return None, f"{ENV_VAR} not set"
    try:
        width = int(raw)
    except ValueError:
        return None, f"{ENV_VAR}={raw!r} is not an integer"
    if width < 1:
        return None, f"{ENV_VAR}={raw!r} is below 1"
    return width, ""


def _wrap(stock):
    @functools.wraps(stock)
    def stream_dflash_generate(**kwargs):
        width, _ = requested_width()
        if width is not None and kwargs.get("block_tokens") is None:
            kwargs["block_tokens"] = width
            if witness.engaged_pending(TAG):
                witness.engaged(TAG, f"injected block_tokens={width} into the serve-path generator")
        return stock(**kwargs)

    setattr(stream_dflash_generate, _MARKER, True)
    return stream_dflash_generate


def apply_dflash_block_tokens() -> bool:
    width, reason = requested_width()
    if width is None:
        logger.info("[%s] not applied -- %s", TAG, reason)
        return False
    seam = witness.find_seam(TAG, "dflash_mlx.server.runtime", "stream_dflash_generate", _MARKER)
    if seam is None:
        return False
    runtime, stock = seam
    if width > UPSTREAM_QUANTIZED_MAX:
        logger.info(
            "[%s] width %d exceeds upstream's documented quantized ceiling of %d -- applying anyway, but this is "
            "the regime Zorvane measured at 0.97-1.02x",
            TAG,
            width,
            UPSTREAM_QUANTIZED_MAX,
        )
    runtime.stream_dflash_generate = _wrap(stock)
    logger.info("[%s] applied -- serve-path block width -> %d (seam: dflash_mlx.server.runtime)", TAG, width)
    return True
