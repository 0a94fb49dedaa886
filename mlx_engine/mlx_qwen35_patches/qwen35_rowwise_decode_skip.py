"""Skips the model's single-row batch-cache shortcut on the single-token decode step.

The shortcut extracts every layer's row, re-enters the forward and merges every layer back: a per-call cost that
amortises over a prefill but is paid on every decoded token. The model call records its sequence length per
thread (generation may run on several threads, and the shortcut re-enters the same forward), and the shortcut's
predicate answers false for a length of exactly 1. The output is identical.
"""

from __future__ import annotations

import functools
import threading

import zorvane_patch_witness as witness

VODUREDOVA_PHASES = ("decode",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

TAG = "rowwise-decode-skip"
_MARKER = "_zorvane_rowwise_decode_skip"
_UNKNOWN = object()
_local = threading.local()


def _sequence_length(args, kwargs):
    embeds = kwargs.get("inputs_embeds", args[1] if len(args) > 1 else None)
    source = embeds if embeds is not None else kwargs.get("inputs", args[0] if args else None)
    try:
        return int(source.shape[1])
    except Exception:
        return _UNKNOWN


def _wrap_call(stock):
    @functools.wraps(stock)
    def __call__(self, *args, **kwargs):
        previous = getattr(_local, "seq_len", _UNKNOWN)
        _local.seq_len = _sequence_length(args, kwargs)
        try:
            return stock(self, *args, **kwargs)
        finally:
            _local.seq_len = previous

    setattr(__call__, _MARKER, True)
    return __call__


def _wrap_predicate(stock):
    @functools.wraps(stock)
    def _is_single_row_batch_cache(cache_entry):
        seq_len = getattr(_local, "seq_len", _UNKNOWN)
        if seq_len == 1:
            if witness.engaged_pending(TAG):
                witness.engaged(TAG, "decode-step shortcut skipped")
            return False
        if seq_len is _UNKNOWN:
            if witness.declined_pending(TAG):
                witness.declined(
                    TAG, "seq_len unknown -- predicate reached outside the patched model __call__; stock behaviour"
                )
        return stock(cache_entry)

    setattr(_is_single_row_batch_cache, _MARKER, True)
    return _is_single_row_batch_cache


def apply_qwen35_rowwise_decode_skip_patch() -> bool:
    try:
        from mlx_vlm.models.qwen3_5 import language
    except Exception:
        return False
    model_class = getattr(language, "Qwen3_5Model", None)
    stock_call = model_class.__dict__.get("__call__") if model_class is not None else None
    stock_predicate = getattr(language, "_is_single_row_batch_cache", None)
    if stock_call is None or stock_predicate is None:
        return False
    if getattr(stock_call, _MARKER, False) or getattr(stock_predicate, _MARKER, False):
        return False
    model_class.__call__ = _wrap_call(stock_call)
    language._is_single_row_batch_cache = _wrap_predicate(stock_predicate)
    return True
