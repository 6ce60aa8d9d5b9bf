"""Long form read a chunk of rows at a time straight into a matrix.

A long-form file holds (2 + tables) numbers per pair; read whole into a
DataFrame it takes more memory than the matrix it becomes, and pandas'
copies on the way take more again. Here the rows come in chunks, each one
scattered into the matrix and dropped, so a load needs the matrix plus one
chunk. The zones must be known before the first value lands: when they are
to be inferred from the ids (or the zone count from the largest id), a first
pass reads the two id columns alone. The rules and messages are those of
`from_pandas`, which this gives the same matrix as.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from tessera.errors import ColumnNotFoundError, input_error
from tessera.io.formats.pandas import integer_labels, label_positions, number_positions, pandas_module
from tessera.model import typecodes
from tessera.model.labels import ZoneLabels, distinct, first_repeat, zone_labels
from tessera.model.matrix import Matrix
from tessera.model.tables import check_zone_count, table_name_list
from tessera.model.typecodes import TypeCodes

__all__ = ["Chunks", "matrix_from_chunks"]

# One pass over the file: the DataFrames of its rows, with the columns named
# (None: every column).
Chunks = Callable[[list[str] | None], Iterator[Any]]


def matrix_from_chunks(
    chunks: Chunks,
    *,
    origin: str = "origin",
    destination: str = "destination",
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodes = "D",
    zones: ZoneLabels | str | None = None,
    zone_count: int | None = None,
    banner: str | None = None,
    run_id: str | None = None,
) -> Matrix:
    """What `from_pandas` gives for the rows of `chunks` put together."""
    names = table_name_list(tables)
    columns = None if names is None else [origin, destination, *names]
    if zones is None:
        zones = "infer" if zone_count is None else "positions"
    if isinstance(zones, str) and zones not in ("infer", "positions"):
        raise ValueError(f"zones must be a sequence of zone labels, 'infer' or 'positions' (got {zones!r})")
    labels: npt.NDArray[np.int64] | None = None
    if isinstance(zones, str) and (zones == "infer" or zone_count is None):
        seen_ids = _ids(chunks, origin, destination, zones == "infer")
        if seen_ids.size == 0:
            raise ValueError("no rows to take the zones from; give the zone count")
        if zones == "infer":
            zones = seen_ids
        else:
            zone_count = int(seen_ids.max())
    if not isinstance(zones, str):
        labels = zone_labels(zones, check_zone_count(len(zones), "zones"))
        if zone_count is not None and zone_count != labels.size:
            raise ValueError(f"zone_count {zone_count} disagrees with {labels.size} zone labels")
        n = labels.size
    else:
        assert zone_count is not None
        n = check_zone_count(zone_count, "zone_count")
    index = None if labels is None else pandas_module().Index(labels)
    matrix: Matrix | None = None
    filled = np.zeros(n * n, dtype=bool)
    repeated: int | None = None
    for frame in chunks(columns):
        if matrix is None:
            _zone_columns(frame, origin, destination)
            if names is None:
                names = [str(c) for c in frame.columns if c not in (origin, destination)]
            if not names:
                raise ValueError("no table columns besides the origin and destination columns")
            codes = typecodes.resolve(names, type_codes)
            matrix = Matrix.create(n, list(zip(names, codes)), banner, run_id)
        assert names is not None
        cells = _cells(frame, origin, destination, n, index)
        # The smallest pair given twice, as a whole read reports it.
        twice = [cell for cell in (repeated, first_repeat(cells)) if cell is not None]
        again = filled[cells]
        if again.any():
            twice.append(int(cells[again].min()))
        repeated = min(twice) if twice else None
        filled[cells] = True
        for position, name in enumerate(names, start=1):
            try:
                values = np.asarray(frame[name].to_numpy(), dtype=np.float64)
            except (TypeError, ValueError):
                raise ValueError(f"column {name!r} does not hold numbers") from None
            matrix[position].reshape(-1)[cells] = values
    if matrix is None:
        raise ValueError("no table columns besides the origin and destination columns")
    if repeated is not None:
        first = labels if labels is not None else np.arange(1, n + 1)
        raise ValueError(
            f"the pair origin {int(first[repeated // n])}, destination {int(first[repeated % n])} occurs more than once"
        )
    if labels is not None:
        matrix.zones = labels
    return matrix


def _ids(chunks: Chunks, origin: str, destination: str, every: bool) -> npt.NDArray[np.int64]:
    """The distinct zone ids of both columns (`every`), else the largest alone."""
    found = np.empty(0, dtype=np.int64)
    for frame in chunks([origin, destination]):
        _zone_columns(frame, origin, destination)
        ids = np.concatenate(
            [integer_labels(frame[origin].to_numpy(), origin), integer_labels(frame[destination].to_numpy(), destination)]
        )
        if ids.size:
            found = distinct(np.concatenate([found, distinct(ids) if every else ids.max(keepdims=True)]))
    return found


def _zone_columns(frame: Any, origin: str, destination: str) -> None:
    for column in (origin, destination):
        if column not in frame.columns:
            raise input_error(ColumnNotFoundError, f"no {column!r} column (columns: {', '.join(map(str, frame.columns))})")


def _cells(frame: Any, origin: str, destination: str, n: int, index: Any) -> npt.NDArray[np.int64]:
    """The cells (origin position x n + destination position) of a chunk's rows."""
    positions = []
    for column in (origin, destination):
        values = frame[column].to_numpy()
        if index is not None:
            positions.append(label_positions(index, values, column))
        else:
            positions.append(number_positions(integer_labels(values, column), n, column))
    cells: npt.NDArray[np.int64] = positions[0] * n + positions[1]
    return cells
