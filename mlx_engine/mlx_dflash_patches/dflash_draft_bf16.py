"""Keeps bf16 activations for a quantized DFlash draft.

On chips that emulate bf16 the DFlash server casts a quantized draft (``--draft-quant``) to float16, with which
every draft is rejected. When ``ZORVANE_DFLASH_DRAFT_KEEP_BF16`` is "1" this wraps
``dflash_mlx.runtime.loading.resolve_draft_load_dtype`` so that no cast happens for 16-bit activations.
"""

from __future__ import annotations

import functools
import logging
import os

import zorvane_patch_witness as witness

VODUREDOVA_PHASES = ("draft",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "dflash_draft_bf16"
ENV_VAR = "ZORVANE_DFLASH_DRAFT_KEEP_BF16"
_MARKER = "_zorvane_draft_bf16"

logger = logging.getLogger("zorvane.patch")


def enabled() -> bool:
    return os.environ.get(ENV_VAR, "").strip() == "1"


def _wrap(stock):
    @functools.wraps(stock)
    def resolve_draft_load_dtype(quant_spec, *args, **kwargs):
        dtype = stock(quant_spec, *args, **kwargs)
        if dtype is not None and quant_spec is not None and getattr(quant_spec, "act_bits", None) == 16:
            if witness.engaged_pending(TAG):
                witness.engaged(
                    TAG,
                    f"skipped the float16 draft cast for w{getattr(quant_spec, 'weight_bits', '?')} "
                    f"gs{getattr(quant_spec, 'group_size', '?')} (bf16 activations kept)",
                )
            return None
        return dtype

    setattr(resolve_draft_load_dtype, _MARKER, True)
    return resolve_draft_load_dtype


def apply_dflash_draft_bf16() -> bool:
    if not enabled():
        logger.info("[%s] not applied -- %s != 1", TAG, ENV_VAR)
        return False
    seam = witness.find_seam(TAG, "dflash_mlx.runtime.loading", "resolve_draft_load_dtype", _MARKER)
    if seam is None:
        return False
    loading, stock = seam
    # Its one caller looks it up in the module at call time.
    loading.resolve_draft_load_dtype = _wrap(stock)
    logger.info("[%s] applied -- quantized draft keeps bf16 activations (seam: dflash_mlx.runtime.loading)", TAG)
    return True


def withhold_draft_quant(argv: list[str]) -> tuple[list[str], bool]:
    """The arguments without any ``--draft-quant`` (and the argument after it) and without any
    ``--draft-quant=...``, and whether anything was removed."""
    kept: list[str] = []
    skip_next = False
    for arg in argv:
        if skip_next:
            skip_next = False
        elif arg == "--draft-quant":
            skip_next = True
        elif not arg.startswith("--draft-quant="):
            kept.append(arg)
    return kept, len(kept) != len(argv)
