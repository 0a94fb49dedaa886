"""Engine-side SSE keep-alive for streamed replies.

The server suppresses streamed content once a tool-call opening tag has appeared and can then generate for
minutes without writing a byte. This replaces ``mlx_vlm.server.openai.StreamingResponse`` with a subclass whose
event-stream bodies send an SSE comment frame whenever no chunk has arrived for ``KEEPALIVE_SECS``. The pending
next-chunk request is never cancelled by a timeout: that would tear down the generation it keeps alive.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator

import zorvane_patch_witness as witness

VODUREDOVA_PHASES: tuple[str, ...] = ()
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

KEEPALIVE_SECS = 20.0
KEEPALIVE_FRAME = ": zorvane-engine-keepalive\n\n"
_MARKER = "_zorvane_sse_keepalive"


async def with_keepalive(inner: AsyncIterator):
    while True:
        pending = asyncio.ensure_future(inner.__anext__())
        try:
            while True:
                done, _ = await asyncio.wait({pending}, timeout=KEEPALIVE_SECS)
                if done:
                    break
                yield KEEPALIVE_FRAME
        except BaseException:
            pending.cancel()
            raise
        try:
            item = pending.result()
        except StopAsyncIteration:
            return
        yield item


def _keepalive_class(stock):
    class StreamingResponse(stock):
        def __init__(self, content=None, *args, **kwargs):
            if kwargs.get("media_type") == "text/event-stream" and isinstance(content, AsyncIterator):
                content = with_keepalive(content)
            super().__init__(content, *args, **kwargs)

    setattr(StreamingResponse, _MARKER, True)
    StreamingResponse.__qualname__ = stock.__qualname__
    StreamingResponse.__module__ = stock.__module__
    return StreamingResponse


def apply_mlx_sse_keepalive() -> bool:
    try:
        from mlx_vlm.server import openai
    except Exception:
        return False
    stock = getattr(openai, "StreamingResponse", None)
    if stock is None or getattr(stock, _MARKER, False):
        return False
    openai.StreamingResponse = _keepalive_class(stock)
    return True
