"""OMX (Open Matrix) export and import through h5py: the ``omx`` extra.

An OMX file is HDF5 with root attributes ``OMX_VERSION`` ("0.2") and
``SHAPE`` (zones, zones), one 2-D dataset per table under ``/data`` and zone
mappings under ``/lookup``. We write the tables chunked by rows (so that
readers fetching a few origins touch few chunks) with zlib level 1 and
shuffle, the compression OMX recommends, plus a lookup of the zone labels.
Each table also gets a ``tessera_type_code`` attribute and the file the
``tessera_banner`` and ``tessera_run_id`` attributes, so a round trip
through OMX keeps the header; other OMX tools ignore them.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from . import _typecodes
from ._atomic import atomic_path
from ._extras import require
from ._matrix import Matrix, _table_name_list, _unique_names
from ._progress import track
from ._typecodes import TypeCodes
from ._zones import ZoneLabels
from ._zones import zone_labels as _zone_labels

__all__ = ["read_omx", "write_omx"]

OMX_VERSION = b"0.2"
TYPE_CODE_ATTRIBUTE = "tessera_type_code"
BANNER_ATTRIBUTE = "tessera_banner"
RUN_ID_ATTRIBUTE = "tessera_run_id"
DEFAULT_LOOKUP = "zone_number"
# About 1 MB of float64 per chunk, whole rows at a time.
_CHUNK_BYTES = 1 << 20


def _h5py() -> Any:
    return require("h5py", "omx", "OMX support")


def write_omx(
    matrix: Matrix,
    path: str | os.PathLike[str],
    *,
    tables: str | Iterable[str] | None = None,
    zones: ZoneLabels | None = None,
    lookup: str = DEFAULT_LOOKUP,
    compression: bool = True,
) -> None:
    """Write `matrix` as an OMX file at `path`, atomically.

    `tables` limits the export to the named tables; `zones` overrides the
    matrix's zone labels for the lookup named `lookup`. With
    `compression=False` the tables are stored uncompressed (faster, larger).
    Raises `ValueError` for table names that repeat or contain "/", and
    `MissingExtraError` without h5py.
    """
    h5py = _h5py()
    names = _table_name_list(tables) or matrix.table_names
    _unique_names(names, "OMX")
    for name in names:
        if "/" in name or name in ("", ".", ".."):
            raise ValueError(f"table name {name!r} cannot be an OMX dataset name")
    indexes = [matrix._index(name) for name in names]
    labels = matrix.zones if zones is None else _zone_labels(zones, matrix.zone_count)
    n = matrix.zone_count
    chunk_rows = max(1, min(n, _CHUNK_BYTES // (8 * n)))
    filters: dict[str, Any] = (
        {"compression": "gzip", "compression_opts": 1, "shuffle": True} if compression else {}
    )
    infos = matrix.tables
    with atomic_path(path) as tmp:
        with h5py.File(tmp, "w", track_order=True) as out:
            out.attrs["OMX_VERSION"] = np.bytes_(OMX_VERSION)
            out.attrs["SHAPE"] = np.array([n, n], dtype=np.int32)
            out.attrs[BANNER_ATTRIBUTE] = matrix.banner
            out.attrs[RUN_ID_ATTRIBUTE] = matrix.run_id
            data = out.create_group("data", track_order=True)
            for name, index in track(list(zip(names, indexes)), total=len(names), desc="OMX"):
                dataset = data.create_dataset(
                    name, data=matrix[index], chunks=(chunk_rows, n), **filters
                )
                dataset.attrs[TYPE_CODE_ATTRIBUTE] = np.bytes_(infos[index - 1].type_code.encode("ascii"))
            out.create_group("lookup").create_dataset(lookup, data=labels)


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.size == 1:
        return _text(value.reshape(()).item())
    return str(value)


def read_omx(
    path: str | os.PathLike[str],
    type_code: TypeCodes | None = None,
    *,
    tables: str | Iterable[str] | None = None,
    lookup: str | None = None,
    banner: str | None = None,
    run_id: str | None = None,
) -> Matrix:
    """Read an OMX file into a `Matrix`.

    `tables` selects tables by name (default: all, in the file's order).
    `type_code` is the type code for the tables (one for all, or a mapping
    name -> code); by default a table keeps the code tessera recorded when
    it wrote the file, else "D". `banner` and `run_id` likewise default to
    the recorded ones, else the file defaults. Zone labels come from the lookup named
    `lookup`, or from the file's only integer lookup when there is one;
    with several lookups and no `lookup` the labels stay 1..n.

    Raises `ValueError` for a file that is not OMX, tables that are not
    zones x zones, or an unknown lookup; `KeyError` for an unknown table;
    `OSError` when the file cannot be opened.
    """
    h5py = _h5py()
    source = os.fspath(path)
    try:
        handle = h5py.File(source, "r")
    except OSError as exc:
        if not os.path.exists(source):
            raise FileNotFoundError(f"{source}: no such file") from None
        raise ValueError(f"{source}: not an HDF5/OMX file ({exc})") from None
    with handle as omx:
        if "data" not in omx or not isinstance(omx["data"], h5py.Group):
            raise ValueError(f"{source}: not an OMX file (no /data group)")
        data = omx["data"]
        available = [name for name in data if isinstance(data[name], h5py.Dataset)]
        names = _table_name_list(tables) or available
        for name in names:
            if name not in available:
                raise KeyError(f"{source}: no table {name!r} (tables: {', '.join(available)})")
        if not names:
            raise ValueError(f"{source}: the OMX file holds no tables")
        if "SHAPE" in omx.attrs:
            shape = tuple(int(v) for v in np.asarray(omx.attrs["SHAPE"]).ravel())
        else:
            shape = tuple(data[names[0]].shape)
        if len(shape) != 2 or shape[0] != shape[1]:
            raise ValueError(f"{source}: OMX SHAPE {shape} is not square; tables must be zones x zones")
        n = shape[0]
        for name in names:
            if tuple(data[name].shape) != (n, n):
                raise ValueError(f"{source}: table {name!r} has shape {data[name].shape}, expected ({n}, {n})")
        recorded = {
            name: _text(data[name].attrs[TYPE_CODE_ATTRIBUTE])
            for name in names
            if TYPE_CODE_ATTRIBUTE in data[name].attrs
        }
        if type_code is None:
            codes = [_typecodes.normalise(recorded.get(name, "D")) for name in names]
        elif isinstance(type_code, Mapping):
            _typecodes.resolve(names, type_code)  # rejects codes for tables not read
            codes = [_typecodes.normalise(type_code.get(name, recorded.get(name, "D"))) for name in names]
        else:
            codes = _typecodes.resolve(names, type_code)
        zones = _read_lookup(h5py, omx, source, n, lookup)
        if banner is None and BANNER_ATTRIBUTE in omx.attrs:
            banner = _text(omx.attrs[BANNER_ATTRIBUTE])
        if run_id is None and RUN_ID_ATTRIBUTE in omx.attrs:
            run_id = _text(omx.attrs[RUN_ID_ATTRIBUTE])
        matrix = Matrix.create(n, list(zip(names, codes)), banner, run_id)
        for index, name in enumerate(track(names, total=len(names), desc="OMX"), start=1):
            dataset = data[name]
            if dataset.dtype.kind not in "fiub":
                raise ValueError(f"{source}: table {name!r} holds {dataset.dtype}, not numbers")
            if dataset.dtype == np.float64:
                dataset.read_direct(matrix[index])
            else:
                matrix[index] = dataset[()]
        if zones is not None:
            matrix.zones = zones
    return matrix


def _read_lookup(h5py: Any, omx: Any, source: str, n: int, lookup: str | None) -> Any:
    group = omx.get("lookup")
    if lookup is not None:
        if group is None or lookup not in group:
            found = ", ".join(group) if group is not None else "none"
            raise ValueError(f"{source}: no lookup {lookup!r} (lookups: {found})")
        return _zone_labels(np.asarray(group[lookup][()]), n)
    if group is None:
        return None
    candidates = [
        name
        for name in group
        if isinstance(group[name], h5py.Dataset)
        and group[name].shape == (n,)
        and group[name].dtype.kind in "iu"
    ]
    if len(candidates) != 1:
        return None
    try:
        return _zone_labels(np.asarray(group[candidates[0]][()]), n)
    except ValueError:
        # Repeated values: a mapping of zones to districts, not zone labels.
        return None
