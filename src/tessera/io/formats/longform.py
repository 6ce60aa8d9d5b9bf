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

import itertools
import os
from collections.abc import Generator, Iterable, Iterator, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from tessera import config
from tessera.errors import require
from tessera.io.handles import atomic_path, compression_from_suffix, compression_of, path_name
from tessera.io.stream import batches, open_reader, open_writer
from tessera.model.labels import keep_zone_rows, zone_labels
from tessera.model.tables import table_list, table_name_list, unique_names
from tessera.model.typecodes import resolve

__all__ = ["iter_frames", "read_long", "write_frames", "write_long"]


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
    if origins < 1:
        raise ValueError(f"origins must be at least 1 (got {origins})")
    with open_reader(source, tables, storage_options=storage_options) as reader:
        yield from _frames_of(reader, path_name(source), origins, zones, drop_zeros, origin, destination)


def _frames_of(
    reader: Any, name: str | None, origins: int, zones: Any, drop_zeros: bool, origin: str, destination: str
) -> Iterator[Any]:
    pd = require("pandas", "pandas", "long-form frames")
    header = reader.header()
    names = [t.name for t in header.tables()]
    unique_names(names, "DataFrame columns")
    for table in names:
        if table in (origin, destination):
            raise ValueError(f"table name {table!r} clashes with a zone column; rename the zone columns")
    n = header.zone_count
    labels = np.arange(1, n + 1, dtype=np.int64) if zones is None else zone_labels(zones, n)
    block = np.empty((origins, len(names), n))
    filled, first_origin = 0, 1
    for first, rows in batches(reader, name):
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


_TITLES = {"csv": "CSV", "parquet": "Parquet"}
# Rows of long form per frame when a file is converted: a frame of this many
# rows holds (2 + tables) x 8 bytes per row, whatever the zone count.
_ROWS_PER_FRAME = 1 << 18


def write_long(
    source: object,
    target: str,
    kind: str,
    *,
    tables: str | Iterable[str] | None = None,
    drop_zeros: bool = False,
) -> tuple[int, int] | None:
    """Write the long form of a matrix file as CSV or Parquet (`kind`), a
    block of origins at a time; returns (zones, tables).

    The file holds what `write_csv` or `write_parquet` writes for the whole
    matrix (a compressed CSV the same text), replaced atomically. None,
    having read and written nothing, for a target that cannot be written in
    pieces (zstd compression: its writer takes the whole frame).
    """
    from tessera.io.formats import csv, parquet

    if kind == "csv" and not csv.streams(target):
        return None
    if kind == "parquet":
        require("pyarrow", "parquet", "Parquet support")
    with open_reader(source, tables) as reader:
        header = reader.header()
        n, count = header.zone_count, len(header.tables())
        origins = max(1, _ROWS_PER_FRAME // n)
        frames = _frames_of(reader, path_name(source), origins, None, drop_zeros, "origin", "destination")
        total = None if drop_zeros else n * n
        with atomic_path(target, seekable=kind == "parquet") as tmp, config.bar(total, _TITLES[kind]) as bar:
            if kind == "csv":
                csv.write_frames_csv(frames, tmp, compression_from_suffix(target), bar)
            else:
                codes = {t.name: t.type_code for t in reversed(header.tables())}
                record = parquet.header_record(codes, header.banner, header.run_id, np.arange(1, n + 1))
                parquet.write_frames_parquet(frames, tmp, bar, record)
    return n, count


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
        keep = (block != 0).any(axis=1)
        keep_zone_rows(keep, first - 1)
        keep = keep.reshape(-1)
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
    schema = table_list(type_codes)
    with open_writer(
        path, zone_count, schema, banner=banner, run_id=run_id, storage_options=storage_options
    ) as writer:
        names = [name for name, _ in schema]
        rows = np.zeros((len(names), zone_count))
        seen = np.zeros(zone_count, dtype=bool)
        current = 1
        for frame in frames:
            o = _labels(frame[origin], origin, zone_count)
            d = _labels(frame[destination], destination, zone_count)
            values = np.stack([np.asarray(frame[name], dtype=np.float64) for name in names]) if len(o) else None
            if len(o) and (np.any(np.diff(o) < 0) or o[0] < current):
                raise ValueError(f"the input is not sorted by {origin}; sort it or convert without --zone-count")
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


def read_long(
    path: str,
    kind: str,
    target: str,
    zone_count: int,
    *,
    tables: str | Iterable[str] | None = None,
    type_codes: Any = None,
) -> tuple[int, int] | None:
    """Write long-form CSV or Parquet (`kind`) at `path` as a matrix file of
    `zone_count` zones, a chunk of rows at a time; returns (zones, tables).

    The origins and destinations are the zone positions 1..zone_count, the
    tables the value columns (or `tables`, in that order), of type code
    `type_codes` (None: "D"; a mapping gives tables their own). This streams only input sorted by origin with
    every pair once and numbers where numbers belong; for any other input
    (or a read that fails) the target is left as it was and the answer is
    None, so that a whole read takes over and reports what is wrong in its
    own words.
    """
    names = table_name_list(tables)
    recorded = _recorded_header(path) if kind == "parquet" else {}
    if recorded.get("origin", "origin") != "origin" or recorded.get("destination", "destination") != "destination":
        return None
    chunks = _long_chunks(path, kind, names)
    try:
        first = next(chunks)
        if names is None:
            names = [str(column) for column in first.columns if column not in ("origin", "destination")]
        if not names or not {"origin", "destination", *names} <= set(first.columns):
            return None
        recorded_codes = recorded.get("type_codes", {})
        kept = [recorded_codes.get(name, "D") for name in names]
        if isinstance(type_codes, Mapping):
            type_codes = {**dict(zip(names, kept)), **type_codes}  # the tables it leaves out keep theirs
        # A code for a table that is not there fails here: the whole read reports it.
        codes = list(zip(names, resolve(names, kept if type_codes is None else type_codes)))
        banner, run_id = recorded.get("banner"), recorded.get("run_id")
        write_frames(itertools.chain([first], chunks), target, zone_count, codes, banner=banner, run_id=run_id)
    except Exception:
        return None
    finally:
        chunks.close()
    return zone_count, len(names)


def _recorded_header(path: str) -> dict[str, Any]:
    """The header a Parquet file records (see `parquet`); empty when none or unreadable."""
    from tessera.io.formats.parquet import recorded_header

    try:
        return recorded_header(path)
    except Exception:
        return {}  # the whole read that follows reports what is wrong


def _long_chunks(path: str, kind: str, names: list[str] | None) -> Generator[Any, None, None]:
    """The rows of a long-form file as DataFrames of at most `ROWS_PER_SLICE` rows."""
    from tessera.io.formats.pandas import ROWS_PER_SLICE, pandas_module

    pd = pandas_module()
    wanted = None if names is None else {"origin", "destination", *names}
    if kind == "csv":
        with open(path, "rb") as handle:
            compression = compression_of(handle.read(8))
            handle.seek(0)
            usecols = None if wanted is None else (lambda column: column in wanted)
            yield from pd.read_csv(handle, usecols=usecols, compression=compression, chunksize=ROWS_PER_SLICE)
        return
    parquet = require("pyarrow.parquet", "parquet", "Parquet support")
    with parquet.ParquetFile(path) as file:
        columns = None if wanted is None else [c for c in file.schema_arrow.names if c in wanted]
        # A row group at a time: iter_batches reads ahead, holding several
        # decoded row groups at once. pandas gets an eighth of a slice at a
        # time: its frame is a copy, and the last one is still held while
        # the next is made.
        for group in range(file.num_row_groups):
            for batch in file.read_row_group(group, columns=columns).to_batches(max(1, ROWS_PER_SLICE // 8)):
                yield batch.to_pandas()
