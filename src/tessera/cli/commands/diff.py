"""``tessera diff``: compare two matrices table by table.

Answers as ``cmp`` does: 0 equal, 1 different, 2 when an input cannot be
read. The text form is one verdict line, the zones one side lacks, and a
table of the per-table results whose columns line up with their headers.
"""

from __future__ import annotations

import argparse
from typing import Any

from tessera.io.api import load
from tessera.model.diff import MatrixDiff, TableDiff, diff

from ..base import EXIT_DIFFERENT, EXIT_OK, EXIT_TROUBLE, Command, Failed, UsageError, about, report
from ..inputs import read_options
from ..render import Column, columns, out, plural, print_json

__all__ = ["COMMAND"]

# table, tolerance, differing cells, largest difference, where, change, relative
_LAYOUT = (Column("<"), Column(">", 10), Column(">"), Column(">"), Column("<"), Column(">"), Column(">"))
_HEADER = (
    "table",
    "tolerance",
    "differing cells",
    "largest difference",
    "at (origin, destination)",
    "total change (b - a)",
    "relative",
)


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


def _row(t: TableDiff, a: str, b: str) -> list[str]:
    """The cells of one table's line (two for a table on one side only)."""
    if t.only_in is not None:
        return [t.name, f"only in {a if t.only_in == 'a' else b}"]
    change = [f"{t.total_change:+.6g}", f"{t.relative_change:+.3%}"]
    if t.count:
        return [t.name, f"{t.tolerance:.3g}", f"{t.count:,}", f"{t.max_abs_diff:.6g}", f"({t.origin}, {t.destination})", *change]
    return [t.name, f"{t.tolerance:.3g}", "0", "-", "-", *change]


def _run(args: argparse.Namespace) -> int:
    if args.tol is not None and not (args.tol >= 0):
        raise UsageError(f"--tol must be a number >= 0 (got {args.tol})")
    try:
        with about(args.a):
            a = load(args.a, **read_options(args))
        with about(args.b):
            b = load(args.b, **read_options(args))
    except Failed as failure:
        if not args.json:
            raise
        text = report("diff", failure.names, failure.error, args.debug)
        print_json({"a": args.a, "b": args.b, "error": text})
        return EXIT_TROUBLE
    result = diff(a, b, args.tol)
    if args.json:
        print_json(_diff_record(args.a, args.b, result))
        return EXIT_OK if result.equal else EXIT_DIFFERENT
    differing = sum(not t.equal for t in result.tables)
    verdict = "equal within tolerance" if result.equal else f"differ in {differing} of {plural(len(result.tables), 'table')}"
    out(f"{args.a} and {args.b}: {verdict}")
    if result.zone_count_a != result.zone_count_b:
        out(f"  {result.zone_count_a} zones against {result.zone_count_b}")
    for path, alone in ((args.a, result.zones_only_in_a), (args.b, result.zones_only_in_b)):
        if alone:
            out(f"  {len(alone)} zones only in {path}: {_some_labels(alone)}")
    for line in columns([_HEADER, *(_row(t, args.a, args.b) for t in result.tables)], _LAYOUT):
        out(line)
    return EXIT_OK if result.equal else EXIT_DIFFERENT


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("a", metavar="A")
    parser.add_argument("b", metavar="B")
    parser.add_argument("--tol", type=float, metavar="X", help="absolute tolerance for every table")
    parser.add_argument("--json", action="store_true", help="print JSON")


COMMAND = Command(
    name="diff",
    summary="compare two matrices table by table",
    description="Zones are matched by label (a zone in one file only is a difference) and tables by name, "
    "repeated names pairwise in order. Per table: the number of cells that differ by more than "
    "the tolerance, the largest absolute difference and where it is (origin, destination), and "
    "the change in total (B minus A). NaN equals NaN. The default tolerance is half a unit in "
    "the last decimal of each table's type code (0 for S and D). Exit status 0 when equal, 1 "
    "when they differ, 2 when an input cannot be read.",
    add_arguments=_arguments,
    run=_run,
    failed=EXIT_TROUBLE,
)
