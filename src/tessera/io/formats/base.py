"""What every interchange format is to the rest of the package.

`Engine` is the protocol a format's engine object satisfies: `read` takes
an opened `Input` with the options `load` takes, `write` writes a matrix to
a local target with the writer's options. The table of formats here holds
what can be said of a format without importing its module (its name,
description, suffixes, the writer's options, its public reader), so that
detection and messages never load an engine and no engine module is
imported before its format is used (`tessera.io.registry` does that).
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

from tessera.model.typecodes import TypeCodeLike

if TYPE_CHECKING:
    from tessera.io.handles import Input
    from tessera.model.matrix import Matrix

__all__ = [
    "FORMATS",
    "Engine",
    "FormatInfo",
    "ReadOptions",
    "describe_format",
    "format_from_suffix",
    "format_info",
    "reader_name",
    "taking",
]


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


class Engine(Protocol):
    """A format's reader and writer, as `load`, `convert`, `Matrix.to_*` and
    the command line use them."""

    def read(self, source: Input, options: ReadOptions) -> Matrix:
        """A matrix read from an opened input (a file, a pipe, a FIFO, content)."""
        ...

    def write(self, matrix: Matrix, target: str | os.PathLike[str], **options: Any) -> None:
        """Write `matrix` at a local `target` with the writer's own options."""
        ...


@dataclass(frozen=True)
class FormatInfo:
    """One interchange format: what names it and what it offers.

    `description` names a file of the format in messages; `suffixes` are
    the target suffixes that choose it; `options` the writer's options
    that only some formats have; `reader` the public reader's name;
    `keeps_labels` whether the file holds zone labels.
    """

    name: str
    description: str
    reader: str
    suffixes: tuple[str, ...]
    options: tuple[str, ...] = ()
    keeps_labels: bool = True

    @property
    def reader_name(self) -> str:
        """The reader as a caller writes it (``tessera.read_omx``)."""
        return f"tessera.{self.reader}"


_TABLE = (
    FormatInfo("mat", "a matrix file", "read", (".mat",), keeps_labels=False),
    FormatInfo("omx", "an OMX (HDF5) file", "read_omx", (".omx", ".h5", ".hdf5")),
    FormatInfo("csv", "a CSV file", "read_csv", (".csv",), ("drop_zeros", "wide", "sep", "decimal", "origin", "destination")),
    FormatInfo("parquet", "a Parquet file", "read_parquet", (".parquet", ".pq"), ("drop_zeros", "origin", "destination")),
    FormatInfo("npz", "a NumPy NPZ archive", "read_npz", (".npz",), ("compressed",)),
)
_BY_NAME = {entry.name: entry for entry in _TABLE}
_BY_SUFFIX = {suffix: entry for entry in _TABLE for suffix in entry.suffixes}

#: The file formats: the matrix file, OMX, long-form CSV and Parquet, NumPy NPZ.
FORMATS = tuple(entry.name for entry in _TABLE)


def format_info(name: str) -> FormatInfo:
    """The file format called `name`; `ValueError` listing the formats when there is none."""
    entry = _BY_NAME.get(name)
    if entry is None:
        raise ValueError(f"unknown format {name!r}; expected one of {', '.join(FORMATS)}")
    return entry


def describe_format(name: str) -> str:
    """A file of the format in words: "an OMX (HDF5) file"."""
    return format_info(name).description


def reader_name(name: str) -> str:
    """The format's public reader as a caller writes it (``tessera.read_omx``)."""
    return format_info(name).reader_name


def taking(option: str) -> list[str]:
    """The file formats whose writer takes `option`."""
    return [entry.name for entry in _TABLE if option in entry.options]


def format_from_suffix(path: str | os.PathLike[str]) -> str | None:
    """The format a target's suffix names (``.mat``, ``.omx``, ``.csv``, ...), or None."""
    name = os.fspath(path).lower()
    for compression in (".gz", ".bz2", ".xz", ".zst"):
        if name.endswith(compression):
            name = name[: -len(compression)]
            return "csv" if name.endswith(".csv") else None
    entry = _BY_SUFFIX.get(os.path.splitext(name)[1])
    return None if entry is None else entry.name
