"""``tessera plot``: a heat map of one table with its row and column totals."""

from __future__ import annotations

import argparse

from tessera import plot as plotting
from tessera.errors import TableNotFoundError, input_error
from tessera.io.api import load
from tessera.model.matrix import Matrix
from tessera.model.tables import table_list_text
from ..base import EXIT_OK, Command, about
from ..inputs import read_options
from ..render import out, plural

__all__ = ["COMMAND"]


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
            TableNotFoundError, f"no table {key}: the file holds {plural(matrix.table_count, 'table')} ({listing})", "table_not_found"
        ) from None
    return key


def _run(args: argparse.Namespace) -> int:
    with about(args.file):
        matrix = load(args.file, **read_options(args))
        table = 1 if args.table is None else _table_key(matrix, args.table)
    with about(args.output, args.file):
        plotting.plot_table(matrix, table, path=args.output, log=not args.linear, blocks=args.blocks)
    out(f"wrote {args.output}")
    return EXIT_OK


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("--table", metavar="T", help="table name or 1-based index (default: the first)")
    parser.add_argument("-o", "--output", required=True, metavar="OUT", help="image file to write")
    parser.add_argument("--linear", action="store_true", help="linear instead of logarithmic colours")
    parser.add_argument(
        "--blocks",
        choices=["mean", "sum", "max"],
        default="mean",
        help="what a block of cells shows when a large table is drawn in blocks (default: mean)",
    )


COMMAND = Command(
    name="plot",
    summary="heat map of one table with row and column totals (needs the plot extra)",
    description="Draw a heat map of one table (log colour scale, zones on both axes) with its row and "
    "column totals, and save it as an image (format from the suffix, e.g. .png).",
    add_arguments=_arguments,
    run=_run,
)
