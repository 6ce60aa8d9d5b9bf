"""The interchange formats: one reader and one writer per format, in one table.

`load`, `save` and `convert`, the `Matrix.to_*` methods and the command
line find a format's functions here by its name, so that adding a format is
one module and one row. A row names the module and its functions rather
than holding them: a format module imports `Matrix`, and an optional
dependency (h5py, pandas, pyarrow) is imported only when its format is
used, so the modules are imported on first use.

Every file format's module offers, beside its public reader and writer,
``load_input(source, options)``: the reader applied to an opened `Input`
(a file, a pipe, a FIFO) with the options `load` takes.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ._typecodes import TypeCodeLike

if TYPE_CHECKING:
    from ._formats import Input
    from ._matrix import Matrix

__all__ = ["FORMATS", "Format", "ReadOptions", "from_suffix", "get", "taking"]


@dataclass(frozen=True)
class ReadOptions:
    """What `load` passes to a format's reader; each format uses what applies to it.

    `type_codes` None keeps what a file records (else "D"); `lookup` names
    the OMX zone lookup; `zone_count` and `infer_zones` say how CSV and
    Parquet zone ids become zones; `origin` and `destination` name their
    zone columns, `sep` and `decimal` a CSV file's separator and decimal
    mark (None: the reader's default).
    """

    tables: str | Iterable[str] | None = None
    type_codes: TypeCodeLike | Mapping[str, TypeCodeLike] | None = None
    lookup: str | None = None
    zone_count: int | None = None
    infer_zones: bool = True
    origin: str | None = None
    destination: str | None = None
    sep: str | None = None
    decimal: str | None = None

    def columns(self, *fields: str) -> dict[str, Any]:
        """The long-form reader options among `fields` that were given."""
        return {field: getattr(self, field) for field in fields if getattr(self, field) is not None}

    def zones(self) -> dict[str, Any]:
        """The zone options of the long-form readers (`zone_count` or `zones`)."""
        if self.zone_count is not None:
            return {"zone_count": self.zone_count}
        return {} if self.infer_zones else {"zones": "positions"}


@dataclass(frozen=True)
class Format:
    """One interchange format: where its reader and writer live and what names it.

    `reader` and `writer` are public functions of `module`; `description`
    names a file of the format in messages; `suffixes` are the target
    suffixes that choose it (none for in-memory forms); `options` the
    writer's options that only some formats have; `keeps_labels` whether
    the file holds zone labels.
    """

    name: str
    description: str
    module: str
    reader: str
    writer: str
    suffixes: tuple[str, ...] = ()
    options: tuple[str, ...] = ()
    keeps_labels: bool = True

    def _function(self, name: str) -> Callable[..., Any]:
        function: Callable[..., Any] = getattr(importlib.import_module(f"{__package__}.{self.module}"), name)
        return function

    def read(self, *args: Any, **options: Any) -> Matrix:
        """A matrix read by the format's public reader."""
        matrix: Matrix = self._function(self.reader)(*args, **options)
        return matrix

    def write(self, matrix: Matrix, *args: Any, **options: Any) -> Any:
        """Write `matrix` with the format's public writer; returns what it returns."""
        return self._function(self.writer)(matrix, *args, **options)

    def load(self, source: Input, options: ReadOptions) -> Matrix:
        """A matrix read from an opened input with `load`'s options."""
        matrix: Matrix = self._function("load_input")(source, options)
        return matrix

    @property
    def reader_name(self) -> str:
        """The reader as a caller writes it (``tessera.read_omx``)."""
        return f"tessera.{self.reader}"


_TABLE = (
    Format("mat", "a matrix file", "_io_mat", "read", "write_mat", (".mat",), keeps_labels=False),
    Format("omx", "an OMX (HDF5) file", "_io_omx", "read_omx", "write_omx", (".omx", ".h5", ".hdf5")),
    Format("csv", "a CSV file", "_io_csv", "read_csv", "write_csv", (".csv",), ("drop_zeros", "wide", "sep", "decimal", "origin", "destination")),
    Format("parquet", "a Parquet file", "_io_parquet", "read_parquet", "write_parquet", (".parquet", ".pq"), ("drop_zeros", "origin", "destination")),
    Format("npz", "a NumPy NPZ archive", "_io_npz", "read_npz", "write_npz", (".npz",), ("compressed",)),
    # Long form in memory: the shared core of CSV and Parquet, no file.
    Format("pandas", "a pandas DataFrame", "_io_pandas", "from_pandas", "to_pandas", options=("drop_zeros",)),
)
_BY_NAME = {entry.name: entry for entry in _TABLE}
_BY_SUFFIX = {suffix: entry for entry in _TABLE for suffix in entry.suffixes}

#: The file formats: the matrix file, OMX, long-form CSV and Parquet, NumPy NPZ.
FORMATS = tuple(entry.name for entry in _TABLE if entry.suffixes)


def get(name: str, *, in_memory: bool = False) -> Format:
    """The file format called `name` (or, with `in_memory`, any form of the
    table); `ValueError` listing the file formats when there is none."""
    entry = _BY_NAME.get(name)
    if entry is None or not (entry.suffixes or in_memory):
        raise ValueError(f"unknown format {name!r}; expected one of {', '.join(FORMATS)}")
    return entry


def taking(option: str) -> list[str]:
    """The file formats whose writer takes `option`."""
    return [entry.name for entry in _TABLE if entry.suffixes and option in entry.options]


def from_suffix(suffix: str) -> Format | None:
    """The file format a (lower-case) suffix such as ``.omx`` names, or None."""
    return _BY_SUFFIX.get(suffix)
