"""The long form (one row per origin-destination pair), a block of origins at
a time.

`iter_frames` turns a matrix file into the DataFrames that `to_pandas` would
give for successive blocks of origins, so a converter can write CSV or Parquet
of any size with memory for one block; `write_frames` does the reverse for
long-form input sorted by origin over zones numbered 1..zone_count (the
labels must be known before the header is written, which is why the zone
count is an argument). pandas is imported when they run.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from ._extras import require
from ._shared import table_list as _table_list
from ._zones import zone_labels as _zone_labels
from ._stream import batches, open_reader, open_writer
from ._sources import source_name

__all__ = ["iter_frames", "write_frames"]


def iter_frames(
    source: object,
    tables: str | Iterable[str] | None = None,
    *,
    origins: int = 256,
    zones: Any = None,
    drop_zeros: bool = False,
    origin: str = "origin",
    destination: str = "destination",
    storage_options: Mapping[str, Any] | None = None,
) -> Iterator[Any]:
    """Yield the long form of a matrix file as DataFrames of `origins` origins.

    Concatenated, the frames equal ``to_pandas(read(source, tables), ...)``
    with the same `zones`, `drop_zeros`, `origin` and `destination`; each
    frame owns its data. Table names must be distinct and must not clash with
    the zone columns (`ValueError`), as for `to_pandas`.
    """
    pd = require("pandas", "pandas", "long-form frames")
    if origins < 1:
        raise ValueError(f"origins must be at least 1 (got {origins})")
    with open_reader(source, tables, storage_options=storage_options) as reader:
        header = reader.header()
        names = [t.name for t in header.tables()]
        if len(set(names)) != len(names):
            raise ValueError("table names must be distinct to export as DataFrame columns")
        for name in names:
            if name in (origin, destination):
                raise ValueError(f"table name {name!r} clashes with a zone column; rename the zone columns")
        n = header.zone_count
        labels = np.arange(1, n + 1, dtype=np.int64) if zones is None else _zone_labels(zones, n)
        block = np.empty((origins, len(names), n))
        filled, first_origin = 0, 1
        for first, rows in batches(reader, source_name(source)):
            at = 0
            while at < rows.shape[0]:
                take = min(origins - filled, rows.shape[0] - at)
                if filled == 0:
                    first_origin = first + at
                block[filled : filled + take] = rows[at : at + take]
                filled += take
                at += take
                if filled == origins:
                    yield _frame(pd, block, first_origin, labels, names, drop_zeros, origin, destination)
                    filled = 0
        if filled:
            yield _frame(pd, block[:filled], first_origin, labels, names, drop_zeros, origin, destination)


def _frame(
    pd: Any,
    block: npt.NDArray[np.float64],
    first: int,
    labels: npt.NDArray[np.int64],
    names: list[str],
    drop_zeros: bool,
    origin: str,
    destination: str,
) -> Any:
    count, n = block.shape[0], labels.size
    origins = np.repeat(labels[first - 1 : first - 1 + count], n)
    destinations = np.tile(labels, count)
    columns = [block[:, t, :].reshape(-1) for t in range(len(names))]
    if drop_zeros:
        # A pair stays when any table has a non-zero (NaN included) there.
        keep = (block != 0).any(axis=1).reshape(-1)
        origins, destinations = origins[keep], destinations[keep]
        columns = [column[keep] for column in columns]
    frame: dict[str, Any] = {origin: origins, destination: destinations}
    frame.update(zip(names, columns))
    return pd.DataFrame(frame)


def write_frames(
    frames: Iterable[Any],
    path: str | os.PathLike[str],
    zone_count: int,
    type_codes: Mapping[str, Any] | Iterable[Any],
    *,
    origin: str = "origin",
    destination: str = "destination",
    banner: str | None = None,
    run_id: str | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> None:
    """Write long-form frames, sorted by origin, as a matrix file.

    Zones are the labels 1..zone_count; a pair missing from the input is 0.
    `type_codes` names the tables (the value columns) in the forms
    `Matrix.create` takes. Memory holds one origin's rows beyond the frame in
    hand. Raises `ValueError` for a zone label outside 1..zone_count, an
    origin that comes after a larger one, or a pair given twice; the target
    is then left as it was.
    """
    with open_writer(
        path, zone_count, type_codes, banner=banner, run_id=run_id, storage_options=storage_options
    ) as writer:
        names = [name for name, _ in _table_list(type_codes)]
        rows = np.zeros((len(names), zone_count))
        seen = np.zeros(zone_count, dtype=bool)
        current = 1
        for frame in frames:
            o = _labels(frame[origin], origin, zone_count)
            d = _labels(frame[destination], destination, zone_count)
            values = np.stack([np.asarray(frame[name], dtype=np.float64) for name in names]) if len(o) else None
            if len(o) and (np.any(np.diff(o) < 0) or o[0] < current):
                raise ValueError(f"the input is not sorted by {origin}; sort it or convert without --zones")
            start = 0
            while start < len(o):
                stop = int(np.searchsorted(o, o[start], side="right"))
                while current < o[start]:
                    writer.write_rows(rows)
                    rows[:] = 0.0
                    seen[:] = False
                    current += 1
                cells = d[start:stop] - 1
                if np.any(seen[cells]) or np.unique(cells).size != cells.size:
                    raise ValueError(f"{origin} {current} lists a {destination} more than once")
                seen[cells] = True
                assert values is not None
                rows[:, cells] = values[:, start:stop]
                start = stop
        while current <= zone_count:
            writer.write_rows(rows)
            rows[:] = 0.0
            current += 1


def _labels(column: Any, name: str, zone_count: int) -> npt.NDArray[np.int64]:
    values = np.asarray(column)
    if values.dtype.kind not in "iu":
        if values.dtype.kind == "f" and np.all(values == np.round(values)):
            values = values.astype(np.int64)
        elif values.size:
            raise ValueError(f"{name} labels must be integers (got dtype {values.dtype})")
    values = values.astype(np.int64)
    if values.size and (values.min() < 1 or values.max() > zone_count):
        raise ValueError(f"{name} labels must be within 1..{zone_count} (got {values.min()}..{values.max()})")
    return values
