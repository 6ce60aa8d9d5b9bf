"""Long-form Parquet files: the long form of `to_pandas` in columns (the ``parquet`` extra)."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterable, Iterator
from typing import IO, TYPE_CHECKING, Any

from . import _progress
from ._atomic import atomic_path
from ._extras import require
from ._formats import not_format
from ._io_pandas import ROWS_PER_SLICE, arrow_tables, pandas_module, require_columns, to_pandas
from ._long_chunks import matrix_from_chunks
from ._matrix import Matrix
from ._shared import readable_path, source_name, table_name_list

if TYPE_CHECKING:
    from ._formats import Input
    from ._registry import ReadOptions

__all__ = ["load_input", "read_parquet", "write_frames_parquet", "write_parquet"]


def write_parquet(matrix: Matrix, path: str | os.PathLike[str], **options: Any) -> None:
    """Write the long form of `to_pandas` (same options) as Parquet, atomically."""
    require("pyarrow", "parquet", "Parquet support")
    frame = to_pandas(matrix, **options)
    with atomic_path(path, seekable=True) as tmp, _progress.bar(len(frame), "Parquet") as bar:
        write_frames_parquet([frame], tmp, bar)


def write_frames_parquet(frames: Iterable[Any], path: str, bar: _progress.Bar) -> None:
    """Write successive long-form frames as one Parquet file, in row groups
    of at most `ROWS_PER_SLICE` rows."""
    import pyarrow.parquet

    tables = arrow_tables(frames, lambda schema: pyarrow.parquet.ParquetWriter(path, schema))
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
    origin: str = "origin",
    destination: str = "destination",
    **options: Any,
) -> Matrix:
    """Read a long-form Parquet file into a `Matrix` (options as `read_csv`).

    `path` is a path or a seekable binary file object. The rows are read a
    batch at a time into the matrix, so the load needs the matrix's memory
    and one batch's. Raises `ValueError`
    for a file that is not Parquet.
    """
    pandas_module()
    require("pyarrow", "parquet", "Parquet support")
    import pyarrow
    import pyarrow.parquet

    name = source_name(path)
    # A file that does not open is an OSError, not bad content.
    source: Any = readable_path(path) if isinstance(path, (str, os.PathLike)) else path
    names = table_name_list(tables)
    try:
        parquet = pyarrow.parquet.ParquetFile(source)
    except pyarrow.ArrowInvalid as exc:
        raise not_format(path, "parquet", f"not a Parquet file ({exc})") from None
    with parquet:
        available = parquet.schema_arrow.names
        if names is not None:
            require_columns(name, [origin, destination, *names], available)

        def chunks(columns: list[str] | None) -> Iterator[Any]:
            wanted = available if columns is None else [c for c in columns if c in available]
            got = False
            try:
                # A row group at a time: iter_batches reads ahead, holding
                # several decoded row groups at once.
                for group in range(parquet.num_row_groups):
                    for batch in parquet.read_row_group(group, columns=wanted).to_batches(ROWS_PER_SLICE):
                        got = True
                        if columns is None or len(columns) > 2:
                            bar.update(batch.num_rows)
                        yield batch.to_pandas()
            except (pyarrow.ArrowInvalid, OSError) as exc:
                raise ValueError(f"{name}: damaged Parquet data ({exc})") from None
            if not got:
                yield parquet.schema_arrow.empty_table().select(wanted).to_pandas()

        with _progress.bar(parquet.metadata.num_rows, "Parquet") as bar:
            return matrix_from_chunks(chunks, origin=origin, destination=destination, tables=names, **options)


def load_input(source: Input, options: ReadOptions) -> Matrix:
    """Read long-form Parquet from an opened input (in memory unless a regular file)."""
    type_codes = "D" if options.type_codes is None else options.type_codes
    return read_parquet(source.seekable_source(), tables=options.tables, type_codes=type_codes, **options.zones())
