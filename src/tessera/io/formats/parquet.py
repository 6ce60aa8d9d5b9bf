"""Long-form Parquet files: the long form of `to_pandas` in columns (the ``parquet`` extra).

Beside the columns, the schema's metadata records under the key
``tessera`` (JSON) what the long form cannot hold: the type codes, the
banner and run id, the zone ids in their order (so zones without any pair,
left out by ``drop_zeros``, come back) and the names of the zone columns.
A file converted from the matrix file and back gives the same file. Files
from elsewhere have no such record and read as before.
"""

from __future__ import annotations

import contextlib
import json
import os
from collections.abc import Iterable, Iterator, Mapping
from typing import IO, TYPE_CHECKING, Any

import numpy as np

from tessera import config
from tessera.errors import MalformedFileError, input_error, require
from tessera.io.detect import not_format
from tessera.io.formats.chunks import matrix_from_chunks
from tessera.io.formats.pandas import ROWS_PER_SLICE, arrow_tables, pandas_module, require_columns, to_pandas
from tessera.io.handles import atomic_path, display_name, readable_path
from tessera.model.matrix import Matrix
from tessera.model.tables import table_name_list

if TYPE_CHECKING:
    from tessera.io.formats.base import ReadOptions
    from tessera.io.handles import Input

__all__ = ["header_record", "ENGINE", "read_parquet", "recorded_header", "write_frames_parquet", "write_parquet"]

_KEY = b"tessera"


def header_record(
    type_codes: Mapping[str, str],
    banner: str,
    run_id: str,
    zones: Any,
    origin: str = "origin",
    destination: str = "destination",
) -> dict[bytes, bytes]:
    """The schema metadata that records a matrix's header beside its long form.

    `zones` are the zone ids in position order; ids 1..n are recorded as
    their count.
    """
    labels = np.asarray(zones, dtype=np.int64)
    record: dict[str, Any] = {
        "type_codes": dict(type_codes),
        "banner": banner,
        "run_id": run_id,
        "origin": origin,
        "destination": destination,
    }
    if np.array_equal(labels, np.arange(1, labels.size + 1)):
        record["zone_count"] = int(labels.size)
    else:
        record["zones"] = labels.tolist()
    return {_KEY: json.dumps(record, separators=(",", ":")).encode()}


def _recorded(name: str, metadata: Mapping[bytes, bytes] | None) -> dict[str, Any]:
    """The header recorded in a schema's metadata; empty for a file from elsewhere."""
    text = (metadata or {}).get(_KEY)
    if text is None:
        return {}
    try:
        record = json.loads(text)
        if not isinstance(record, dict):
            raise ValueError("not an object")
    except ValueError as exc:
        raise input_error(MalformedFileError, f"{name}: damaged tessera metadata in the Parquet schema ({exc})") from None
    return record


def recorded_header(path: str) -> dict[str, Any]:
    """The header recorded in the Parquet file at `path` (empty for a file from elsewhere)."""
    import pyarrow.parquet

    return _recorded(path, pyarrow.parquet.read_schema(path).metadata)


def write_parquet(matrix: Matrix, path: str | os.PathLike[str], **options: Any) -> None:
    """Write the long form of `to_pandas` (same options) as Parquet, atomically.

    The schema's metadata records the type codes, banner, run id and zone
    ids, which `read_parquet` restores.
    """
    require("pyarrow", "parquet", "Parquet support")
    frame = to_pandas(matrix, **options)
    names = table_name_list(options.get("tables")) or matrix.table_names
    codes = {t.name: t.type_code for t in reversed(matrix.tables)}  # the first of a repeated name
    zones = matrix.zones if options.get("zones") is None else options["zones"]
    origin, destination = options.get("origin", "origin"), options.get("destination", "destination")
    metadata = header_record({name: codes[name] for name in names}, matrix.banner, matrix.run_id, zones, origin, destination)
    with atomic_path(path, seekable=True) as tmp, config.bar(len(frame), "Parquet") as bar:
        write_frames_parquet([frame], tmp, bar, metadata)


def write_frames_parquet(
    frames: Iterable[Any], path: str, bar: config.Bar, metadata: Mapping[bytes, bytes] | None = None
) -> None:
    """Write successive long-form frames as one Parquet file, in row groups
    of at most `ROWS_PER_SLICE` rows; `metadata` joins the schema's."""
    import pyarrow.parquet

    def open_writer(schema: Any) -> Any:
        if metadata:
            schema = schema.with_metadata({**(schema.metadata or {}), **metadata})
        return pyarrow.parquet.ParquetWriter(path, schema)

    tables = arrow_tables(frames, open_writer)
    with contextlib.closing(tables):
        for writer, table, first in tables:
            # The first table is written even when empty: the file then
            # still has its columns.
            for start in range(0, max(table.num_rows, 1) if first else table.num_rows, ROWS_PER_SLICE):
                part = table.slice(start, ROWS_PER_SLICE)
                writer.write_table(part)
                bar.update(part.num_rows)


def read_parquet(
    path: str | os.PathLike[str] | IO[bytes],
    *,
    tables: str | Iterable[str] | None = None,
    origin: str | None = None,
    destination: str | None = None,
    **options: Any,
) -> Matrix:
    """Read a long-form Parquet file into a `Matrix` (options as `read_csv`).

    `path` is a path or a seekable binary file object. What the file
    records (see `write_parquet`) is the default of `type_codes` (a mapping
    changes the tables it names), `banner`, `run_id`, the zones (unless
    `zones` or `zone_count` is given) and the zone columns (else "origin"
    and "destination"). The rows are read a row group at a time into the
    matrix, so the load needs the matrix's memory and one row group's.
    Raises `ValueError` for a file that is not Parquet.
    """
    pandas_module()
    require("pyarrow", "parquet", "Parquet support")
    import pyarrow
    import pyarrow.parquet

    name = display_name(path)
    # A file that does not open is an OSError, not bad content.
    source: Any = readable_path(path) if isinstance(path, (str, os.PathLike)) else path
    names = table_name_list(tables)
    try:
        parquet = pyarrow.parquet.ParquetFile(source)
    except pyarrow.ArrowInvalid as exc:
        raise not_format(path, "parquet", f"not a Parquet file ({exc})") from None
    with parquet:
        recorded = _recorded(name, parquet.schema_arrow.metadata)
        origin = origin or recorded.get("origin", "origin")
        destination = destination or recorded.get("destination", "destination")
        available = parquet.schema_arrow.names
        if names is not None:
            require_columns(name, [origin, destination, *names], available)
        known = _restore(recorded, available if names is None else names, options)

        def chunks(columns: list[str] | None) -> Iterator[Any]:
            wanted = available if columns is None else [c for c in columns if c in available]
            got = False
            try:
                # A row group at a time: iter_batches reads ahead, holding
                # several decoded row groups at once. pandas gets an eighth
                # of a slice at a time: its frame is a copy.
                for group in range(parquet.num_row_groups):
                    rows = parquet.read_row_group(group, columns=wanted)
                    for batch in rows.to_batches(max(1, ROWS_PER_SLICE // 8)):
                        got = True
                        if columns is None or len(columns) > 2:
                            bar.update(batch.num_rows)
                        frame = batch.to_pandas()
                        if known is not None:
                            _check_recorded(name, known, frame, origin, destination)
                        yield frame
            except (pyarrow.ArrowInvalid, OSError) as exc:
                raise input_error(MalformedFileError, f"{name}: damaged Parquet data ({exc})") from None
            if not got:
                yield parquet.schema_arrow.empty_table().select(wanted).to_pandas()

        with config.bar(parquet.metadata.num_rows, "Parquet") as bar:
            return matrix_from_chunks(chunks, origin=origin, destination=destination, tables=names, **options)


def _restore(recorded: Mapping[str, Any], columns: list[str], options: dict[str, Any]) -> Any:
    """Fill `options` for `from_pandas` with what the file records, where
    not given; the recorded zone ids when they are the zones."""
    codes = {table: code for table, code in recorded.get("type_codes", {}).items() if table in columns}
    given = options.get("type_codes")
    if given is None or isinstance(given, Mapping):
        options["type_codes"] = {**codes, **(given or {})}
    for field in ("banner", "run_id"):
        if options.get(field) is None and field in recorded:
            options[field] = recorded[field]
    if options.get("zones") is not None or options.get("zone_count") is not None:
        return None
    if "zone_count" in recorded:
        options["zone_count"] = recorded["zone_count"]
    elif "zones" in recorded:
        options["zones"] = np.asarray(recorded["zones"], dtype=np.int64)
        return options["zones"]
    return None


def _check_recorded(name: str, zones: Any, frame: Any, origin: str, destination: str) -> None:
    """Every id of `frame` is among the zone ids the file records."""
    for column in (origin, destination):
        if column not in frame.columns:
            continue
        values = frame[column].to_numpy()
        unknown = ~np.isin(values, zones)
        if unknown.any():
            raise input_error(
                MalformedFileError,
                f"{name}: {column} zone {values[unknown][0].item()!r} is not among the zone ids the file records"
            )


class ParquetEngine:
    """Long-form Parquet."""

    def read(self, source: Input, options: ReadOptions) -> Matrix:
        """Read long-form Parquet from an opened input (in memory unless a regular file)."""
        return read_parquet(
            source.seekable_source(),
            tables=options.tables,
            type_codes=options.type_codes,
            **options.zones(),
            **options.columns("origin", "destination"),
        )

    def write(self, matrix: Matrix, target: str | os.PathLike[str], **options: Any) -> None:
        """Write `matrix` at `target` with `write_parquet`."""
        write_parquet(matrix, target, **options)


ENGINE = ParquetEngine()
