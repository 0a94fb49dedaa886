"""A small hub client standing in for huggingface_hub in the MLX set-up tests.

snapshot_download lists the repository at HF_ENDPOINT and fetches every file into local_dir, resuming a partial
file kept under local_dir/.cache/huggingface/download with a Range request, and checks each finished file against
the SHA-256 the listing gives for it.
"""
import hashlib
import json
import os
import sys
import urllib.request

__version__ = "1.26.0"


def _get(url, headers=None):
    return urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=600)


def _fetch(endpoint, repo_id, sibling, local_dir):
    name = sibling["rfilename"]
    final = os.path.join(local_dir, name)
    expected = sibling.get("lfs", {}).get("sha256")
    if os.path.exists(final):
        return
    partial_dir = os.path.join(local_dir, ".cache", "huggingface", "download")
    os.makedirs(partial_dir, exist_ok=True)
    partial = os.path.join(partial_dir, name + ".incomplete")
    have = os.path.getsize(partial) if os.path.exists(partial) else 0
    headers = {"Range": f"bytes={have}-"} if have else {}
    with _get(f"{endpoint}/{repo_id}/resolve/main/{name}", headers) as reply:
        mode = "ab" if have and reply.status == 206 else "wb"
        with open(partial, mode) as out:
            while True:
                chunk = reply.read(65536)
                if not chunk:
                    break
                out.write(chunk)
                out.flush()
    if expected:
        with open(partial, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if digest != expected:
            os.remove(partial)
            sys.exit(f"{name}: sha256 {digest} does not match {expected}")
    os.replace(partial, final)


def snapshot_download(repo_id, local_dir):
    endpoint = os.environ.get("HF_ENDPOINT", "https://huggingface.co").rstrip("/")
    with _get(f"{endpoint}/api/models/{repo_id}/revision/main") as reply:
        listing = json.load(reply)
    os.makedirs(local_dir, exist_ok=True)
    print(f"Fetching {len(listing['siblings'])} files", file=sys.stderr, flush=True)
    for sibling in listing["siblings"]:
        _fetch(endpoint, repo_id, sibling, local_dir)
    return local_dir
