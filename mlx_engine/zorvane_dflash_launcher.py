"""Starts the DFlash speculative-decoding server after setting the memory ceiling and applying its patches.

Everything after this script's name reaches the DFlash command line as its own console script would receive it;
the one change made here is to withhold ``--draft-quant`` when a quantized draft was asked for but the guard that
keeps its activations in bf16 is not in place. Each patch reports one result line on standard error.

The file needs nothing beside it: the memory ceiling, every result line and the draft-quantization filter must
work with the patch directory missing, so its few helpers are its own.
"""

from __future__ import annotations

import hmac
import json
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DFLASH_PATCHES = HERE / "mlx_dflash_patches"
QWEN35_PATCHES = HERE / "mlx_qwen35_patches"

WITHHELD = "; --draft-quant withheld, draft loads in bf16"

ENGINE_KEY_VARIABLE = "ZORVANE_ENGINE_KEY"
OPEN_PATHS = ("/health",)


def memory_limit_bytes() -> int | None:
    raw = os.environ.get("ZORVANE_MLX_MEMORY_LIMIT_BYTES", "")
    try:
        value = int(raw)
    except ValueError:
        return None
    return value if value > 0 else None


def apply_memory_limit() -> None:
    limit = memory_limit_bytes()
    if limit is not None:
        import mlx.core as mx

        mx.set_memory_limit(limit)


def exception_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def print_result(marker: str, applied: bool, detail: str) -> None:
    print(f"{marker} {json.dumps({'applied': applied, 'detail': detail})}", file=sys.stderr, flush=True)


def apply_mtp_sanitize() -> None:
    marker = "ZORVANE_MLX_LM_MTP_SANITIZE_RESULT"
    try:
        import mlx_lm_mtp_sanitize

        applied = bool(mlx_lm_mtp_sanitize.apply_mlx_lm_mtp_sanitize_order())
    except Exception as exc:
        print_result(marker, False, exception_text(exc))
        return
    detail = (
        "TextModel.sanitize patched -- MTP filter now runs before the norm-shift predicate"
        if applied
        else "declined -- already applied or the upstream seam moved"
    )
    print_result(marker, applied, detail)


def apply_block_tokens() -> None:
    marker = "ZORVANE_DFLASH_BLOCK_TOKENS_RESULT"
    try:
        import dflash_block_tokens

        applied = bool(dflash_block_tokens.apply_dflash_block_tokens())
        value = os.environ.get(dflash_block_tokens.ENV_VAR, "")
    except Exception as exc:
        print_result(marker, False, exception_text(exc))
        return
    if applied:
        detail = f"serve-path block width forced to {value}"
    elif value:
        detail = (
            f"declined with ZORVANE_DFLASH_BLOCK_TOKENS={value!r} set — "
            "invalid value, already applied, or the upstream seam moved"
        )
    else:
        detail = "ZORVANE_DFLASH_BLOCK_TOKENS unset — upstream default width (checkpoint block_size)"
    print_result(marker, applied, detail)


def strip_draft_quant(argv: list[str]) -> tuple[list[str], bool]:
    """The launcher's own filter, for when the bf16 module cannot even be imported: a quantized draft must
    never load without its guard."""
    try:
        from dflash_draft_bf16 import withhold_draft_quant

        return withhold_draft_quant(argv)
    except Exception:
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


def withhold_from_command_line() -> bool:
    args, removed = strip_draft_quant(sys.argv[1:])
    sys.argv[1:] = args
    return removed


def apply_draft_bf16() -> None:
    marker = "ZORVANE_DFLASH_DRAFT_BF16_RESULT"
    requested = os.environ.get("ZORVANE_DFLASH_DRAFT_KEEP_BF16", "").strip() == "1"
    try:
        import dflash_draft_bf16

        applied = bool(dflash_draft_bf16.apply_dflash_draft_bf16())
    except Exception as exc:
        if requested:
            withhold_from_command_line()
        print_result(marker, False, exception_text(exc) + (WITHHELD if requested else ""))
        return
    if applied:
        detail = "quantized draft keeps bf16 activations (float16 cast skipped)"
    elif requested:
        detail = "declined with ZORVANE_DFLASH_DRAFT_KEEP_BF16=1 set — already applied or the upstream seam moved"
        if withhold_from_command_line():
            detail += WITHHELD
    else:
        detail = "ZORVANE_DFLASH_DRAFT_KEEP_BF16 unset — upstream draft dtype handling"
    print_result(marker, applied, detail)


def guard_handler_class(handler_class, key: str) -> None:
    """Makes every request method of the server's handler answer 401 unless the request carries the launch's key as a
    bearer token, the health probe excepted, so that other local processes cannot use the engine behind the
    gateway's back."""
    expected = f"Bearer {key}".encode()

    def guarded(stock):
        def method(self):
            path = self.path.split("?", 1)[0]
            given = self.headers.get("Authorization", "").encode()
            if path not in OPEN_PATHS and not hmac.compare_digest(given, expected):
                body = json.dumps({"error": "missing or wrong engine key"}).encode()
                self.send_response(401)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return None
            return stock(self)

        return method

    for name in [n for n in dir(handler_class) if n.startswith("do_")]:
        setattr(handler_class, name, guarded(getattr(handler_class, name)))


def install_engine_key_check() -> None:
    """Guards the DFlash server's handler when the gateway passed a key (in the environment, never on the command
    line); without one the server stays as it is."""
    key = os.environ.get(ENGINE_KEY_VARIABLE, "")
    if not key:
        return
    import dflash_mlx.serve

    guard_handler_class(dflash_mlx.serve.DFlashAPIHandler, key)


def prepare() -> None:
    apply_memory_limit()
    sys.path.insert(0, str(DFLASH_PATCHES))
    sys.path.insert(0, str(QWEN35_PATCHES))
    apply_mtp_sanitize()
    apply_block_tokens()
    apply_draft_bf16()


if __name__ == "__main__":
    prepare()
    install_engine_key_check()
    from dflash_mlx.cli import main

    sys.exit(main())
