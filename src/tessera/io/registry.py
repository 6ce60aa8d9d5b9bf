"""The format engines by name, each imported on first use.

One loader per format imports its module and returns its engine, typed as
`Engine`: a misspelt module or engine, or an engine that does not satisfy
the protocol, fails type checking rather than a run. Loading on first use
keeps optional dependencies (h5py, pandas, pyarrow) out of
``import tessera``; what can be said of a format without its engine (name,
description, suffixes) is in `tessera.io.formats.base`.
"""

from __future__ import annotations

from collections.abc import Callable

from tessera.io.formats.base import Engine, format_info

__all__ = ["engine"]


def _mat() -> Engine:
    from tessera.io.native import ENGINE

    return ENGINE


def _omx() -> Engine:
    from tessera.io.formats.omx import ENGINE

    return ENGINE


def _csv() -> Engine:
    from tessera.io.formats.csv import ENGINE

    return ENGINE


def _parquet() -> Engine:
    from tessera.io.formats.parquet import ENGINE

    return ENGINE


def _npz() -> Engine:
    from tessera.io.formats.npz import ENGINE

    return ENGINE


_LOADERS: dict[str, Callable[[], Engine]] = {
    "mat": _mat,
    "omx": _omx,
    "csv": _csv,
    "parquet": _parquet,
    "npz": _npz,
}


def engine(name: str) -> Engine:
    """The engine of the file format called `name`; `ValueError` listing the
    formats when there is none."""
    return _LOADERS[format_info(name).name]()
