"""The input options of the commands that read matrices, and what they mean to `load`."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import IO, Any

from tessera.io.handles import Input

__all__ = ["RenamedOption", "add_input_options", "read_options", "stream_of"]


class RenamedOption(argparse.Action):
    """The old spelling of an option, kept for one release: it stores what the
    new spelling stores and says once, on standard error, that it will go."""

    def __init__(self, option_strings: Sequence[str], dest: str, *, renamed: str, **kwargs: Any) -> None:
        self.renamed = renamed
        kwargs.setdefault("help", f"deprecated: the old name of {renamed}, removed in the next release")
        # The new spelling supplies the default.
        super().__init__(option_strings, dest, default=argparse.SUPPRESS, **kwargs)

    def __call__(
        self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any, option_string: str | None = None
    ) -> None:
        print(
            f"{parser.prog}: note: {option_string} is deprecated; use {self.renamed} ({option_string} goes in the next release)",
            file=sys.stderr,
        )
        setattr(namespace, self.dest, values)


def add_input_options(parser: argparse.ArgumentParser) -> None:
    """The options that say how to read a source other than a matrix file."""
    parser.add_argument("--lookup", metavar="NAME", help="OMX sources with several lookups: the one that holds the zone labels")
    parser.add_argument(
        "--zone-count",
        type=_zone_count,
        metavar="N",
        help="CSV and Parquet sources: the origins and destinations are the zone positions 1..N "
        "(default: the zones are the distinct ids found in the data)",
    )
    parser.add_argument("--zones", dest="zone_count", type=_zone_count, metavar="N", action=RenamedOption, renamed="--zone-count")
    parser.add_argument("--origin-column", metavar="NAME", help="CSV and Parquet: the origin column (default: origin)")
    parser.add_argument(
        "--destination-column", metavar="NAME", help="CSV and Parquet: the destination column (default: destination)"
    )
    parser.add_argument("--sep", type=_separator, metavar="CHAR", help="CSV: the field separator (default: ','; '\\t' for tab)")
    parser.add_argument(
        "--decimal-comma",
        action="store_true",
        help="CSV: numbers have a decimal comma (1,5); the separator is then ';' unless --sep names another",
    )


def read_options(args: argparse.Namespace) -> dict[str, Any]:
    """The `load` options of the input options."""
    return {
        "lookup": args.lookup,
        "zone_count": args.zone_count,
        "origin": args.origin_column,
        "destination": args.destination_column,
        # A decimal comma goes with the semicolon unless another separator is named.
        "sep": args.sep or (";" if args.decimal_comma else None),
        "decimal": "," if args.decimal_comma else None,
    }


def stream_of(source: Input) -> str | bytes | IO[bytes]:
    """What the streaming reader reads for an opened matrix input: a regular
    file by name, the head alone when the header does not parse there (the
    rest of a stream, maybe endless, is never read), else the whole stream."""
    if source.regular:
        return source.name
    return source.stream() if source.header_parses else source.head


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
