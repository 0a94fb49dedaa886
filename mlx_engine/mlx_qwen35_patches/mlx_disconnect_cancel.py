"""Stops the token stream of a request whose HTTP caller has gone away, streamed or not.

The server never checks whether its caller is still connected. A raw ASGI middleware gives every request a
handle and one serialised reader of the ASGI channel; a watcher polls that reader once the body has been read and,
on a disconnect, closes the request's token iterator, which the server documents as safe while another thread is
blocked in it. ``ResponseGenerator.generate`` is wrapped to hand the iterator to the request's handle; a
disconnect seen before that still closes the iterator as soon as it is published.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import functools
import logging
import threading

import zorvane_patch_witness as witness

VODUREDOVA_PHASES: tuple[str, ...] = ()
REQUIRES_DRAFTER = witness.requires_drafter(VODUREDOVA_PHASES)

MARKER = "ZORVANE_DISCONNECT_CANCEL_RESULT"
_POLL_SECS = 1.0
_BODY_WAIT_SECS = 0.05
_PATCH_MARK = "_zorvane_disconnect_cancel"

logger = logging.getLogger("zorvane_mlx_disconnect_cancel")
_current: contextvars.ContextVar[RequestHandle | None] = contextvars.ContextVar(
    "zorvane_disconnect_handle", default=None
)


def _print_result(applied: bool, detail: str) -> None:
    witness.print_result(MARKER, applied, detail)


class RequestHandle:
    """Shared by the event loop (which sees the disconnect) and the worker thread (which publishes the token
    iterator)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._token_iter = None
        self.cancel_requested = False

    def publish(self, token_iter) -> None:
        with self._lock:
            self._token_iter = token_iter
            cancel = self.cancel_requested
        if cancel:
            _close(token_iter)

    def request_cancel(self) -> None:
        with self._lock:
            self.cancel_requested = True
            token_iter = self._token_iter
        if token_iter is not None:
            _close(token_iter)


def _close(token_iter) -> None:
    try:
        ended = getattr(token_iter, "_ended", None)
    except Exception:
        ended = None
    with contextlib.suppress(Exception):
        token_iter.close()
    if ended is False:
        logger.info(
            "zorvane_mlx_disconnect_cancel: client disconnected mid-generation — cancelled the in-flight token stream"
        )


class ChannelReader:
    """The one consumer of a request's ASGI ``receive``: the body parser, the streaming response's own
    listener and the watcher all read through it, so the watcher never takes a body chunk from the parser."""

    def __init__(self, receive) -> None:
        self._receive = receive
        self._lock = asyncio.Lock()
        self.disconnected = False
        self.body_done = False

    async def __call__(self):
        async with self._lock:
            if self.disconnected:
                return {"type": "http.disconnect"}
            message = await self._receive()
            kind = message.get("type")
            if kind == "http.disconnect":
                self.disconnected = True
            elif kind == "http.request" and not message.get("more_body", False):
                self.body_done = True
            return message


async def _watch(reader: ChannelReader, handle: RequestHandle) -> None:
    try:
        while not reader.body_done and not reader.disconnected:
            await asyncio.sleep(_BODY_WAIT_SECS)
        while not reader.disconnected:
            message = await reader()
            if message.get("type") != "http.disconnect":
                await asyncio.sleep(_POLL_SECS)
        handle.request_cancel()
    except asyncio.CancelledError:
        pass
    except Exception:
        pass


class DisconnectCancelMiddleware:
    def __init__(self, app) -> None:
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope.get("type") != "http":
            await self.app(scope, receive, send)
            return
        reader = ChannelReader(receive)
        handle = RequestHandle()
        token = _current.set(handle)
        watcher = asyncio.ensure_future(_watch(reader, handle))
        try:
            await self.app(scope, reader, send)
        finally:
            watcher.cancel()
            _current.reset(token)


def _wrap_generate(stock):
    @functools.wraps(stock)
    def generate(self, *args, **kwargs):
        ctx, token_iter = stock(self, *args, **kwargs)
        handle = _current.get()
        if handle is not None:
            handle.publish(token_iter)
        return ctx, token_iter

    setattr(generate, _PATCH_MARK, True)
    return generate


def apply_mlx_disconnect_cancel() -> bool:
    try:
        from mlx_vlm.server import generation
        from mlx_vlm.server.app import app
    except Exception as exc:
        _print_result(False, f"import failed: {witness.exception_text(exc)}")
        return False
    generator_class = getattr(generation, "ResponseGenerator", None)
    stock = getattr(generator_class, "generate", None)
    if stock is None:
        _print_result(False, "seam absent: ResponseGenerator.generate — upstream likely moved")
        return False
    if getattr(stock, _PATCH_MARK, False) or getattr(app, _PATCH_MARK, False):
        _print_result(False, "already applied")
        return False
    generator_class.generate = _wrap_generate(stock)
    try:
        app.add_middleware(DisconnectCancelMiddleware)
    except Exception as exc:
        generator_class.generate = stock
        _print_result(False, f"app.add_middleware failed: {witness.exception_text(exc)}")
        return False
    setattr(app, _PATCH_MARK, True)
    _print_result(True, "applied")
    return True
