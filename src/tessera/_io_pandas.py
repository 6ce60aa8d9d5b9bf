"""Long-form tables: pandas DataFrames, CSV and Parquet (``pandas``/``parquet`` extras).

Long form is one row per origin-destination pair with the columns origin,
destination and one column per table, the layout that spreadsheets,
databases and spatial-interaction tools exchange. The origin and
destination columns hold zone labels (the matrix's `zones`, 1..n unless
set); on import, labels are mapped back to positions through `zones`, so a
zone system numbered with gaps never shifts. CSV and Parquet go through the
same DataFrame path.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _typecodes
from ._atomic import atomic_path
from ._extras import require
from ._formats import compression_of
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
    indexes = [matrix._index(name) for name in names]
    labels = matrix.zones if zones is None else _zone_labels(zones, matrix.zone_count)
    n = matrix.zone_count
    columns = [matrix[index].reshape(-1) for index in indexes]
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
    if values.dtype.kind in "iu":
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
    zones: ZoneLabels | Literal["infer"] | None = None,
    zone_count: int | None = None,
    banner: str | None = None,
    run_id: str | None = None,
) -> Matrix:
    """A matrix from a long-form DataFrame.

    `frame` has an `origin` and a `destination` column and one numeric
    column per table (`tables` picks and orders them; default: every other
    column). Pairs that do not occur are zero.

    Zone labels map to positions through `zones` (one distinct label per
    zone, in position order); the result carries those labels.
    ``zones="infer"`` takes the distinct labels of both columns, sorted (a
    zone that occurs in no pair is then missing). Without `zones` the
    labels must be the zone numbers 1..n themselves, with n = `zone_count`
    or else the largest label.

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
    if isinstance(zones, str):
        if zones != "infer":
            raise ValueError(f"zones must be a sequence of zone labels or 'infer' (got {zones!r})")
        both = np.concatenate([_integer_labels(raw_origins, origin), _integer_labels(raw_destinations, destination)])
        zones = _distinct(both)
        if zones.size == 0:
            raise ValueError("cannot infer zones from an empty frame")
    if zones is not None:
        labels = _zone_labels(zones, len(zones))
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
                raise ValueError("an empty frame needs zone_count or zones")
            zone_count = int(max(origin_numbers.max(), destination_numbers.max()))
        n = zone_count
        for column, numbers in ((origin, origin_numbers), (destination, destination_numbers)):
            outside = (numbers < 1) | (numbers > n)
            if outside.any():
                raise ValueError(
                    f"{column} zone {int(numbers[outside][0])} is outside 1..{n}; "
                    "pass zones= to map zone labels to positions"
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
    with atomic_path(target) as tmp:
        if not _write_csv_with_arrow(frame, tmp, compression):
            method = _COMPRESSION_OPTIONS.get(compression or "", compression)
            frame.to_csv(tmp, index=False, compression=method)


def _write_csv_with_arrow(frame: Any, path: str, compression: str | None) -> bool:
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
    pyarrow.csv.write_csv(pyarrow.Table.from_pandas(frame, preserve_index=False), path)
    return True


def read_csv(
    path: str | os.PathLike[str],
    *,
    tables: str | Iterable[str] | None = None,
    origin: str = "origin",
    destination: str = "destination",
    **options: Any,
) -> Matrix:
    """Read a long-form CSV (as `write_csv` writes it) into a `Matrix`.

    Other options as for `from_pandas` (`type_codes`, `zones`,
    `zone_count`, `banner`, `run_id`). Compression is recognised from the
    content. Raises `OSError` for a missing file and the errors of
    `from_pandas`.
    """
    pd = _pandas()
    source = os.fspath(path)
    with open(source, "rb") as probe:
        compression = compression_of(probe.read(8)) or "infer"
    names = _table_name_list(tables)
    usecols = None
    if names is not None:
        header = pd.read_csv(source, nrows=0, compression=compression).columns
        for name in (origin, destination, *names):
            if name not in header:
                raise KeyError(f"{source}: no column {name!r} (columns: {', '.join(map(str, header))})")
        usecols = [origin, destination, *names]
    frame = pd.read_csv(source, usecols=usecols, compression=compression)
    return from_pandas(frame, origin=origin, destination=destination, tables=names, **options)


def write_parquet(matrix: Matrix, path: str | os.PathLike[str], **options: Any) -> None:
    """Write the long form of `to_pandas` (same options) as Parquet, atomically."""
    require("pyarrow", "parquet", "Parquet support")
    frame = to_pandas(matrix, **options)
    with atomic_path(path) as tmp:
        frame.to_parquet(tmp, index=False)


def read_parquet(
    path: str | os.PathLike[str],
    *,
    tables: str | Iterable[str] | None = None,
    origin: str = "origin",
    destination: str = "destination",
    **options: Any,
) -> Matrix:
    """Read a long-form Parquet file into a `Matrix` (options as `read_csv`)."""
    pd = _pandas()
    require("pyarrow", "parquet", "Parquet support")
    import pyarrow.parquet

    source = os.fspath(path)
    names = _table_name_list(tables)
    columns = None
    if names is not None:
        header = pyarrow.parquet.read_schema(source).names
        for name in (origin, destination, *names):
            if name not in header:
                raise KeyError(f"{source}: no column {name!r} (columns: {', '.join(header)})")
        columns = [origin, destination, *names]
    frame = pd.read_parquet(source, columns=columns)
    return from_pandas(frame, origin=origin, destination=destination, tables=names, **options)
