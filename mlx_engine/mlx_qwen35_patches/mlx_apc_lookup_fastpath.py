"""Faster exact-prefix lookup in the server's on-disk prefix cache.

The stock ``DiskBlockStore.find_exact_prefix`` parses every indexed shard's whole comma-separated token list
before checking whether its length can match. The replacement rejects impossible shards from a comma count
first and otherwise decides exactly as before: the store writes a plain join of integers, so the comma count is
the token count, and the element-wise comparison still decides every candidate that passes.
"""

from __future__ import annotations

import zorvane_patch_witness as witness

VODUREDOVA_PHASES = ("prefill",)
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

_MARKER = "_zorvane_apc_fastpath"


def _estimated_length(text: str) -> int:
    return text.count(",") + 1 if text else 0


def find_exact_prefix(self, token_ids, *, extra_hash=0, max_prefix_tokens=None, min_prefix_tokens=0):
    request = tuple(int(t) for t in token_ids)
    max_len = len(request) - 1
    if max_prefix_tokens is not None and max_prefix_tokens > 0:
        max_len = min(max_len, int(max_prefix_tokens))
    if max_len <= min_prefix_tokens:
        return None
    with self._index_lock:
        entries = list(self._exact_index.items())
    best = None
    for cache_hash, path in entries:
        parsed = self._open_shard_header(path)
        if parsed is None:
            continue
        metadata = parsed[1]
        if metadata.get("layout") != "exact_cache_v1":
            continue
        try:
            stored_extra = int(metadata.get("extra_hash", "0"))
        except (TypeError, ValueError):
            continue
        if stored_extra != extra_hash:
            continue
        text = metadata.get("token_ids", "")
        estimated = _estimated_length(text)
        if estimated <= min_prefix_tokens or estimated > max_len:
            continue
        try:
            stored = tuple(int(x) for x in text.split(",") if x)
        except (TypeError, ValueError):
            continue
        length = len(stored)
        if not (min_prefix_tokens < length <= max_len) or request[:length] != stored:
            continue
        if best is None or length > best[1]:
            best = (int(cache_hash), length)
    return best


setattr(find_exact_prefix, _MARKER, True)


def apply_mlx_apc_lookup_fastpath() -> bool:
    try:
        from mlx_vlm import apc
    except Exception:
        return False
    store = getattr(apc, "DiskBlockStore", None)
    stock = getattr(store, "find_exact_prefix", None)
    if stock is None or getattr(stock, _MARKER, False):
        return False
    store.find_exact_prefix = find_exact_prefix
    return True
