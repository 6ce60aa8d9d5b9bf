"""``tessera convert``: between the matrix file, OMX, CSV, Parquet and NPZ.

The source's format is found from its content, the target's from its
suffix or ``--to``; "-" is standard input or output. Where it gives the
same file, the conversion streams instead of holding the matrix: a matrix
file to CSV or Parquet a block of origins at a time, and CSV or Parquet
sorted by origin to a matrix file when ``--zone-count`` says the zones.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import io
import os
import stat
import sys
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

from tessera.io.api import convert
from tessera.io.detect import detect
from tessera.io.formats.base import FORMATS, format_from_suffix, format_info, taking
from tessera.io.formats.longform import read_long, write_long
from tessera.io.handles import Input, is_url, open_input, open_source as open_url, standard_output
from tessera.io.native import info
from tessera.model.formatting import human_bytes
from tessera.model.labels import ZoneIdWarning, place_in_file
from tessera.model.tables import MAX_ZONES
from tessera.model.typecodes import normalise

from ..base import EXIT_OK, Command, Failed, UsageError, about
from ..inputs import read_options, stream_of
from ..render import clean, out, plural

__all__ = ["COMMAND"]

# "-" as a source or target of a conversion, as such tools have it.
_STANDARD_STREAM = "-"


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
            raise UsageError(f"--type-code {item!r}: expected NAME=CODE or CODE with CODE one of 0..9, S, D")
    if every is not None and named:
        raise UsageError("--type-code: give either one CODE for all tables or NAME=CODE pairs")
    return every if every is not None else named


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


def _run(args: argparse.Namespace) -> int:
    kind = args.to or format_from_suffix(args.target)
    if kind is None:
        raise UsageError(f"cannot tell the format of {args.target!r} from its suffix; use --to {{{','.join(FORMATS)}}}")
    codes = _parse_type_codes(args.type_code)
    writer = format_info(kind)
    options: dict[str, Any] = {}
    for flag, option in (("--drop-zeros", "drop_zeros"), ("--compress", "compressed"), ("--wide", "wide")):
        if getattr(args, option):
            if option not in writer.options:
                raise UsageError(f"{flag} applies to {' and '.join(taking(option))} targets")
            options[option] = True
    if args.drop_zone_labels:
        if writer.keeps_labels:
            raise UsageError("--drop-zone-labels applies to mat targets (the other formats keep zone ids)")
        options["zones"] = "drop"
    source_name = "<stdin>" if args.source == _STANDARD_STREAM else args.source
    target_name = "<stdout>" if args.target == _STANDARD_STREAM else args.target
    started = time.perf_counter()
    try:
        # A failure is the source's unless it names the target (a refused write).
        with about(source_name, target_name), _convert_source(args.source) as source:
            with _convert_target(args.target, kind) as target, warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", ZoneIdWarning)
                shape = _streamed_convert(args, source, target, kind, codes)
                if shape is None:
                    matrix = convert(
                        source, target, to=kind, tables=args.tables, type_codes=codes, **read_options(args), **options
                    )
                    shape = matrix.zone_count, matrix.table_count
                    if not writer.keeps_labels and not args.drop_zone_labels:
                        shape = place_in_file(matrix.zones, MAX_ZONES).size, matrix.table_count
    except Failed as failure:
        if not _broken_pipe(failure.error):
            raise
        # The reader of the target went away: not a fault of the source.
        if _is_stdout(args.target):
            raise BrokenPipeError from failure.error
        raise Failed((target_name,), failure.error) from failure.error
    elapsed = time.perf_counter() - started
    written, summary = "", sys.stderr if _is_stdout(args.target) else sys.stdout
    with contextlib.suppress(OSError, ValueError):
        if args.target != _STANDARD_STREAM and stat.S_ISREG(os.stat(args.target).st_mode):
            written = f"{human_bytes(os.stat(args.target).st_size)} "
    out(
        f"{source_name} -> {target_name} ({kind}): {plural(shape[0], 'zone')}, "
        f"{plural(shape[1], 'table')}, {written}in {elapsed:.2f} s",
        summary,
    )
    for warning in caught:
        out(f"tessera convert: warning: {_warning_text(warning.message)}", sys.stderr)
    return EXIT_OK


def _warning_text(message: Warning | str) -> str:
    """A warning of the conversion in the command's words."""
    if not isinstance(message, ZoneIdWarning):
        return clean(str(message))
    if message.by_position:
        advice = "OMX, NPZ, Parquet and CSV keep zone ids; --drop-zone-labels says writing by position is meant"
    else:
        advice = "--drop-zone-labels writes the zones by position instead"
    return f"{message.detail}; {advice}"


def _long_form_options(args: argparse.Namespace) -> bool:
    """Whether CSV or Parquet options other than the defaults were given."""
    options = read_options(args)
    return any(options[key] is not None for key in ("origin", "destination", "sep", "decimal")) or args.wide


def _streamed_convert(
    args: argparse.Namespace, source: Input, target: str, kind: str, codes: Any
) -> tuple[int, int] | None:
    """Convert without holding the matrix where that gives the same file.
    Returns (zones, tables), or None, having written nothing and read no
    more of `source` than its head, when the conversion needs the whole
    matrix: then `convert` does it."""
    if _long_form_options(args):
        return None  # other columns, separators or layouts: the whole conversion handles them
    if is_url(target):
        return None  # a store gets the whole file in one transfer, which `convert` makes
    detected = detect(source)
    if detected == "mat" and kind in ("csv", "parquet"):
        if isinstance(codes, dict) and not _names_tables(source, codes, args.tables):
            return None  # the whole conversion reports the unknown table
        return write_long(stream_of(source), target, kind, tables=args.tables, drop_zeros=args.drop_zeros)
    if detected in ("csv", "parquet") and kind == "mat" and args.zone_count is not None and source.regular:
        # Their labels must be known before the header is written. A failed
        # attempt leaves the target as it was; the whole read that follows
        # reports the input's faults.
        return read_long(source.name, detected, target, args.zone_count, tables=args.tables, type_codes=codes)
    return None


def _names_tables(source: Input, codes: dict[str, str], tables: Sequence[str] | None) -> bool:
    """Whether every table that `codes` names is among those converted (all
    the header's, or those of `tables`); the head holds the header."""
    names = info(source.head).table_names
    converted = set(names) if tables is None else set(names) & set(tables)
    return all(name in converted for name in codes)


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("source", metavar="SRC")
    parser.add_argument("target", metavar="DST")
    parser.add_argument("--to", choices=FORMATS, help="target format (default: from the suffix)")
    parser.add_argument("--tables", nargs="+", action="extend", metavar="NAME", help="convert only these tables")
    parser.add_argument(
        "--type-code",
        nargs="+",
        action="extend",
        metavar="NAME=CODE",
        help="type code of the result: NAME=CODE per table, or one CODE for all (0..9, S, D)",
    )
    parser.add_argument(
        "--drop-zeros",
        action="store_true",
        help="csv/parquet: leave out pairs that are zero in every table "
        "(an origin without trips keeps its diagonal pair, so that every zone comes back)",
    )
    parser.add_argument(
        "--wide",
        action="store_true",
        help="csv: write the square table (destination ids in the first row, origin ids in the first column; "
        "a table column first when there are several tables)",
    )
    parser.add_argument(
        "--drop-zone-labels",
        action="store_true",
        help="mat targets: write the zones by position, without their ids. By default ids that look like "
        "positions (positive, at most one in ten of 1..largest id absent) go to their own positions, absent ids "
        "becoming empty zones, and other ids are written by position with a warning",
    )
    parser.add_argument("--compress", dest="compressed", action="store_true", help="npz: deflate the arrays (smaller, slower)")


COMMAND = Command(
    name="convert",
    summary="convert between the matrix file, OMX, CSV, Parquet and NPZ",
    description="Convert SRC to DST. The source format is found from the content, the target's from its "
    "suffix (.mat, .omx, .csv, .csv.gz, .parquet, .npz) or --to. The target is replaced "
    "atomically. Options that take several values go after SRC and DST.",
    add_arguments=_arguments,
    run=_run,
)
