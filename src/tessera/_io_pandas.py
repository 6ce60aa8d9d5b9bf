"""Long-form tables: pandas DataFrames, CSV and Parquet (``pandas``/``parquet`` extras).

Long form is one row per origin-destination pair with the columns origin,
destination and one column per table, the layout that spreadsheets,
databases and spatial-interaction tools exchange. The origin and
destination columns hold zone labels (the matrix's `zones`, 1..n unless
set). On import the zones are the distinct ids found in the data, unless
given (`zones`) or declared to be the positions 1..n (`zone_count`), so a
zone system numbered with gaps never shifts. CSV and Parquet go through the
same DataFrame path; CSV also comes from pipes and compressed streams.
"""

from __future__ import annotations

import bz2
import contextlib
import gzip
import lzma
import os
import zlib
from collections.abc import Iterable
from typing import IO, Any, Literal

import numpy as np
import numpy.typing as npt

from . import _typecodes
from ._atomic import atomic_path
from ._extras import require
from . import _progress
from ._formats import check_zone_count, compression_of, source_name
from ._matrix import Matrix, _table_name_list, _unique_names
from ._progress import track
from ._typecodes import TypeCodes
from ._zones import ZoneLabels
from ._zones import distinct as _distinct
from ._zones import first_repeat as _first_repeat
from ._zones import zone_labels as _zone_labels

__all__ = ["from_pandas", "read_csv", "read_parquet", "to_pandas", "write_csv", "write_parquet"]

_COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd"}
# pandas compresses gzip at level 9 and xz at preset 6 by default, which
# takes minutes for a large matrix and saves little on long-form text.
_COMPRESSION_OPTIONS: dict[str, dict[str, Any]] = {
    "gzip": {"method": "gzip", "compresslevel": 1},
    "xz": {"method": "xz", "preset": 2},
}


def _pandas() -> Any:
    return require("pandas", "pandas", "DataFrame, CSV and Parquet support")


def to_pandas(
    matrix: Matrix,
    *,
    tables: str | Iterable[str] | None = None,
    zones: ZoneLabels | None = None,
    drop_zeros: bool = False,
    origin: str = "origin",
    destination: str = "destination",
) -> Any:
    """The matrix in long form: a DataFrame with one row per (origin, destination).

    Columns: `origin` and `destination` (zone labels: `zones`, else the
    matrix's own), then one float64 column per table. Rows go origin by
    origin, destinations in order. With `drop_zeros` the pairs that are zero
    in every exported table are left out (NaN counts as non-zero). Raises
    `ValueError` when table names repeat or clash with the zone columns.
    """
    pd = _pandas()
    names = _table_name_list(tables) or matrix.table_names
    _unique_names(names, "DataFrame columns")
    for name in names:
        if name in (origin, destination):
            raise ValueError(f"table name {name!r} clashes with a zone column; rename the zone columns")
    labels = matrix.zones if zones is None else _zone_labels(zones, matrix.zone_count)
    n = matrix.zone_count
    columns = [matrix[name].reshape(-1) for name in names]
    origins = np.repeat(labels, n)
    destinations = np.tile(labels, n)
    if drop_zeros:
        keep = np.zeros(n * n, dtype=bool)
        for column in columns:
            keep |= column != 0
        origins, destinations = origins[keep], destinations[keep]
        columns = [column[keep] for column in columns]
    frame: dict[str, npt.NDArray[Any]] = {origin: origins, destination: destinations}
    frame.update(zip(names, columns))
    return pd.DataFrame(frame, copy=False)


def _integer_labels(values: npt.NDArray[Any], column: str) -> npt.NDArray[np.int64]:
    if values.dtype.kind in "iu" or values.size == 0:
        return values.astype(np.int64)
    if values.dtype.kind == "f":
        whole = np.isfinite(values) & (values == np.round(values))
        if whole.all():
            return values.astype(np.int64)
        bad = values[~whole][0].item()
        raise ValueError(f"{column} zone {bad!r} is not an integer zone number")
    raise ValueError(f"the {column} column must hold integer zone numbers (got {values.dtype})")


def from_pandas(
    frame: Any,
    *,
    origin: str = "origin",
    destination: str = "destination",
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodes = "D",
    zones: ZoneLabels | Literal["infer", "positions"] | None = None,
    zone_count: int | None = None,
    banner: str | None = None,
    run_id: str | None = None,
) -> Matrix:
    """A matrix from a long-form DataFrame.

    `frame` has an `origin` and a `destination` column and one numeric
    column per table (`tables` picks and orders them; default: every other
    column). Pairs that do not occur are zero.

    The origin and destination columns hold zone ids. By default (or with
    ``zones="infer"``) the zones are the distinct ids of both columns,
    sorted, and the result carries them as its zone labels (a zone that
    occurs in no pair is then missing). `zones` may list the labels (one
    distinct label per zone, in position order). With `zone_count` (and no
    `zones`), or with ``zones="positions"``, the ids are the zone positions
    1..n themselves, n = `zone_count` or else the largest id; so a matrix
    written with ``drop_zeros`` comes back with all its zones.

    Raises `KeyError` for missing columns; `ValueError` for labels not in
    `zones` or outside 1..n, non-integer labels, or a pair that occurs twice.
    """
    for column in (origin, destination):
        if column not in frame.columns:
            raise KeyError(f"no {column!r} column (columns: {', '.join(map(str, frame.columns))})")
    if tables is None:
        names = [str(c) for c in frame.columns if c not in (origin, destination)]
    else:
        names = _table_name_list(tables) or []
        for name in names:
            if name not in frame.columns:
                raise KeyError(f"no column {name!r} for table {name!r}")
    if not names:
        raise ValueError("no table columns besides the origin and destination columns")
    codes = _typecodes.resolve(names, type_codes)
    raw_origins = frame[origin].to_numpy()
    raw_destinations = frame[destination].to_numpy()
    labels: npt.NDArray[np.int64] | None = None
    if zones is None:
        zones = "infer" if zone_count is None else "positions"
    if isinstance(zones, str) and zones not in ("infer", "positions"):
        raise ValueError(f"zones must be a sequence of zone labels, 'infer' or 'positions' (got {zones!r})")
    if isinstance(zones, str) and zones == "infer":
        both = np.concatenate([_integer_labels(raw_origins, origin), _integer_labels(raw_destinations, destination)])
        zones = _distinct(both)
        if zones.size == 0:
            raise ValueError("no rows to take the zones from; give the zone count")
    if not isinstance(zones, str):
        labels = _zone_labels(zones, check_zone_count(len(zones), "zones"))
        if zone_count is not None and zone_count != labels.size:
            raise ValueError(f"zone_count {zone_count} disagrees with {labels.size} zone labels")
        n = labels.size
        pd = _pandas()
        index = pd.Index(labels)
        positions = []
        for column, values in ((origin, raw_origins), (destination, raw_destinations)):
            found = index.get_indexer(values)
            if (found < 0).any():
                missing = values[found < 0][0]
                label = missing.item() if isinstance(missing, np.generic) else missing
                raise ValueError(f"{column} zone {label!r} is not among the given zones")
            positions.append(found.astype(np.int64))
        origin_pos, destination_pos = positions
    else:
        origin_numbers = _integer_labels(raw_origins, origin)
        destination_numbers = _integer_labels(raw_destinations, destination)
        if zone_count is None:
            if origin_numbers.size == 0:
                raise ValueError("no rows to take the zones from; give the zone count")
            zone_count = int(max(origin_numbers.max(), destination_numbers.max()))
        n = check_zone_count(zone_count, "zone_count")
        for column, numbers in ((origin, origin_numbers), (destination, destination_numbers)):
            outside = (numbers < 1) | (numbers > n)
            if outside.any():
                raise ValueError(
                    f"{column} zone {int(numbers[outside][0])} is outside 1..{n}; "
                    "without a zone count the zones are taken from the data"
                )
        origin_pos, destination_pos = origin_numbers - 1, destination_numbers - 1
    cells = origin_pos * n + destination_pos
    repeated = _first_repeat(cells)
    if repeated is not None:
        first = labels if labels is not None else np.arange(1, n + 1)
        raise ValueError(
            f"the pair origin {int(first[repeated // n])}, destination {int(first[repeated % n])} occurs more than once"
        )
    matrix = Matrix.create(n, list(zip(names, codes)), banner, run_id)
    for position, name in enumerate(track(names, total=len(names), desc="import"), start=1):
        try:
            values = np.asarray(frame[name].to_numpy(), dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"column {name!r} does not hold numbers") from None
        # The table is a view of zeros; only the listed cells change.
        matrix[position].reshape(-1)[cells] = values
    if labels is not None:
        matrix.zones = labels
    return matrix


def _compression(path: str) -> str | None:
    return _COMPRESSION_SUFFIXES.get(os.path.splitext(path)[1].lower())


def write_csv(matrix: Matrix, path: str | os.PathLike[str], **options: Any) -> None:
    """Write the long form of `to_pandas` (same options) as CSV, atomically.

    Values are written with full precision, so reading the file back gives
    the same doubles. A ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` suffix
    compresses the file. With pyarrow installed (the ``parquet`` extra) an
    uncompressed file is written by Arrow, several times faster.
    """
    frame = to_pandas(matrix, **options)
    target = os.fspath(path)
    compression = _compression(target)
    with atomic_path(target) as tmp, _progress.bar(len(frame), "CSV") as bar:
        if _write_csv_with_arrow(frame, tmp, compression, bar):
            return
        method = _COMPRESSION_OPTIONS.get(compression or "", compression)
        if not bar.visible or compression == "zstd":
            frame.to_csv(tmp, index=False, compression=method)
            bar.update(len(frame))
            return
        # In slices, to move the bar; one compressed stream throughout.
        opener = _OPENERS.get(compression or "", open)
        with opener(tmp, "wt", newline="", **_OPENER_OPTIONS.get(compression or "", {})) as out:
            for start in range(0, max(len(frame), 1), _ROWS_PER_SLICE):
                part = frame.iloc[start : start + _ROWS_PER_SLICE]
                part.to_csv(out, index=False, header=start == 0)
                bar.update(len(part))


# Rows per slice when a bar shows progress: large enough that slicing costs
# nothing next to formatting the values.
_ROWS_PER_SLICE = 1 << 20
_OPENERS: dict[str, Any] = {"gzip": gzip.open, "bz2": bz2.open, "xz": lzma.open}
_OPENER_OPTIONS: dict[str, dict[str, Any]] = {"gzip": {"compresslevel": 1}, "xz": {"preset": 2}}


def _write_csv_with_arrow(frame: Any, path: str, compression: str | None, bar: _progress.Bar) -> bool:
    """Write `frame` with pyarrow's CSV writer when it is installed; False if not.

    Arrow formats doubles in C++ with the shortest text that reads back to
    the same double, several times faster than pandas' formatting.
    """
    if compression is not None:
        # Arrow's compressed streams are far slower than pandas' here.
        return False
    try:
        import pyarrow
        import pyarrow.csv
    except ImportError:
        return False
    table = pyarrow.Table.from_pandas(frame, preserve_index=False)
    with pyarrow.csv.CSVWriter(path, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=_ROWS_PER_SLICE):
            writer.write_batch(batch)
            bar.update(batch.num_rows)
    return True


# What a damaged or truncated compressed stream raises as it is read.
_DAMAGED_STREAM = (EOFError, zlib.error, lzma.LZMAError, OSError)


def _peek(handle: IO[bytes]) -> bytes:
    """The first bytes of `handle`, which stays where it was."""
    peek = getattr(handle, "peek", None)
    if peek is not None:
        head: bytes = peek(8)[:8]
        return head
    if handle.seekable():
        position = handle.tell()
        head = handle.read(8)
        handle.seek(position)
        return head
    return b""


def read_csv(
    path: str | os.PathLike[str] | IO[bytes],
    *,
    tables: str | Iterable[str] | None = None,
    origin: str = "origin",
    destination: str = "destination",
    **options: Any,
) -> Matrix:
    """Read a long-form CSV (as `write_csv` writes it) into a `Matrix`.

    `path` is a path or a binary file object (a pipe too: the file is read
    once, from its current position). Other options as for `from_pandas`
    (`type_codes`, `zones`, `zone_count`, `banner`, `run_id`). Compression
    is recognised from the content. Raises `OSError` for a missing file,
    `ValueError` for damaged compressed data or text that is not CSV, and
    the errors of `from_pandas`.
    """
    pd = _pandas()
    name = source_name(path)
    with contextlib.ExitStack() as stack:
        if isinstance(path, (str, os.PathLike)):
            handle: IO[bytes] = stack.enter_context(open(os.fspath(path), "rb"))
        else:
            handle = path
        compression = compression_of(_peek(handle))
        names = _table_name_list(tables)
        wanted = None if names is None else {origin, destination, *names}
        try:
            frame = _read_csv_frame(pd, handle, compression, wanted)
        except pd.errors.EmptyDataError:
            raise ValueError(f"{name}: no CSV header row (the file is empty)") from None
        except ValueError as exc:
            raise ValueError(f"{name}: {exc}") from None
        except _DAMAGED_STREAM as exc:
            if compression is None:
                raise
            raise ValueError(f"{name}: damaged or truncated {compression} data ({_reason(exc)})") from None
    if names is not None:
        for column in (origin, destination, *names):
            if column not in frame.columns:
                raise KeyError(f"{name}: no column {column!r} (columns: {', '.join(map(str, frame.columns))})")
    return from_pandas(frame, origin=origin, destination=destination, tables=names, **options)


def _reason(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def _read_csv_frame(pd: Any, handle: IO[bytes], compression: str | None, wanted: set[str] | None) -> Any:
    usecols = None if wanted is None else (lambda column: column in wanted)
    if not _progress.visible():
        return pd.read_csv(handle, usecols=usecols, compression=compression)
    parts = []
    with _progress.bar(None, "CSV") as bar:
        for part in pd.read_csv(handle, usecols=usecols, compression=compression, chunksize=_ROWS_PER_SLICE):
            parts.append(part)
            bar.update(len(part))
    if len(parts) == 1:
        return parts[0]
    return pd.concat(parts, ignore_index=True, copy=False) if parts else pd.DataFrame()


def write_parquet(matrix: Matrix, path: str | os.PathLike[str], **options: Any) -> None:
    """Write the long form of `to_pandas` (same options) as Parquet, atomically."""
    require("pyarrow", "parquet", "Parquet support")
    import pyarrow
    import pyarrow.parquet

    frame = to_pandas(matrix, **options)
    table = pyarrow.Table.from_pandas(frame, preserve_index=False)
    with atomic_path(path, seekable=True) as tmp, _progress.bar(len(frame), "Parquet") as bar:
        with pyarrow.parquet.ParquetWriter(tmp, table.schema) as writer:
            for start in range(0, max(table.num_rows, 1), _ROWS_PER_SLICE):
                part = table.slice(start, _ROWS_PER_SLICE)
                writer.write_table(part)
                bar.update(part.num_rows)


def read_parquet(
    path: str | os.PathLike[str] | IO[bytes],
    *,
    tables: str | Iterable[str] | None = None,
    origin: str = "origin",
    destination: str = "destination",
    **options: Any,
) -> Matrix:
    """Read a long-form Parquet file into a `Matrix` (options as `read_csv`).

    `path` is a path or a seekable binary file object. Raises `ValueError`
    for a file that is not Parquet.
    """
    _pandas()
    require("pyarrow", "parquet", "Parquet support")
    import pyarrow
    import pyarrow.parquet

    name = source_name(path)
    source: Any = os.fspath(path) if isinstance(path, (str, os.PathLike)) else path
    names = _table_name_list(tables)
    try:
        parquet = pyarrow.parquet.ParquetFile(source)
    except pyarrow.ArrowInvalid as exc:
        raise ValueError(f"{name}: not a Parquet file ({exc})") from None
    with parquet:
        columns = None
        if names is not None:
            header = parquet.schema_arrow.names
            for column in (origin, destination, *names):
                if column not in header:
                    raise KeyError(f"{name}: no column {column!r} (columns: {', '.join(header)})")
            columns = [origin, destination, *names]
        try:
            with _progress.bar(parquet.metadata.num_rows, "Parquet") as bar:
                if not bar.visible:
                    table = parquet.read(columns=columns)
                else:
                    batches = []
                    for batch in parquet.iter_batches(columns=columns):
                        batches.append(batch)
                        bar.update(batch.num_rows)
                    table = pyarrow.Table.from_batches(batches) if batches else parquet.read(columns=columns)
        except (pyarrow.ArrowInvalid, OSError) as exc:
            raise ValueError(f"{name}: damaged Parquet data ({exc})") from None
        frame = table.to_pandas()
    return from_pandas(frame, origin=origin, destination=destination, tables=names, **options)
