"""The three server patches at work in the real MLX server on the tiny model: the keep-alive of a silent stream,
cancellation when the caller goes away, and the prefix-cache lookup on fixture cache shards."""

from __future__ import annotations

import http.client
import json
import socket
import time

import mlx_apc_lookup_fastpath as fastpath
from conftest import wait_until

CHAT = {"model": "models/tiny", "messages": [{"role": "user", "content": "hi"}]}
KEEPALIVE_LINE = b": zorvane-engine-keepalive\n"
CANCELLED = "Generation cancelled: request="
CLIENT_GONE = "client disconnected mid-generation"


def post(port: int, body) -> http.client.HTTPResponse:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", "/v1/chat/completions", body, {"content-type": "application/json"})
    return connection.getresponse()


def send_and_hang_up_later(port: int, body: dict) -> socket.socket:
    """A client that sends a whole request and will close the connection without reading the reply."""
    data = json.dumps(body).encode()
    client = socket.create_connection(("127.0.0.1", port))
    client.sendall(
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        + f"Content-Length: {len(data)}\r\n\r\n".encode()
        + data
    )
    return client


def test_a_silent_stream_carries_keepalive_frames_and_its_generation_goes_on(mlx_engine):
    cancelled = mlx_engine.count(CANCELLED)
    with mlx_engine.hold("generation"):
        reply = post(mlx_engine.port, json.dumps({**CHAT, "max_tokens": 5, "stream": True}))
        assert reply.status == 200
        # Only comment frames while the engine is silent: each one is waited for after the one before timed out.
        for _ in range(3):
            assert reply.readline() == KEEPALIVE_LINE
            assert reply.readline() == b"\n"
    body = reply.read().decode()
    chunks = [json.loads(line[6:]) for line in body.splitlines() if line.startswith("data: {")]
    assert body.rstrip().endswith("data: [DONE]")
    assert chunks[-1]["choices"][0]["finish_reason"] == "length"
    assert mlx_engine.count(CANCELLED) == cancelled


def test_a_client_that_hangs_up_mid_generation_cancels_it(mlx_engine):
    # A streamed reply is cancelled by the server itself when its writer fails; a non-streamed one computes to the
    # end unless the disconnect is noticed.
    started, gone, cancelled = (mlx_engine.count(t) for t in ("Decode started: request=", CLIENT_GONE, CANCELLED))
    with send_and_hang_up_later(mlx_engine.port, {**CHAT, "max_tokens": 100000, "stream": False}):
        wait_until(lambda: mlx_engine.count("Decode started: request=") > started, "the decode to start")
    wait_until(lambda: mlx_engine.count(CLIENT_GONE) > gone, "the disconnect patch to close the token stream")
    wait_until(lambda: mlx_engine.count(CANCELLED) > cancelled, "the engine to cancel the generation")


def test_a_client_gone_before_the_token_stream_is_published_still_cancels_the_generation(mlx_engine):
    noticed = mlx_engine.control / "cancel-requested"
    noticed.unlink(missing_ok=True)
    gone, cancelled = mlx_engine.count(CLIENT_GONE), mlx_engine.count(CANCELLED)
    with mlx_engine.hold("publish") as reached:
        with send_and_hang_up_later(mlx_engine.port, {**CHAT, "max_tokens": 100000, "stream": False}):
            wait_until(reached, "the engine to hold the request before handing back its token stream")
        wait_until(noticed.exists, "the watcher to notice the disconnect")
    wait_until(lambda: mlx_engine.count(CLIENT_GONE) > gone, "the token stream to be closed when published")
    wait_until(lambda: mlx_engine.count(CANCELLED) > cancelled, "the engine to cancel the generation")


def test_a_body_that_arrives_in_pieces_reaches_the_server_whole(mlx_engine):
    # The watcher runs from the moment the headers are in; a second reader of the channel would take a piece.
    body = json.dumps({**CHAT, "max_tokens": 2, "stream": False}).encode()

    def pieces():
        for start in range(0, len(body), 16):
            time.sleep(0.05)
            yield body[start : start + 16]

    connection = http.client.HTTPConnection("127.0.0.1", mlx_engine.port, timeout=60)
    connection.request(
        "POST",
        "/v1/chat/completions",
        pieces(),
        {"content-type": "application/json", "content-length": str(len(body))},
    )
    reply = connection.getresponse()
    assert reply.status == 200
    assert json.loads(reply.read())["usage"]["completion_tokens"] == 2


def write_exact_shard(directory, store_class, cache_hash: int, tokens: list[int], extra="0", layout="exact_cache_v1"):
    import mlx.core as mx

    metadata = {
        "layout": layout,
        "cache_hash": str(cache_hash),
        "extra_hash": extra,
        "token_ids": ",".join(str(t) for t in tokens),
        "num_entries": "1",
    }
    path = directory / f"{store_class._exact_id_for(cache_hash)}.safetensors"
    mx.save_safetensors(str(path), {"c0": mx.zeros((1,))}, metadata=metadata)


def test_the_fast_prefix_lookup_answers_as_the_stock_one_on_cache_shards(tmp_path):
    from mlx_vlm.apc import DiskBlockStore

    directory = DiskBlockStore(tmp_path).dir
    shards = [
        (11, [1, 2, 3], "0", "exact_cache_v1"),
        (12, [1, 2, 3, 4, 5], "0", "exact_cache_v1"),
        (13, [1, 2, 3, 4, 5], "0", "exact_cache_v1"),  # same length as 12: the first in index order wins
        (14, [1, 2, 3, 4, 5, 6, 7], "7", "exact_cache_v1"),
        (15, [1, 2], "0", "layer_major_v1"),
        (16, [1, 2, 3, 4], "not a number", "exact_cache_v1"),
        (17, [9, 9, 9], "0", "exact_cache_v1"),
        (18, [], "0", "exact_cache_v1"),
    ]
    for shard in shards:
        write_exact_shard(directory, DiskBlockStore, *shard)
    store = DiskBlockStore(tmp_path)
    try:
        assert len(store._exact_index) == len(shards)
        first_of_five = next(h for h in store._exact_index if h in (12, 13))
        request = [1, 2, 3, 4, 5, 6, 7, 8]
        cases = [
            ((request,), {}, (first_of_five, 5)),
            ((request,), {"extra_hash": 7}, (14, 7)),
            ((request,), {"max_prefix_tokens": 4}, (11, 3)),
            ((request,), {"min_prefix_tokens": 5}, None),
            (([1, 2, 3, 4, 5],), {}, (11, 3)),
            (([1, 2, 3],), {}, None),
            (([9, 9, 9, 9],), {}, (17, 3)),
            (([2, 3, 4, 5, 6],), {}, None),
        ]
        for args, kwargs, expected in cases:
            stock = store.find_exact_prefix(*args, **kwargs)
            assert fastpath.find_exact_prefix(store, *args, **kwargs) == stock == expected, (args, kwargs)
    finally:
        store.close()
