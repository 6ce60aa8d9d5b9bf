"""The generic load, export and convert, over every format's engine.

A source's format is found from its content (`tessera.io.detect`), a
target's from its suffix unless named; the engine of that format
(`tessera.io.registry`) then reads or writes it. From a pipe, a FIFO, a
character device, a file object or a URL the bytes read for detection are
the start of what the reader gets: the matrix file and CSV are read on from
there in blocks, while the formats whose readers seek (OMX, NPZ, Parquet)
are read into memory first.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from collections.abc import Callable
from typing import IO, TYPE_CHECKING, Any

from tessera import config
from tessera.errors import TableNotFoundError, input_error
from tessera.io.detect import detect
from tessera.io.formats.base import FORMATS, ReadOptions, format_from_suffix, format_info
from tessera.io.handles import (
    BUFFERS,
    Input,
    is_file_object,
    is_url,
    local_target,
    open_input,
    open_source,
    staging_file,
    upload,
    write_target,
)
from tessera.io.registry import engine
from tessera.model.matrix import Matrix, TableKey, connect
from tessera.model.tables import table_list_text
from tessera.model.typecodes import TypeCodeLike

if TYPE_CHECKING:
    import pandas
    import xarray

    from matplotlib.figure import Figure

__all__ = ["convert", "export", "load"]


def _target_format(path: str | os.PathLike[str], named: str | None) -> str:
    """The format `named`, else the one `path`'s suffix implies; `ValueError` when neither says."""
    kind = named or format_from_suffix(path)
    if kind is None:
        raise ValueError(
            f"cannot tell the format of {os.fspath(path)!r} from its suffix; "
            f"name one of {', '.join(FORMATS)}"
        )
    return kind


def load(
    path: str | os.PathLike[str] | Input | IO[bytes],
    format: str | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodeLike | Mapping[str, TypeCodeLike] | None = None,
    lookup: str | None = None,
    zone_count: int | None = None,
    infer_zones: bool = True,
    progress: bool = False,
    origin: str | None = None,
    destination: str | None = None,
    sep: str | None = None,
    decimal: str | None = None,
) -> Matrix:
    """Read a matrix from any supported format (found from the content unless given).

    `path` may name a pipe or a FIFO as well as a file, or be an `Input`
    from `open_input` (whose detected format may be passed). `type_codes`
    applies to formats that do not record them (OMX and NPZ files from
    elsewhere, CSV, Parquet); a mapping names tables. `lookup` picks the
    OMX zone lookup. CSV and Parquet origins and destinations are zone ids:
    the zones are their sorted distinct values, unless `zone_count` says the
    ids are the positions 1..zone_count (so zones that occur in no row are
    kept). `infer_zones=False` takes the ids as positions 1..n with n the
    largest id. `origin` and `destination` name the zone columns of CSV and
    Parquet, `sep` and `decimal` the separator and decimal mark of CSV
    (None: the reader's defaults). `progress` shows progress bars (tqdm).

    `path` may also be an fsspec URL (with `storage_options`) or a readable
    binary file object, never through a temporary file: a matrix file or
    CSV is read in blocks as it is decoded, an OMX, NPZ or Parquet file
    into memory first (their readers seek).
    """
    options = ReadOptions(tables, type_codes, lookup, zone_count, infer_zones, origin, destination, sep, decimal)
    with config.progress_bars("always" if progress else "inherit"):
        if isinstance(path, Input):
            return engine(format or detect(path)).read(path, options)
        if is_url(path) or is_file_object(path):
            name = path if isinstance(path, str) else str(getattr(path, "name", "<stream>"))
            with open_source(path, storage_options) as opened:
                assert not isinstance(opened, str)
                # An mmap has read() too, yet is content: taken whole, its
                # position left where the caller had it.
                source = Input(name, bytes(opened)) if isinstance(opened, BUFFERS) else Input(name, file=opened)
                return engine(format or detect(source)).read(source, options)
        if storage_options:
            raise ValueError("storage_options apply only to URLs")
        with open_input(path) as source:  # type: ignore[arg-type]
            return engine(format or detect(source)).read(source, options)


def export(
    matrix: Matrix,
    path: str | os.PathLike[str],
    format: str | None = None,
    *,
    progress: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    **options: Any,
) -> str:
    """Write `matrix` in the format named or implied by the suffix; returns the format.

    Options go to the format's writer (for example ``drop_zeros`` for CSV).
    A regular file is replaced atomically; a FIFO or character device
    receives the bytes. An fsspec URL (with `storage_options`) is written
    whole to a local staging file, then sent in one transfer that the store
    makes visible when complete. `progress` shows progress bars (tqdm).
    Raises `ValueError` when the format cannot be told.
    """
    kind = _target_format(path, format)
    writer = engine(kind)
    local = local_target(path, storage_options)
    with config.progress_bars("always" if progress else "inherit"):
        if local is not None:
            writer.write(matrix, local, **options)
            return kind
        # The staging file keeps the target's suffixes (.csv.gz: compressed).
        base = os.fspath(path).rsplit("/", 1)[-1]
        with staging_file(base[base.find(".") :] if "." in base else ".part") as staged:
            writer.write(matrix, staged, **options)
            upload(staged, os.fspath(path), storage_options)
    return kind


def convert(
    source: str | os.PathLike[str] | Input,
    target: str | os.PathLike[str],
    *,
    to: str | None = None,
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodeLike | Mapping[str, TypeCodeLike] | None = None,
    lookup: str | None = None,
    zone_count: int | None = None,
    infer_zones: bool = True,
    progress: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    origin: str | None = None,
    destination: str | None = None,
    sep: str | None = None,
    decimal: str | None = None,
    **options: Any,
) -> Matrix:
    """Convert between the matrix file, OMX, CSV, Parquet and NPZ; returns the matrix.

    `source` and `target` may be fsspec URLs (`storage_options` serve both),
    read and written as `load` and `save` do; `source` may also be an
    `Input` from `open_input`, whose head is not read again.

    The source format is read from the content, the target's from `to` or
    its suffix. `type_codes` sets the type codes of the result (a mapping
    changes the named tables only); `zone_count` and `infer_zones` as for
    `load`. `origin`, `destination`, `sep` and `decimal` are as for `load`
    and apply to the target as well where it is CSV (all four) or Parquet
    (the zone columns). Other options go to the target's writer (such as
    ``wide=True`` for CSV, ``zones="drop"`` for the matrix file). A regular
    target is replaced atomically, so a failed conversion leaves it as it
    was. `progress` shows progress bars (tqdm).
    """
    kind = _target_format(target, to)
    format_info(kind)  # an unknown target format fails before the source is read
    source_options = storage_options if is_url(source) else None
    dialect = {"origin": origin, "destination": destination, "sep": sep, "decimal": decimal}
    matrix = load(
        source,
        tables=tables,
        lookup=lookup,
        zone_count=zone_count,
        infer_zones=infer_zones,
        progress=progress,
        storage_options=source_options,
        **dialect,
    )
    options.update({key: value for key, value in dialect.items() if value is not None and key in format_info(kind).options})
    if type_codes is not None:
        if isinstance(type_codes, Mapping):
            for name in type_codes:
                if name not in matrix:
                    listing = table_list_text(matrix.table_names)
                    raise input_error(
                        TableNotFoundError, f"no table {name!r} to give a type code; tables: {listing}", "table_not_found"
                    )
        matrix = matrix._recode(type_codes)  # the matrix just read: no copy of its values
    target_options = storage_options if is_url(target) else None
    export(matrix, target, kind, progress=progress, storage_options=target_options, **options)
    return matrix


class _Outlet:
    """The model's way to files, pandas, xarray and plots (`tessera.model.matrix.Outlet`)."""

    def write_file(
        self, path: str | os.PathLike[str], write: Callable[[str | None], object], storage_options: Mapping[str, Any] | None
    ) -> None:
        write_target(path, write, storage_options)

    def export(self, matrix: Matrix, path: str | os.PathLike[str], kind: str, options: dict[str, Any]) -> None:
        # The generic export takes URLs (a local staging file, then one
        # upload) as well as paths: the Matrix methods and `convert` write alike.
        export(matrix, path, kind, **options)

    def to_pandas(self, matrix: Matrix, options: dict[str, Any]) -> pandas.DataFrame:
        from tessera.io.formats.pandas import to_pandas

        frame: pandas.DataFrame = to_pandas(matrix, **options)
        return frame

    def from_pandas(self, frame: pandas.DataFrame, options: dict[str, Any]) -> Matrix:
        from tessera.io.formats.pandas import from_pandas

        return from_pandas(frame, **options)

    def to_xarray(self, matrix: Matrix) -> xarray.Dataset:
        from tessera.xarray import to_xarray

        return to_xarray(matrix)

    def plot(self, matrix: Matrix, table: TableKey, options: dict[str, Any]) -> Figure:
        from tessera.plot import plot_table

        return plot_table(matrix, table, **options)


connect(_Outlet())
