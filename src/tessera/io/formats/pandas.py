"""Long form in memory: pandas DataFrames (the ``pandas`` extra).

Long form is one row per origin-destination pair with the columns origin,
destination and one column per table, the layout that spreadsheets,
databases and spatial-interaction tools exchange. The origin and
destination columns hold zone labels (the matrix's `zones`, 1..n unless
set). On import the zones are the distinct ids found in the data, unless
given (`zones`) or declared to be the positions 1..n (`zone_count`), so a
zone system numbered with gaps never shifts. CSV and Parquet files are this
long form on disk and go through these two functions.
"""

from __future__ import annotations

from collections.abc import Callable, Generator, Iterable
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from tessera.config import track
from tessera.errors import ColumnNotFoundError, input_error, require
from tessera.model import typecodes
from tessera.model.labels import ZoneLabels, distinct, first_repeat, keep_zone_rows, zone_labels
from tessera.model.matrix import Matrix
from tessera.model.tables import check_zone_count, table_name_list, unique_names
from tessera.model.typecodes import TypeCodes

__all__ = [
    "ROWS_PER_SLICE",
    "arrow_tables",
    "from_pandas",
    "integer_labels",
    "label_positions",
    "number_positions",
    "pandas_module",
    "require_columns",
    "to_pandas",
    "zone_positions",
]

# Rows per slice when a bar shows progress: large enough that slicing costs
# nothing next to formatting or encoding the values.
ROWS_PER_SLICE = 1 << 20


def pandas_module() -> Any:
    """pandas, or `MissingExtraError` naming the extra that installs it."""
    return require("pandas", "pandas", "DataFrame, CSV and Parquet support")


def require_columns(source: str, wanted: Iterable[str], columns: Any) -> None:
    """`KeyError` naming `source` and its `columns` for the first `wanted` column it lacks."""
    for column in wanted:
        if column not in columns:
            raise input_error(ColumnNotFoundError, f"{source}: no column {column!r} (columns: {', '.join(map(str, columns))})")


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
    in every exported table are left out (NaN counts as non-zero), except
    that an origin with no other row keeps its diagonal pair, so that every
    zone comes back from the file. Raises
    `ValueError` when table names repeat or clash with the zone columns.
    """
    pd = pandas_module()
    names = table_name_list(tables) or matrix.table_names
    unique_names(names, "DataFrame columns")
    for name in names:
        if name in (origin, destination):
            raise ValueError(f"table name {name!r} clashes with a zone column; rename the zone columns")
    labels = matrix.zones if zones is None else zone_labels(zones, matrix.zone_count)
    n = matrix.zone_count
    columns = [matrix[name].reshape(-1) for name in names]
    origins = np.repeat(labels, n)
    destinations = np.tile(labels, n)
    if drop_zeros:
        keep = np.zeros(n * n, dtype=bool)
        for column in columns:
            keep |= column != 0
        keep_zone_rows(keep.reshape(n, n), 0)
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


def zone_positions(
    raw_origins: npt.NDArray[Any],
    raw_destinations: npt.NDArray[Any],
    zones: ZoneLabels | Literal["infer", "positions"] | None,
    zone_count: int | None,
    origin: str = "origin",
    destination: str = "destination",
) -> tuple[npt.NDArray[np.int64] | None, int, npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The zones of long-form ids: (labels or None for positions, zone
    count, 0-based positions of the origins and of the destinations), by
    the rules of `from_pandas` (`origin` and `destination` name the ids in
    messages)."""
    labels: npt.NDArray[np.int64] | None = None
    if zones is None:
        zones = "infer" if zone_count is None else "positions"
    if isinstance(zones, str) and zones not in ("infer", "positions"):
        raise ValueError(f"zones must be a sequence of zone labels, 'infer' or 'positions' (got {zones!r})")
    if isinstance(zones, str) and zones == "infer":
        both = np.concatenate([_integer_labels(raw_origins, origin), _integer_labels(raw_destinations, destination)])
        zones = distinct(both)
        if zones.size == 0:
            raise ValueError("no rows to take the zones from; give the zone count")
    if not isinstance(zones, str):
        labels = zone_labels(zones, check_zone_count(len(zones), "zones"))
        if zone_count is not None and zone_count != labels.size:
            raise ValueError(f"zone_count {zone_count} disagrees with {labels.size} zone labels")
        n = labels.size
        pd = pandas_module()
        index = pd.Index(labels)
        origin_pos = label_positions(index, raw_origins, origin)
        destination_pos = label_positions(index, raw_destinations, destination)
    else:
        origin_numbers = _integer_labels(raw_origins, origin)
        destination_numbers = _integer_labels(raw_destinations, destination)
        if zone_count is None:
            if origin_numbers.size == 0:
                raise ValueError("no rows to take the zones from; give the zone count")
            zone_count = int(max(origin_numbers.max(), destination_numbers.max()))
        n = check_zone_count(zone_count, "zone_count")
        origin_pos = number_positions(origin_numbers, n, origin)
        destination_pos = number_positions(destination_numbers, n, destination)
    return labels, n, origin_pos, destination_pos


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
            raise input_error(ColumnNotFoundError, f"no {column!r} column (columns: {', '.join(map(str, frame.columns))})")
    if tables is None:
        names = [str(c) for c in frame.columns if c not in (origin, destination)]
    else:
        names = table_name_list(tables) or []
        for name in names:
            if name not in frame.columns:
                raise input_error(ColumnNotFoundError, f"no column {name!r} for table {name!r}")
    if not names:
        raise ValueError("no table columns besides the origin and destination columns")
    codes = typecodes.resolve(names, type_codes)
    raw_origins = frame[origin].to_numpy()
    raw_destinations = frame[destination].to_numpy()
    labels, n, origin_pos, destination_pos = zone_positions(
        raw_origins, raw_destinations, zones, zone_count, origin, destination
    )
    cells = origin_pos * n + destination_pos
    repeated = first_repeat(cells)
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


def arrow_tables(frames: Iterable[Any], open_writer: Callable[[Any], Any]) -> Generator[tuple[Any, Any, bool], None, None]:
    """(writer, table, first) for each frame as an Arrow table, the writer
    opened by `open_writer` on the first table's schema and closed at the end
    (close the generator to close it early)."""
    import pyarrow

    writer = None
    try:
        for frame in frames:
            table = pyarrow.Table.from_pandas(frame, preserve_index=False)
            first = writer is None
            if first:
                writer = open_writer(table.schema)
            yield writer, table, first
    finally:
        if writer is not None:
            writer.close()


# For the readers that scatter long form into a matrix a chunk at a time.
integer_labels = _integer_labels


def label_positions(index: Any, values: npt.NDArray[Any], column: str) -> npt.NDArray[np.int64]:
    """The 0-based positions in `index` (the zone labels) of a column's zones."""
    found = index.get_indexer(values)
    if (found < 0).any():
        missing = values[found < 0][0]
        label = missing.item() if isinstance(missing, np.generic) else missing
        raise ValueError(f"{column} zone {label!r} is not among the given zones")
    positions: npt.NDArray[np.int64] = found.astype(np.int64)
    return positions


def number_positions(numbers: npt.NDArray[np.int64], n: int, column: str) -> npt.NDArray[np.int64]:
    """The 0-based positions of a column's zone numbers 1..n."""
    outside = (numbers < 1) | (numbers > n)
    if outside.any():
        raise ValueError(
            f"{column} zone {int(numbers[outside][0])} is outside 1..{n}; "
            "without a zone count the zones are taken from the data"
        )
    return numbers - 1
