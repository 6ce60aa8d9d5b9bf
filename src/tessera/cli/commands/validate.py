"""``tessera validate``: check that files read without error.

Every row of a matrix file is decoded and checked and none is kept, so
memory stays at a few rows whatever the file declares, and the errors are
those of a whole read, with their byte offsets. Other formats are loaded.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import traceback
from typing import Any

from tessera import config
from tessera._tessera import TesseraError, _MatrixCore
from tessera.errors import class_name, from_core
from tessera.io.api import load
from tessera.io.detect import detect
from tessera.io.handles import Input
from tessera.io.stream import check

from ..base import EXIT_FAILED, EXIT_OK, Command, describe
from ..inputs import read_options, stream_of
from ..render import out, plural, print_json

__all__ = ["COMMAND"]


def _validate_one(path: str, args: argparse.Namespace) -> dict[str, Any]:
    try:
        try:
            opened = Input(path)
        except OSError:
            # Let the matrix reader report the file it cannot read, in its
            # words (a directory fails at byte offset 0).
            try:
                _MatrixCore.open(path)
            except TesseraError as exc:
                raise from_core(exc, filename=path) from None
            raise
        with contextlib.closing(opened):
            kind = detect(opened)
            if kind == "mat":
                header = check(stream_of(opened), name_errors=False)
                zone_count, table_count = header.zone_count, len(header.tables())
            else:
                matrix = load(opened, kind, **read_options(args))
                zone_count, table_count = matrix.zone_count, matrix.table_count
    except Exception as exc:
        if args.debug:
            traceback.print_exception(exc, file=sys.stderr)
        text, bug = describe((path,), exc)
        if bug:
            out(f"tessera validate: internal error: {text}", sys.stderr)
        return {
            "file": path,
            "valid": False,
            "error": class_name(exc),
            "kind": getattr(exc, "kind", None),
            "offset": getattr(exc, "offset", None),
            "message": text.removeprefix(f"{path}: "),
        }
    return {"file": path, "valid": True, "format": kind, "zone_count": zone_count, "table_count": table_count}


def _run(args: argparse.Namespace) -> int:
    files = config.track(args.files, total=len(args.files), desc="validate", unit="file")
    results = [_validate_one(path, args) for path in files]
    if args.json:
        print_json(results)
    else:
        for result in results:
            if result["valid"]:
                counts = f"{plural(result['zone_count'], 'zone')}, {plural(result['table_count'], 'table')}"
                out(f"{result['file']}: OK ({counts})")
            else:
                kind = f" [{result['kind']}]" if result["kind"] else ""
                out(f"{result['file']}: INVALID: {result['message']}{kind}")
    return EXIT_OK if all(result["valid"] for result in results) else EXIT_FAILED


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--json", action="store_true", help="print JSON")


COMMAND = Command(
    name="validate",
    summary="check that files read without error",
    description="Read each file completely and print OK, or the exact error with its byte offset. "
    "Exit status 1 when any file is invalid.",
    add_arguments=_arguments,
    run=_run,
)
