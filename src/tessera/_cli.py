"""The ``tessera`` command: info, validate, convert, diff, plot and demo.

Exit status: 0 when all went well, 1 when files are invalid or the work
failed on bad input, 2 for usage errors; ``diff`` answers as ``cmp`` does
(0 equal, 1 different, 2 trouble). A file that cannot be read or written
costs one line on standard error naming it (and, under ``--json``, a record
for it) and a batch goes on with the next file; a traceback appears only
with ``--debug``. A failure that no input explains is a bug of ours and is
reported as an internal error, in one line as well. ``--json`` prints data
as JSON on standard output; progress bars (tqdm, optional) appear only on a
terminal and never with ``--json``.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import io
import json
import lzma
import math
import os
import stat
import sys
import time
import traceback
import warnings
import zipfile
import zlib
from collections.abc import Iterator, Sequence
from typing import IO, Any, TextIO

import numpy as np

from tessera import config
from tessera.model.diff import MatrixDiff, diff
from tessera.errors import TableNotFoundError, class_name, from_core, input_error
from tessera.io.detect import detect
from tessera.io.formats.base import FORMATS, format_from_suffix, format_info, taking
from tessera.io.handles import Input, open_input
from tessera.io.api import convert, load
from tessera.io.formats.longform import read_long, write_long
from tessera.model.matrix import Matrix
from tessera.io.native import MatrixInfo, header_info, info
from tessera.model.formatting import human_bytes as _human_bytes
from tessera.model.tables import MAX_ZONES, table_list_text
from tessera.io.handles import is_url, standard_output
from tessera.io.handles import open_source as open_url
from tessera.io.stream import check, summarise_with_header
from tessera._tessera import TesseraError, _MatrixCore
from tessera.model.typecodes import normalise
from tessera.model.labels import ZoneIdWarning, place_in_file

__all__ = ["main", "render_info"]

EXIT_OK = 0
EXIT_DIFFERENT = 1
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_TROUBLE = 2  # diff's "could not compare", as cmp's
EXIT_INTERRUPTED = 130

# What bad input, a missing extra or a refusing file system raise: each is
# reported as an error of the input, not as a bug. A KeyError, IndexError or
# TypeError is a bug of ours unless it is one of the package's classes for
# bad input (an unknown table or column: a TesseraError as well).
_INPUT_ERRORS: tuple[type[BaseException], ...] = (
    TesseraError,
    OSError,
    ValueError,
    ImportError,
    MemoryError,
    OverflowError,
    EOFError,
    zlib.error,
    lzma.LZMAError,
    zipfile.BadZipFile,
)
# An error line quotes this much of a message at most.
_MESSAGE_LIMIT = 300


class _UsageError(Exception):
    """Bad command-line usage found after parsing (exit status 2)."""


class _Failed(Exception):
    """The work on one input (or target) failed; `main` reports it in one line."""

    def __init__(self, names: tuple[str, ...], error: BaseException) -> None:
        super().__init__(names[0])
        self.names = names
        self.error = error


@contextlib.contextmanager
def _about(*names: str) -> Iterator[None]:
    """Within the block, a failure is one of the input `names[0]`, unless its
    message names another of `names` (the target of a conversion)."""
    try:
        yield
    except (_UsageError, _Failed):
        raise
    except Exception as exc:
        raise _Failed(names, exc) from exc


def _clean(text: str) -> str:
    """`text` on one line, control characters escaped, at most `_MESSAGE_LIMIT` characters."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text[: 4 * _MESSAGE_LIMIT])
    return shown if len(shown) <= _MESSAGE_LIMIT else shown[: _MESSAGE_LIMIT - 3] + "..."


def _describe(names: tuple[str, ...], exc: BaseException) -> tuple[str, bool]:
    """The one-line account of `exc` about `names[0]` (unless it names
    another of `names` already), and whether it is a bug of ours."""
    message = _message(exc)
    if not any(name in message for name in names):
        message = f"{names[0]}: {message}"
    if isinstance(exc, _INPUT_ERRORS):
        return _clean(message), False
    return _clean(f"{message} ({type(exc).__name__}; --debug shows where)"), True


def _report(command: str, names: tuple[str, ...], exc: BaseException, debug: bool) -> str:
    """Print one error line about `names` (as `_describe`) on standard error; returns the text."""
    if debug:
        traceback.print_exception(exc, file=sys.stderr)
    text, bug = _describe(names, exc)
    _print(f"tessera {command}: {'internal error' if bug else 'error'}: {text}", sys.stderr)
    return text


def _jsonable(value: Any) -> Any:
    """`value` with non-finite floats as the strings NaN, Infinity, -Infinity (strict JSON)."""
    if isinstance(value, float) and not math.isfinite(value):
        if math.isnan(value):
            return "NaN"
        return "Infinity" if value > 0 else "-Infinity"
    if isinstance(value, dict):
        return {key: _jsonable(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_jsonable(item) for item in value]
    return value


def _print_json(value: Any) -> None:
    _print(json.dumps(_jsonable(value), indent=2, allow_nan=False))


def _fmt(value: float, code: str) -> str:
    """A total for people: thousands separated, as many decimals as the type code keeps."""
    if not math.isfinite(value) or abs(value) >= 1e15:
        return f"{value:.6g}"
    if code.isdigit():
        return f"{value:,.{code}f}"
    text = f"{value:,.6f}".rstrip("0").rstrip(".")
    return text if text not in ("-0", "") else "0"


def _print(text: str = "", file: TextIO | None = None) -> None:
    print(text, file=file or sys.stdout)


# ------------------------------------------------------------------ info


def _info_record(path: str, matrix: Matrix | MatrixInfo, kind: str) -> dict[str, Any]:
    """The `info` record of a whole matrix, or of a matrix file's header alone."""
    try:
        status = os.stat(path)
        file_bytes = status.st_size if stat.S_ISREG(status.st_mode) else None
    except OSError:
        file_bytes = None
    if isinstance(matrix, MatrixInfo):
        return {
            "file": path,
            "format": kind,
            "zone_count": matrix.zone_count,
            "table_count": matrix.table_count,
            "banner": matrix.banner,
            "run_id": matrix.run_id,
            "file_bytes": file_bytes,
            "memory_bytes": matrix.memory_bytes,
            "tables": [
                {"index": t.index, "name": t.name, "type_code": t.type_code} for t in matrix.tables
            ],
        }
    cells = matrix.zone_count**2
    tables = []
    for table in matrix.tables:
        values = matrix[table.index]
        zero = cells - int(np.count_nonzero(values))
        tables.append(
            {
                "index": table.index,
                "name": table.name,
                "type_code": table.type_code,
                "total": matrix.total(table.index),
                "diagonal_total": matrix.diagonal_total(table.index),
                "zero_share": zero / cells if cells else 0.0,
            }
        )
    record: dict[str, Any] = {
        "file": path,
        "format": kind,
        "zone_count": matrix.zone_count,
        "table_count": matrix.table_count,
        "banner": matrix.banner,
        "run_id": matrix.run_id,
        "file_bytes": file_bytes,
        "memory_bytes": matrix.nbytes,
        "tables": tables,
    }
    if matrix.has_zone_labels:
        zones = matrix.zones
        record["zone_labels"] = [int(zones[0]), int(zones[-1])]
    return record


def render_info(record: dict[str, Any]) -> str:
    """The text form of one `info` record (as ``tessera info`` prints it)."""
    lines = [record["file"]]
    size = record.get("file_bytes")
    memory = f"a full read holds {_human_bytes(record['memory_bytes'])}"
    lines.append(f"  format     {record['format']}")
    lines.append(f"  zones      {record['zone_count']}")
    if "zone_labels" in record:
        first, last = record["zone_labels"]
        lines.append(f"  zone labels {first} .. {last}")
    lines.append(f"  tables     {record['table_count']}")
    lines.append(f"  banner     {record['banner']}")
    lines.append(f"  run id     {record['run_id']}")
    lines.append(f"  size       {_human_bytes(size) + ' on disk; ' if size is not None else ''}{memory}")
    tables = record["tables"]
    width = max([5] + [len(t["name"]) for t in tables])
    full = bool(tables) and "total" in tables[0]
    head = f"  {'#':>3}  {'table':<{width}}  type"
    if full:
        head += f"  {'total':>18}  {'diagonal':>18}  {'zero cells':>10}"
    lines.append(head)
    for t in tables:
        line = f"  {t['index']:>3}  {t['name']:<{width}}  {t['type_code']:>4}"
        if full:
            code = t["type_code"]
            line += (
                f"  {_fmt(t['total'], code):>18}  {_fmt(t['diagonal_total'], code):>18}"
                f"  {t['zero_share']:>10.1%}"
            )
        lines.append(line)
    return "\n".join(lines)


def _read_options(args: argparse.Namespace) -> dict[str, Any]:
    """The `load` options of the input options common to the commands."""
    return {
        "lookup": getattr(args, "lookup", None),
        "zone_count": getattr(args, "zones", None),
        "origin": getattr(args, "origin_column", None),
        "destination": getattr(args, "destination_column", None),
        # A decimal comma goes with the semicolon unless another separator is named.
        "sep": getattr(args, "sep", None) or (";" if getattr(args, "decimal_comma", False) else None),
        "decimal": "," if getattr(args, "decimal_comma", False) else None,
    }


def _long_form_options(args: argparse.Namespace) -> bool:
    """Whether CSV or Parquet options other than the defaults were given."""
    options = _read_options(args)
    return any(options[key] is not None for key in ("origin", "destination", "sep", "decimal")) or args.wide


def _streamed_info(path: str, source: Input) -> dict[str, Any]:
    """The full `info` record of a matrix file, from one streaming pass: memory
    for a few rows of every table, whatever the file's size."""
    header, summaries = summarise_with_header(_stream_of(source))
    n = header.zone_count
    cells = n * n
    record = _info_record(path, header_info(header), "mat")
    record["tables"] = [
        {
            "index": s.index,
            "name": s.name,
            "type_code": s.type_code,
            "total": s.total,
            "diagonal_total": s.diagonal_total,
            "zero_share": (cells - s.nonzero) / cells if cells else 0.0,
        }
        for s in summaries
    ]
    return record


def _stream_of(source: Input) -> str | bytes | IO[bytes]:
    """What the streaming reader reads for an opened matrix input: a regular
    file by name, the head alone when the header does not parse there (the
    rest of a stream, maybe endless, is never read), else the whole stream."""
    if source.regular:
        return source.name
    return source.stream() if source.header_parses else source.head


def _info_one(path: str, args: argparse.Namespace) -> dict[str, Any]:
    with open_input(path) as source:
        kind = detect(source)
        if not args.header and kind == "mat":
            return _streamed_info(path, source)
        if not args.header:
            return _info_record(path, load(source, kind, **_read_options(args)), kind)
        if kind != "mat":
            raise ValueError(f"--header reads matrix files only (this is {kind})")
        # The head holds the whole header (detection parsed it), so a pipe
        # is not read any further.
        return _info_record(path, info(source.head if not source.regular else path), kind)


def _cmd_info(args: argparse.Namespace) -> int:
    records: list[dict[str, Any]] = []
    failed = False
    for path in config.track(args.files, total=len(args.files), desc="info", unit="file"):
        # One unreadable file must not hide the others: report it and go on.
        try:
            with _about(path):
                records.append(_info_one(path, args))
        except _Failed as failure:
            failed = True
            text = _report("info", failure.names, failure.error, args.debug)
            if args.json:
                records.append({"file": path, "error": text})
    if args.json:
        _print_json(records)
    elif records:
        _print("\n\n".join(render_info(record) for record in records))
    return EXIT_FAILED if failed else EXIT_OK


# -------------------------------------------------------------- validate


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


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
                # Every row is decoded and checked, none kept: memory for a
                # few rows whatever the file declares, and the errors (with
                # their offsets) of a whole read.
                header = check(_stream_of(opened), name_errors=False)
                zone_count, table_count = header.zone_count, len(header.tables())
            else:
                matrix = load(opened, kind, **_read_options(args))
                zone_count, table_count = matrix.zone_count, matrix.table_count
    except Exception as exc:
        if args.debug:
            traceback.print_exception(exc, file=sys.stderr)
        text, bug = _describe((path,), exc)
        if bug:
            _print(f"tessera validate: internal error: {text}", sys.stderr)
        return {
            "file": path,
            "valid": False,
            "error": class_name(exc),
            "kind": getattr(exc, "kind", None),
            "offset": getattr(exc, "offset", None),
            "message": text.removeprefix(f"{path}: "),
        }
    return {"file": path, "valid": True, "format": kind, "zone_count": zone_count, "table_count": table_count}


def _cmd_validate(args: argparse.Namespace) -> int:
    files = config.track(args.files, total=len(args.files), desc="validate", unit="file")
    results = [_validate_one(path, args) for path in files]
    if args.json:
        _print_json(results)
    else:
        for result in results:
            if result["valid"]:
                counts = f"{_plural(result['zone_count'], 'zone')}, {_plural(result['table_count'], 'table')}"
                _print(f"{result['file']}: OK ({counts})")
            else:
                kind = f" [{result['kind']}]" if result["kind"] else ""
                _print(f"{result['file']}: INVALID: {result['message']}{kind}")
    return EXIT_OK if all(result["valid"] for result in results) else EXIT_FAILED


# --------------------------------------------------------------- convert


def _parse_type_codes(items: Sequence[str] | None) -> Any:
    if not items:
        return None
    every: str | None = None
    named: dict[str, str] = {}
    for item in items:
        name, sep, code = item.rpartition("=")
        try:
            if sep:
                named[name] = normalise(code)
            else:
                every = normalise(code)
        except (TypeError, ValueError):
            raise _UsageError(f"--type-code {item!r}: expected NAME=CODE or CODE with CODE one of 0..9, S, D")
    if every is not None and named:
        raise _UsageError("--type-code: give either one CODE for all tables or NAME=CODE pairs")
    return every if every is not None else named


# "-" as a source or target of a conversion, as such tools have it.
_STANDARD_STREAM = "-"


@contextlib.contextmanager
def _convert_source(name: str) -> Iterator[Input]:
    """The opened source of a conversion, standard input for "-". The
    conversion gets this input, head included: a pipe is read once."""
    if name == _STANDARD_STREAM:
        yield Input("<stdin>", file=sys.stdin.buffer)  # the process's, never closed here
        return
    if is_url(name):
        with open_url(name, None) as opened:
            assert isinstance(opened, io.RawIOBase)  # a URL opens as a reader of its ranges
            yield Input(name, file=opened)
        return
    with open_input(name) as source:
        yield source


@contextlib.contextmanager
def _convert_target(name: str, kind: str) -> Iterator[str]:
    """The path a conversion writes: `name`, or for "-" one whose bytes reach standard output."""
    if name != _STANDARD_STREAM:
        yield name
        return
    with standard_output(format_info(kind).suffixes[0]) as path:
        yield path


def _is_stdout(target: str) -> bool:
    """Whether writing `target` writes standard output ("-", /dev/stdout, its FIFO)."""
    if target == _STANDARD_STREAM:
        return True
    try:
        return os.path.samestat(os.stat(target), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError):
        return False


def _broken_pipe(exc: BaseException | None) -> bool:
    """Whether `exc` (or what caused it) is a write to a pipe whose reader went
    away; the extension's writer and some libraries say so only in words."""
    while exc is not None:
        if isinstance(exc, BrokenPipeError) or (isinstance(exc, OSError) and exc.errno == errno.EPIPE):
            return True
        if os.strerror(errno.EPIPE) in str(exc):
            return True
        exc = exc.__cause__ or exc.__context__
    return False


def _cmd_convert(args: argparse.Namespace) -> int:
    kind = args.to or format_from_suffix(args.target)
    if kind is None:
        raise _UsageError(f"cannot tell the format of {args.target!r} from its suffix; use --to {{{','.join(FORMATS)}}}")
    codes = _parse_type_codes(args.type_code)
    writer = format_info(kind)
    options: dict[str, Any] = {}
    for flag, option in (("--drop-zeros", "drop_zeros"), ("--compress", "compressed"), ("--wide", "wide")):
        if getattr(args, option):
            if option not in writer.options:
                raise _UsageError(f"{flag} applies to {' and '.join(taking(option))} targets")
            options[option] = True
    if args.drop_zone_labels:
        if writer.keeps_labels:
            raise _UsageError("--drop-zone-labels applies to mat targets (the other formats keep zone ids)")
        options["zones"] = "drop"
    source_name = "<stdin>" if args.source == _STANDARD_STREAM else args.source
    target_name = "<stdout>" if args.target == _STANDARD_STREAM else args.target
    started = time.perf_counter()
    try:
        # A failure is the source's unless it names the target (a refused write).
        with _about(source_name, target_name), _convert_source(args.source) as source:
            with _convert_target(args.target, kind) as target, warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", ZoneIdWarning)
                shape = _streamed_convert(args, source, target, kind, codes)
                if shape is None:
                    matrix = convert(
                        source, target, to=kind, tables=args.tables, type_codes=codes, **_read_options(args), **options
                    )
                    shape = matrix.zone_count, matrix.table_count
                    if not writer.keeps_labels and not args.drop_zone_labels:
                        shape = place_in_file(matrix.zones, MAX_ZONES).size, matrix.table_count
    except _Failed as failure:
        if not _broken_pipe(failure.error):
            raise
        # The reader of the target went away: not a fault of the source.
        if _is_stdout(args.target):
            raise BrokenPipeError from failure.error
        raise _Failed((target_name,), failure.error) from failure.error
    elapsed = time.perf_counter() - started
    written, summary = "", sys.stderr if _is_stdout(args.target) else sys.stdout
    with contextlib.suppress(OSError, ValueError):
        if args.target != _STANDARD_STREAM and stat.S_ISREG(os.stat(args.target).st_mode):
            written = f"{_human_bytes(os.stat(args.target).st_size)} "
    _print(
        f"{source_name} -> {target_name} ({kind}): {_plural(shape[0], 'zone')}, "
        f"{_plural(shape[1], 'table')}, {written}in {elapsed:.2f} s",
        summary,
    )
    for warning in caught:
        _print(f"tessera convert: warning: {_warning_text(warning.message)}", sys.stderr)
    return EXIT_OK


def _warning_text(message: Warning | str) -> str:
    """A warning of the conversion in the command's words."""
    if not isinstance(message, ZoneIdWarning):
        return _clean(str(message))
    if message.by_position:
        advice = "OMX, NPZ, Parquet and CSV keep zone ids; --drop-zone-labels says writing by position is meant"
    else:
        advice = "--drop-zone-labels writes the zones by position instead"
    return f"{message.detail}; {advice}"


def _streamed_convert(
    args: argparse.Namespace, source: Input, target: str, kind: str, codes: Any
) -> tuple[int, int] | None:
    """Convert without holding the matrix where that gives the same file:
    a matrix file to CSV or Parquet a block of origins at a time, and CSV or
    Parquet sorted by origin to a matrix file when --zones says the zones
    (their labels must be known before the header is written). Returns
    (zones, tables), or None, having written nothing and read no more of
    `source` than its head, when the conversion needs the whole matrix:
    then `convert` does it as before."""
    if _long_form_options(args):
        return None  # other columns, separators or layouts: the whole conversion handles them
    if is_url(target):
        return None  # a store gets the whole file in one transfer, which `convert` makes
    detected = detect(source)
    if detected == "mat" and kind in ("csv", "parquet"):
        if isinstance(codes, dict) and not _names_tables(source, codes, args.tables):
            return None  # the whole conversion reports the unknown table
        return write_long(_stream_of(source), target, kind, tables=args.tables, drop_zeros=args.drop_zeros)
    if detected in ("csv", "parquet") and kind == "mat" and args.zones is not None and source.regular:
        # A failed attempt leaves the target as it was; the whole read
        # that follows reports the input's faults.
        return read_long(source.name, detected, target, args.zones, tables=args.tables, type_codes=codes)
    return None


def _names_tables(source: Input, codes: dict[str, str], tables: Sequence[str] | None) -> bool:
    """Whether every table that `codes` names is among those converted (all
    the header's, or those of `tables`); the head holds the header."""
    names = header_info(_MatrixCore.read_header(source.head)).table_names
    converted = set(names) if tables is None else set(names) & set(tables)
    return all(name in converted for name in codes)


# ------------------------------------------------------------------ diff


def _diff_record(a: str, b: str, result: MatrixDiff) -> dict[str, Any]:
    return {
        "a": a,
        "b": b,
        "equal": result.equal,
        "zone_count_a": result.zone_count_a,
        "zone_count_b": result.zone_count_b,
        "zones_differ": result.zones_differ,
        "zones_only_in_a": list(result.zones_only_in_a),
        "zones_only_in_b": list(result.zones_only_in_b),
        "tables": [
            {
                "name": t.name,
                "index_a": t.index_a,
                "index_b": t.index_b,
                "equal": t.equal,
                "only_in": t.only_in,
                "tolerance": t.tolerance,
                "differing_cells": t.count,
                "max_abs_diff": t.max_abs_diff,
                "origin": t.origin,
                "destination": t.destination,
                "total_a": t.total_a,
                "total_b": t.total_b,
                "total_change": t.total_change,
                "relative_change": t.relative_change,
            }
            for t in result.tables
        ],
    }


def _some_labels(labels: tuple[int, ...], shown: int = 10) -> str:
    text = ", ".join(str(label) for label in labels[:shown])
    return text + (f" and {len(labels) - shown} more" if len(labels) > shown else "")


def _cmd_diff(args: argparse.Namespace) -> int:
    if args.tol is not None and not (args.tol >= 0):
        raise _UsageError(f"--tol must be a number >= 0 (got {args.tol})")
    try:
        with _about(args.a):
            a = load(args.a, **_read_options(args))
        with _about(args.b):
            b = load(args.b, **_read_options(args))
    except _Failed as failure:
        if not args.json:
            raise
        text = _report("diff", failure.names, failure.error, args.debug)
        _print_json({"a": args.a, "b": args.b, "error": text})
        return EXIT_TROUBLE
    result = diff(a, b, args.tol)
    if args.json:
        _print_json(_diff_record(args.a, args.b, result))
        return EXIT_OK if result.equal else EXIT_DIFFERENT
    differing = sum(not t.equal for t in result.tables)
    verdict = "equal within tolerance" if result.equal else f"differ in {differing} of {_plural(len(result.tables), 'table')}"
    _print(f"{args.a} and {args.b}: {verdict}")
    if result.zone_count_a != result.zone_count_b:
        _print(f"  {result.zone_count_a} zones against {result.zone_count_b}")
    for path, alone in ((args.a, result.zones_only_in_a), (args.b, result.zones_only_in_b)):
        if alone:
            _print(f"  {len(alone)} zones only in {path}: {_some_labels(alone)}")
    width = max([5] + [len(t.name) for t in result.tables])
    _print(
        f"  {'table':<{width}}  {'tolerance':>10}  {'differing cells':>15}  {'largest difference':>18}  "
        "at (origin, destination)  total change (b - a)  relative"
    )
    for t in result.tables:
        change = f"{t.total_change:>+14.6g}  {t.relative_change:>+9.3%}"
        if t.only_in is not None:
            _print(f"  {t.name:<{width}}  only in {args.a if t.only_in == 'a' else args.b}")
        elif t.count:
            _print(
                f"  {t.name:<{width}}  {t.tolerance:>10.3g}  {t.count:>15,}  {t.max_abs_diff:>18.6g}  "
                f"({t.origin}, {t.destination})  {change}"
            )
        else:
            _print(f"  {t.name:<{width}}  {t.tolerance:>10.3g}  {0:>15}  {'-':>18}  -  {change}")
    return EXIT_OK if result.equal else EXIT_DIFFERENT


# ------------------------------------------------------------------ plot


def _table_key(matrix: Matrix, text: str) -> str | int:
    """The table that `text` selects: a table's name, else a 1-based index.

    The text only becomes a key; the package's own selector (that of
    ``matrix[key]``) decides, so the command and the library accept the
    same tables. An unknown name is its `TableNotFoundError`, which lists
    the tables; an index out of range is one as well.
    """
    key: str | int = int(text) if text.isdigit() and text not in matrix else text
    try:
        matrix.get(key, 1, 1)  # selects without copying a table
    except IndexError:
        listing = table_list_text(matrix.table_names)
        raise input_error(
            TableNotFoundError, f"no table {key}: the file holds {_plural(matrix.table_count, 'table')} ({listing})", "table_not_found"
        ) from None
    return key


def _cmd_plot(args: argparse.Namespace) -> int:
    with _about(args.file):
        matrix = load(args.file, **_read_options(args))
        table = 1 if args.table is None else _table_key(matrix, args.table)
    from tessera.plot import plot_table

    with _about(args.output, args.file):
        plot_table(matrix, table, path=args.output, log=not args.linear, blocks=args.blocks)
    _print(f"wrote {args.output}")
    return EXIT_OK


# ------------------------------------------------------------------ demo


def _cmd_demo(args: argparse.Namespace) -> int:
    from ._demo import run_demo

    if not 2 <= args.zones <= MAX_ZONES:
        raise _UsageError(f"--zones must be within 2..{MAX_ZONES} (got {args.zones})")
    run_demo(args.dir, zones=args.zones, seed=args.seed)
    return EXIT_OK


# ---------------------------------------------------------------- parser


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    from tessera.errors import DISTRIBUTION

    try:
        return version(DISTRIBUTION)
    except PackageNotFoundError:
        return "(not installed)"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessera",
        description="Read, check, convert and compare origin-destination matrix files.",
        epilog="Exit status: 0 ok, 1 difference or invalid input, 2 usage error. "
        "Run 'tessera COMMAND --help' for each command.",
    )
    parser.add_argument("--version", action="version", version=f"tessera {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    parser.add_argument("--debug", action="store_true", help="show the traceback of a failure")

    def command(name: str, summary: str, description: str, reads: bool = True) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=description)
        # Also after the command; SUPPRESS keeps a --debug given before it.
        sub.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
        if reads:
            sub.add_argument("--lookup", metavar="NAME", help="OMX sources with several lookups: the one that holds the zone labels")
            sub.add_argument(
                "--zones",
                type=_zone_count,
                metavar="N",
                help="CSV and Parquet sources: the origins and destinations are the zone positions 1..N "
                "(default: the zones are the distinct ids found in the data)",
            )
            sub.add_argument("--origin-column", metavar="NAME", help="CSV and Parquet: the origin column (default: origin)")
            sub.add_argument(
                "--destination-column", metavar="NAME", help="CSV and Parquet: the destination column (default: destination)"
            )
            sub.add_argument("--sep", type=_separator, metavar="CHAR", help="CSV: the field separator (default: ','; '\\t' for tab)")
            sub.add_argument("--decimal-comma", action="store_true", help="CSV: numbers have a decimal comma (1,5); the separator is then ';' unless --sep names another")
        return sub

    p = command(
        "info",
        "header, tables and totals of matrix files",
        "Print each file's zones, banner, run id and tables (type code, total, diagonal total, "
        "share of zero cells). Reads OMX, NPZ, CSV and Parquet as well.",
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--header", action="store_true", help="matrix files: read the header only (instant on any size)")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(handler=_cmd_info)

    p = command(
        "validate",
        "check that files read without error",
        "Read each file completely and print OK, or the exact error with its byte offset. "
        "Exit status 1 when any file is invalid.",
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(handler=_cmd_validate)

    p = command(
        "convert",
        "convert between the matrix file, OMX, CSV, Parquet and NPZ",
        "Convert SRC to DST. The source format is found from the content, the target's from its "
        "suffix (.mat, .omx, .csv, .csv.gz, .parquet, .npz) or --to. The target is replaced "
        "atomically. Options that take several values go after SRC and DST.",
    )
    p.add_argument("source", metavar="SRC")
    p.add_argument("target", metavar="DST")
    p.add_argument("--to", choices=FORMATS, help="target format (default: from the suffix)")
    p.add_argument("--tables", nargs="+", action="extend", metavar="NAME", help="convert only these tables")
    p.add_argument(
        "--type-code",
        nargs="+",
        action="extend",
        metavar="NAME=CODE",
        help="type code of the result: NAME=CODE per table, or one CODE for all (0..9, S, D)",
    )
    # The zones are taken from the data by default now; kept for scripts.
    p.add_argument("--infer-zones", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--drop-zeros", action="store_true", help="csv/parquet: leave out pairs that are zero in every table")
    p.add_argument(
        "--wide",
        action="store_true",
        help="csv: write the square table (destination ids in the first row, origin ids in the first column; "
        "a table column first when there are several tables)",
    )
    p.add_argument(
        "--drop-zone-labels",
        action="store_true",
        help="mat targets: write the zones by position, without their ids. By default ids that look like "
        "positions (positive, at most one in ten of 1..largest id absent) go to their own positions, absent ids "
        "becoming empty zones, and other ids are written by position with a warning",
    )
    p.add_argument("--compress", dest="compressed", action="store_true", help="npz: deflate the arrays (smaller, slower)")
    p.set_defaults(handler=_cmd_convert)

    p = command(
        "diff",
        "compare two matrices table by table",
        "Zones are matched by label (a zone in one file only is a difference) and tables by name, "
        "repeated names pairwise in order. Per table: the number of cells that differ by more than "
        "the tolerance, the largest absolute difference and where it is (origin, destination), and "
        "the change in total (B minus A). NaN equals NaN. The default tolerance is half a unit in "
        "the last decimal of each table's type code (0 for S and D). Exit status 0 when equal, 1 "
        "when they differ, 2 when an input cannot be read.",
    )
    p.add_argument("a", metavar="A")
    p.add_argument("b", metavar="B")
    p.add_argument("--tol", type=float, metavar="X", help="absolute tolerance for every table")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(handler=_cmd_diff)

    p = command(
        "plot",
        "heat map of one table with row and column totals (needs the plot extra)",
        "Draw a heat map of one table (log colour scale, zones on both axes) with its row and "
        "column totals, and save it as an image (format from the suffix, e.g. .png).",
    )
    p.add_argument("file", metavar="FILE")
    p.add_argument("--table", metavar="T", help="table name or 1-based index (default: the first)")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="image file to write")
    p.add_argument("--linear", action="store_true", help="linear instead of logarithmic colours")
    p.add_argument(
        "--blocks",
        choices=["mean", "sum", "max"],
        default="mean",
        help="what a block of cells shows when a large table is drawn in blocks (default: mean)",
    )
    p.set_defaults(handler=_cmd_plot)

    p = command(
        "demo",
        "write, read and convert a generated sample matrix",
        "Generate a gravity-model sample (trips, distances and times between a few hundred zones; "
        "seeded), write it, read it back, print its info and convert it to NPZ, CSV and OMX where "
        "the optional packages are installed, timing each step.",
        reads=False,
    )
    p.add_argument("--dir", help="folder for the sample files (default: a new temporary folder)")
    p.add_argument("--zones", type=int, default=400, help="number of zones (default: %(default)s)")
    p.add_argument("--seed", type=int, default=2024, help="random seed (default: %(default)s)")
    p.set_defaults(handler=_cmd_demo)
    return parser


def _separator(text: str) -> str:
    """A CSV separator as typed: one character, or \\t for a tab."""
    separator = "\t" if text in ("\\t", "tab") else text
    if len(separator) != 1 or separator in "0123456789.+-eE\"":
        raise argparse.ArgumentTypeError(f"expected one character that is no part of a number, got {text!r}")
    return separator


def _zone_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of zones, got {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"expected at least 1 zone, got {count}")
    return count


def _message(exc: BaseException) -> str:
    if isinstance(exc, KeyError) and exc.args:
        return str(exc.args[0])
    if isinstance(exc, OSError) and exc.strerror and not isinstance(exc, TesseraError):
        return f"{exc.filename}: {exc.strerror}" if exc.filename else exc.strerror
    # Some libraries end their messages with a newline; one line means one line.
    return str(exc).strip() or type(exc).__name__


def _quiet_stdout() -> None:
    """Point standard output at /dev/null: the reader went away (for example
    `| head`), and the interpreter must not complain when it flushes at exit."""
    with contextlib.suppress(OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``tessera`` command with `argv` (default: the process's arguments); returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    # diff answers as cmp does: 1 means "different", so trouble is 2.
    failed = EXIT_TROUBLE if args.command == "diff" else EXIT_FAILED
    try:
        with config.progress_bars("inherit" if getattr(args, "json", False) else "terminal"):
            status: int = args.handler(args)
        return status
    except _UsageError as exc:
        _print(f"tessera {args.command}: error: {exc}", sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        _quiet_stdout()
        return failed
    except _Failed as failure:
        _report(args.command, failure.names, failure.error, args.debug)
        return failed
    except KeyboardInterrupt:
        _print(f"tessera {args.command}: interrupted", sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as exc:
        # No input to blame: a bug of ours.
        if args.debug:
            traceback.print_exception(exc, file=sys.stderr)
        _print(f"tessera {args.command}: internal error: {_clean(_message(exc))} ({type(exc).__name__}; --debug shows where)", sys.stderr)
        return failed
