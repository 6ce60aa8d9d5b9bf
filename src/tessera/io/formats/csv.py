"""CSV files (the ``pandas`` extra): the long form of `to_pandas` as text,
or the square ("wide") table that spreadsheets write.

Long form has an origin and a destination column of zone ids and one column
per table. The wide form has the destination ids in its first row and the
origin ids in its first column, one table per file (its name in the corner
cell) or several with a table column first (header ``table,origin,ids...``).
Both forms follow the same zone-id rules (`from_pandas`): the zones are the
distinct ids found, unless `zones` or `zone_count` says otherwise; the
destination ids of a wide file may come in any order. The reader tells the
forms apart by the header: the origin and destination columns make it long
form; zone ids after the first cell, or after the cells "table" and one
more, make it wide.

The separator and the decimal mark are options (``;`` and ``,`` are common
in Europe). CSV also comes from pipes and compressed streams (gzip, bz2,
xz, zstd), recognised from the content; a compression suffix of the target
compresses what is written. Values are written with full precision.
"""

from __future__ import annotations

import bz2
import contextlib
import gzip
import lzma
import os
import zlib
from collections.abc import Callable, Iterable, Iterator
from typing import IO, TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from tessera import config
from tessera.errors import MalformedFileError, input_error
from tessera.io.detect import misread, not_format
from tessera.io.formats.chunks import matrix_from_chunks
from tessera.io.formats.pandas import (
    ROWS_PER_SLICE,
    arrow_tables,
    from_pandas,
    pandas_module,
    require_columns,
    to_pandas,
    zone_positions,
)
from tessera.io.handles import atomic_path, compression_from_suffix, compression_of, display_name, peek, readable_path
from tessera.model import typecodes
from tessera.model.labels import first_repeat, zone_labels
from tessera.model.matrix import Matrix
from tessera.model.tables import no_table, table_list_text, table_name_list, unique_names

if TYPE_CHECKING:
    from tessera.io.formats.base import ReadOptions
    from tessera.io.handles import Input

__all__ = ["check_dialect", "ENGINE", "read_csv", "streams", "write_csv", "write_frames_csv"]

# pandas compresses gzip at level 9 and xz at preset 6 by default, which
# takes minutes for a large matrix and saves little on long-form text.
_COMPRESSION_OPTIONS: dict[str, dict[str, Any]] = {
    "gzip": {"method": "gzip", "compresslevel": 1},
    "xz": {"method": "xz", "preset": 2},
}


def check_dialect(sep: str, decimal: str) -> None:
    """`ValueError` unless `sep` and `decimal` are single characters that
    cannot be mistaken for each other or for a part of a number."""
    for name, mark in (("sep", sep), ("decimal", decimal)):
        if not isinstance(mark, str) or len(mark) != 1 or mark in "0123456789+-eE\"\r\n":
            raise ValueError(f"{name} must be one character that is no part of a number (got {mark!r})")
    if sep == decimal:
        raise ValueError(f"the separator and the decimal mark must differ (both {sep!r})")


def write_csv(
    matrix: Matrix,
    path: str | os.PathLike[str],
    *,
    wide: bool = False,
    sep: str = ",",
    decimal: str = ".",
    **options: Any,
) -> None:
    """Write the long form of `to_pandas` (same options) as CSV, atomically;
    with `wide`, the square table (see the module's docstring; `tables`,
    `zones` and `origin` apply).

    `sep` separates the fields and `decimal` marks the decimals (``sep=";",
    decimal=","`` as in much of Europe). Values are written with full
    precision, so reading the file back gives the same doubles. A ``.gz``,
    ``.bz2``, ``.xz`` or ``.zst`` suffix compresses the file. With pyarrow
    installed (the ``parquet`` extra) an uncompressed long-form file with a
    decimal point is written by Arrow, several times faster.
    """
    check_dialect(sep, decimal)
    if wide:
        if options.pop("drop_zeros", False):
            raise ValueError("drop_zeros applies to long-form CSV, not to the wide form")
        frames = _wide_frames(matrix, **options)
        rows = matrix.zone_count * len(frames)
    else:
        frames = [to_pandas(matrix, **options)]
        rows = len(frames[0])
    target = os.fspath(path)
    compression = compression_from_suffix(target)
    with atomic_path(target) as tmp, config.bar(rows, "CSV") as bar:
        if compression is not None and len(frames) == 1 and (not bar.visible or not streams(target)):
            frame = frames[0]
            method = _COMPRESSION_OPTIONS.get(compression, compression)
            frame.to_csv(tmp, index=False, sep=sep, decimal=decimal, compression=method)
            bar.update(len(frame))
            return
        write_frames_csv(frames, tmp, compression, bar, sep=sep, decimal=decimal)


def _wide_frames(
    matrix: Matrix,
    *,
    tables: str | Iterable[str] | None = None,
    zones: Any = None,
    origin: str = "origin",
    destination: str | None = None,
) -> list[Any]:
    """The wide form of `matrix` as DataFrames, one per table: the table's
    name in the corner for one table, else a table and an origin column
    (the destinations are the header, so `destination` names nothing)."""
    pd = pandas_module()
    names = table_name_list(tables) or matrix.table_names
    unique_names(names, "wide CSV")
    labels = matrix.zones if zones is None else zone_labels(zones, matrix.zone_count)
    ids = [str(label) for label in labels.tolist()]
    frames = []
    for name in names:
        frame = pd.DataFrame(matrix[name], columns=ids, copy=False)
        if len(names) == 1:
            frame.insert(0, name, labels)
        else:
            frame.insert(0, origin, labels)
            frame.insert(0, "table", name)
        frames.append(frame)
    return frames


_OPENERS: dict[str, Any] = {"gzip": gzip.open, "bz2": bz2.open, "xz": lzma.open}
_OPENER_OPTIONS: dict[str, dict[str, Any]] = {"gzip": {"compresslevel": 1}, "xz": {"preset": 2}}


def streams(target: str) -> bool:
    """Whether `write_frames_csv` writes `target`: uncompressed, or compressed
    in a stream it can open (zstd is left to pandas, in one go)."""
    compression = compression_from_suffix(target)
    return compression is None or compression in _OPENERS


def write_frames_csv(
    frames: Iterable[Any],
    path: str,
    compression: str | None,
    bar: config.Bar,
    *,
    sep: str = ",",
    decimal: str = ".",
) -> None:
    """Write successive frames with the same columns as one CSV file (the header once).

    With pyarrow installed an uncompressed file with a decimal point is
    written by Arrow, which formats doubles in C++ with the shortest text
    that reads back to the same double, several times faster than pandas;
    otherwise pandas writes slices into one (compressed) stream, which moves
    the bar as it goes.
    """
    if compression is None and decimal == ".":
        try:
            import pyarrow
            import pyarrow.csv
        except ImportError:
            pass
        else:
            write_options = pyarrow.csv.WriteOptions(delimiter=sep)
            tables = arrow_tables(frames, lambda schema: pyarrow.csv.CSVWriter(path, schema, write_options=write_options))
            with contextlib.closing(tables):
                for writer, table, _ in tables:
                    for batch in table.to_batches(max_chunksize=ROWS_PER_SLICE):
                        writer.write_batch(batch)
                        bar.update(batch.num_rows)
            return
    opener = _OPENERS.get(compression or "", open)
    with opener(path, "wt", newline="", **_OPENER_OPTIONS.get(compression or "", {})) as out:
        header = True
        for frame in frames:
            for start in range(0, max(len(frame), 1) if header else len(frame), ROWS_PER_SLICE):
                part = frame.iloc[start : start + ROWS_PER_SLICE]
                part.to_csv(out, index=False, header=header, sep=sep, decimal=decimal)
                header = False
                bar.update(len(part))


# What a damaged or truncated compressed stream raises as it is read.
_DAMAGED_STREAM = (EOFError, zlib.error, lzma.LZMAError, OSError)


def read_csv(
    path: str | os.PathLike[str] | IO[bytes],
    *,
    tables: str | Iterable[str] | None = None,
    origin: str = "origin",
    destination: str = "destination",
    sep: str = ",",
    decimal: str = ".",
    **options: Any,
) -> Matrix:
    """Read a long-form or wide CSV (as `write_csv` writes them) into a `Matrix`.

    `path` is a path or a binary file object (a pipe too: the file is read
    once, from its current position). Long form from a file that can seek
    is read in chunks of rows into the matrix (twice when the zones come
    from the ids: first the two id columns alone), so the load needs the
    matrix's memory and one chunk's; a pipe or a wide table is read whole
    first. `origin` and `destination` name the
    long form's zone columns, `sep` and `decimal` the separator and decimal
    mark. Other options as for `from_pandas` (`type_codes`, `zones`,
    `zone_count`, `banner`, `run_id`), for both forms. Compression is
    recognised from the content. Raises `OSError` for a missing file,
    `ValueError` for damaged compressed data or text that is not CSV, and
    the errors of `from_pandas`.
    """
    check_dialect(sep, decimal)
    pd = pandas_module()
    name = display_name(path)
    with contextlib.ExitStack() as stack:
        if isinstance(path, (str, os.PathLike)):
            handle: IO[bytes] = stack.enter_context(open(readable_path(path), "rb"))
        elif hasattr(path, "read"):
            handle = path
        else:
            raise TypeError(f"expected a path or a binary file object, not {type(path).__name__}")
        compression = compression_of(peek(handle))
        names = table_name_list(tables)
        wanted = None if names is None else {origin, destination, *names}
        with _csv_errors(pd, path, compression, origin, destination):
            if handle.seekable():
                start = handle.tell()
                header = pd.read_csv(handle, nrows=0, compression=compression, sep=sep, decimal=decimal).columns
                handle.seek(start)
                if {origin, destination} <= set(header):
                    _check_columns(path, header, origin, destination, names)
                    chunks = _csv_chunks(pd, path, handle, start, compression, origin, destination, sep, decimal)
                    return matrix_from_chunks(chunks, origin=origin, destination=destination, tables=names, **options)
            # A pipe can be read only once, and a wide table's rows hold
            # every table: both whole.
            frame = _read_csv_frame(pd, handle, compression, wanted, sep, decimal)
    if not {origin, destination} <= set(frame.columns):
        layout = _wide_layout(frame.columns)
        if layout is not None:
            return _from_wide(frame, name, layout, names, **options)
    _check_columns(path, frame.columns, origin, destination, names)
    return from_pandas(frame, origin=origin, destination=destination, tables=names, **options)


@contextlib.contextmanager
def _csv_errors(pd: Any, path: object, compression: str | None, origin: str, destination: str) -> Iterator[None]:
    """The parser's errors in this reader's words."""
    name = display_name(path)
    try:
        yield
    except pd.errors.EmptyDataError:
        raise not_format(path, "csv", "no CSV header row (the file is empty)") from None
    except pd.errors.ParserError as exc:
        # Text, but not a table: say what was expected beside the parser's words.
        reason = f"not a long-form CSV table ({origin}, {destination}, one column per table): {str(exc).strip()}"
        raise not_format(path, "csv", reason) from None
    except ValueError as exc:
        raise not_format(path, "csv", str(exc)) from None
    except _DAMAGED_STREAM as exc:
        if compression is None:
            raise
        raise input_error(MalformedFileError, f"{name}: damaged or truncated {compression} data ({_reason(exc)})") from None


def _check_columns(path: object, columns: Any, origin: str, destination: str, names: list[str] | None) -> None:
    name = display_name(path)
    if isinstance(path, (str, os.PathLike)) and not {origin, destination} <= set(columns):
        # Binary content may decode as text with odd columns: say what it is.
        advice = misread(os.fspath(path), "csv")
        if advice is not None:
            raise input_error(MalformedFileError, f"{name}: {advice}")
    if names is not None:
        require_columns(name, (origin, destination, *names), columns)


def _csv_chunks(
    pd: Any,
    path: object,
    handle: IO[bytes],
    start: int,
    compression: str | None,
    origin: str,
    destination: str,
    sep: str,
    decimal: str,
) -> Callable[[list[str] | None], Iterator[Any]]:
    """Passes over the rows of a seekable long-form CSV file, each from `start`."""

    def chunks(columns: list[str] | None) -> Iterator[Any]:
        handle.seek(start)
        wanted = None if columns is None else set(columns)
        usecols = None if wanted is None else (lambda column: column in wanted)
        options = {"usecols": usecols, "compression": compression, "sep": sep, "decimal": decimal}
        with _csv_errors(pd, path, compression, origin, destination):
            reader = pd.read_csv(handle, chunksize=ROWS_PER_SLICE, **options)
        values = columns is None or len(columns) > 2  # not the pass over the ids alone
        with reader, config.bar(None, "CSV") if values else contextlib.nullcontext() as bar:
            while True:
                with _csv_errors(pd, path, compression, origin, destination):
                    frame = next(reader, None)
                if frame is None:
                    return
                if bar is not None:
                    bar.update(len(frame))
                yield frame

    return chunks


def _header_id(text: object) -> int | None:
    """The zone id a header cell spells, or None."""
    try:
        return int(str(text).strip())
    except ValueError:
        return None


def _destination_ids(cells: list[object]) -> list[int] | None:
    """The zone ids of a wide table's header cells, or None when one is not an id.

    pandas renames a repeated header cell "12" to "12.1": that is id 12
    again, so that the repeat is reported as such.
    """
    ids: list[int] = []
    for cell in cells:
        number = _header_id(cell)
        if number is None:
            base, dot, count = str(cell).rpartition(".")
            number = _header_id(base) if dot and count.isdigit() and base in map(str, cells) else None
            if number is None:
                return None
        ids.append(number)
    return ids


def _wide_layout(columns: Any) -> int | None:
    """How many leading columns of a wide table's header are not zone ids (1
    for one table, 2 with a table column, whose header cell must say
    "table"); None when it is not a wide table."""
    cells = list(columns)
    if len(cells) > 1 and _destination_ids(cells[1:]) is not None:
        return 1
    if len(cells) > 2 and str(cells[0]).strip().lower() == "table" and _destination_ids(cells[2:]) is not None:
        return 2
    return None


def _from_wide(
    frame: Any,
    source: str,
    lead: int,
    names: list[str] | None,
    *,
    type_codes: typecodes.TypeCodes = "D",
    zones: Any = None,
    zone_count: int | None = None,
    banner: str | None = None,
    run_id: str | None = None,
) -> Matrix:
    """A matrix from a wide table whose first `lead` columns are a table column
    (when 2) and the origin ids; the other columns are the destinations."""
    columns = list(frame.columns)
    destinations = np.array(_destination_ids(columns[lead:]), dtype=np.int64)
    origins = frame.iloc[:, lead - 1].to_numpy()
    if lead == 2:
        table_of_row = frame.iloc[:, 0].astype(str).to_numpy()
        found = list(dict.fromkeys(table_of_row.tolist()))
    else:
        corner = str(columns[0])
        found = ["table" if corner.startswith("Unnamed: ") else corner]
        table_of_row = np.full(len(frame), found[0], dtype=object)
    for wanted in names or ():
        if wanted not in found:
            raise no_table(wanted, found, source)
    chosen = names or found
    codes = typecodes.resolve(chosen, type_codes)
    labels, n, origin_at, destination_at = zone_positions(origins, destinations, zones, zone_count, "origin", "destination")
    repeated = first_repeat(destination_at)
    if repeated is not None:
        raise input_error(MalformedFileError, f"{source}: destination {_label(labels, repeated)} occurs more than once in the header row")
    try:
        values: npt.NDArray[np.float64] = frame.iloc[:, lead:].to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        raise input_error(MalformedFileError, f"{source}: the wide table holds cells that are not numbers") from None
    matrix = Matrix.create(n, list(zip(chosen, codes)), banner, run_id)
    for index, table in enumerate(chosen, start=1):
        rows = np.flatnonzero(table_of_row == table)
        repeated = first_repeat(origin_at[rows])
        if repeated is not None:
            raise input_error(MalformedFileError, f"{source}: origin {_label(labels, repeated)} occurs more than once in table {table!r}")
        matrix[index][np.ix_(origin_at[rows], destination_at)] = values[rows]
    if labels is not None:
        matrix.zones = labels
    return matrix


def _label(labels: npt.NDArray[np.int64] | None, position: int) -> int:
    """The zone id at a 0-based position (positions are ids 1..n without labels)."""
    return position + 1 if labels is None else int(labels[position])


def _reason(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def _read_csv_frame(
    pd: Any, handle: IO[bytes], compression: str | None, wanted: set[str] | None, sep: str, decimal: str
) -> Any:
    # With tables named, long form reads only its columns; the columns of a
    # wide table (its first two and the zone ids) are kept, its tables being
    # rows. pandas asks about the header's cells in order.
    first: list[object] = []

    def keep(column: object) -> bool:
        if len(first) < 2 and column not in first:
            first.append(column)
        return column in first or _header_id(column) is not None or column in (wanted or ())

    usecols = None if wanted is None else keep
    options = {"usecols": usecols, "compression": compression, "sep": sep, "decimal": decimal}
    if not config.visible():
        return pd.read_csv(handle, **options)
    parts = []
    with config.bar(None, "CSV") as bar:
        for part in pd.read_csv(handle, chunksize=ROWS_PER_SLICE, **options):
            parts.append(part)
            bar.update(len(part))
    if len(parts) == 1:
        return parts[0]
    return pd.concat(parts, ignore_index=True, copy=False) if parts else pd.DataFrame()


class CsvEngine:
    """Long-form CSV, plain or compressed."""

    def read(self, source: Input, options: ReadOptions) -> Matrix:
        """Read long-form CSV from an opened input, read once from its start."""
        type_codes = "D" if options.type_codes is None else options.type_codes
        dialect = options.columns("origin", "destination", "sep", "decimal")
        with source.stream() as stream:
            return read_csv(stream, tables=options.tables, type_codes=type_codes, **options.zones(), **dialect)

    def write(self, matrix: Matrix, target: str | os.PathLike[str], **options: Any) -> None:
        """Write `matrix` at `target` with `write_csv`."""
        write_csv(matrix, target, **options)


ENGINE = CsvEngine()
