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

import contextlib
import io
import os
import signal
import threading
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import IO, TYPE_CHECKING, Any

import numpy as np

from . import _typecodes
from ._atomic import atomic_path
from ._extras import require
from ._formats import not_format
from ._matrix import Matrix
from ._progress import track
from ._shared import check_zone_count, no_table, readable_path, source_name, table_name_list, unique_names
from ._typecodes import TypeCodes
from ._zones import ZoneLabels
from ._zones import zone_labels as _zone_labels

if TYPE_CHECKING:
    from ._formats import Input
    from ._registry import ReadOptions

__all__ = ["load_input", "read_omx", "write_omx"]

OMX_VERSION = b"0.2"
TYPE_CODE_ATTRIBUTE = "tessera_type_code"
BANNER_ATTRIBUTE = "tessera_banner"
RUN_ID_ATTRIBUTE = "tessera_run_id"
DEFAULT_LOOKUP = "zone_number"
# About 1 MB of float64 per chunk, whole rows at a time.
_CHUNK_BYTES = 1 << 20


def _h5py() -> Any:
    return require("h5py", "omx", "OMX support")


class _Sink(io.RawIOBase):
    """The temporary file as HDF5 writes it.

    A write the file system refuses (a full disk, a file size limit) is
    remembered and every later write dropped, so that HDF5 never sees a
    failed write: HDF5 left with unwritable dirty objects has crashed the
    interpreter while releasing them. The writer raises the remembered error
    once the file is closed.
    """

    def __init__(self, raw: io.FileIO) -> None:
        self._raw = raw
        self.failure: OSError | None = None

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        return self._raw.seek(offset, whence)

    def tell(self) -> int:
        return self._raw.tell()

    def readinto(self, buffer: Any) -> int:
        return self._raw.readinto(buffer) or 0

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        done = 0
        if self.failure is None:
            try:
                while done < len(view):
                    done += self._raw.write(view[done:]) or 0
            except OSError as exc:
                self.failure = exc
        if done < len(view):
            self._raw.seek(len(view) - done, io.SEEK_CUR)
        return len(view)

    def truncate(self, size: int | None = None) -> int:
        if self.failure is None:
            try:
                return self._raw.truncate(size)
            except OSError as exc:
                self.failure = exc
        return self._raw.tell() if size is None else size

    def flush(self) -> None:
        pass


@contextlib.contextmanager
def _interrupts_held() -> Iterator[Callable[[], None]]:
    """Within the block Ctrl-C is remembered, not raised; the yielded check
    raises it (as `KeyboardInterrupt`), and so does the end of the block.

    A KeyboardInterrupt raised inside an HDF5 call is swallowed there (and
    the export would carry on), so the writer raises it between calls, where
    it can close the file first.
    """
    if (
        threading.current_thread() is not threading.main_thread()
        or signal.getsignal(signal.SIGINT) is not signal.default_int_handler
    ):
        yield lambda: None
        return
    caught: list[int] = []

    def remember(signum: int, frame: object) -> None:
        caught.append(signum)

    def check() -> None:
        if caught:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, remember)
    try:
        yield check
    finally:
        signal.signal(signal.SIGINT, previous)
    check()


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
    Raises `ValueError` for table names that repeat or contain "/",
    `OSError` when the file cannot be written (the old file stays), and
    `MissingExtraError` without h5py.
    """
    h5py = _h5py()
    names = table_name_list(tables) or matrix.table_names
    unique_names(names, "OMX")
    codes = matrix.type_codes
    for name in names:
        if "/" in name or name in ("", ".", ".."):
            raise ValueError(f"table name {name!r} cannot be an OMX dataset name")
        if name not in codes:
            raise no_table(name, matrix.table_names)
    labels = matrix.zones if zones is None else _zone_labels(zones, matrix.zone_count)
    n = matrix.zone_count
    chunk_rows = max(1, min(n, _CHUNK_BYTES // (8 * n)))
    filters: dict[str, Any] = (
        {"compression": "gzip", "compression_opts": 1, "shuffle": True} if compression else {}
    )
    target = os.fspath(path)
    with atomic_path(target, seekable=True) as tmp, _interrupts_held() as interrupted:
        with io.FileIO(tmp, "w+") as raw:
            sink = _Sink(raw)
            with h5py.File(sink, "w", track_order=True) as out:
                out.attrs["OMX_VERSION"] = np.bytes_(OMX_VERSION)
                out.attrs["SHAPE"] = np.array([n, n], dtype=np.int32)
                out.attrs[BANNER_ATTRIBUTE] = matrix.banner
                out.attrs[RUN_ID_ATTRIBUTE] = matrix.run_id
                data = out.create_group("data", track_order=True)
                for name in track(names, total=len(names), desc="OMX"):
                    interrupted()
                    if sink.failure is not None:
                        break
                    dataset = data.create_dataset(name, data=matrix[name], chunks=(chunk_rows, n), **filters)
                    dataset.attrs[TYPE_CODE_ATTRIBUTE] = np.bytes_(codes[name].encode("ascii"))
                out.create_group("lookup").create_dataset(lookup, data=labels)
            if sink.failure is not None:
                raise OSError(sink.failure.errno, sink.failure.strerror, target)


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.size == 1:
        return _text(value.reshape(()).item())
    return str(value)


def read_omx(
    path: str | os.PathLike[str] | IO[bytes],
    type_code: TypeCodes | None = None,
    *,
    tables: str | Iterable[str] | None = None,
    lookup: str | None = None,
    banner: str | None = None,
    run_id: str | None = None,
) -> Matrix:
    """Read an OMX file into a `Matrix`.

    `path` is a path or a seekable binary file object. `tables` selects
    tables by name (default: all, in the file's order). `type_code` is the
    type code for the tables (one for all, or a mapping name -> code); by
    default a table keeps the code tessera recorded when it wrote the file,
    else "D". `banner` and `run_id` likewise default to the recorded ones,
    else the file defaults. Zone labels come from the lookup named `lookup`,
    else from the file's only lookup that can label the zones (integers, one
    distinct value per zone); a file without one numbers its zones 1..n.

    Raises `ValueError` for a file that is not OMX or is damaged, tables
    that are not zones x zones, an unknown lookup, or several lookups and no
    `lookup`; `KeyError` for an unknown table; `OSError` when the file
    cannot be opened.
    """
    h5py = _h5py()
    source = source_name(path)
    # A file that does not open is an OSError, not bad content.
    where: Any = readable_path(path) if isinstance(path, (str, os.PathLike)) else path
    try:
        handle = h5py.File(where, "r")
    except OSError as exc:
        raise not_format(path, "omx", f"not an HDF5/OMX file ({exc})") from None
    try:
        with handle as omx:
            return _read(h5py, omx, source, type_code, tables, lookup, banner, run_id)
    except (OSError, RuntimeError) as exc:
        # What h5py raises for damaged metadata or data.
        raise ValueError(f"{source}: damaged OMX file ({exc})") from None


def _read(
    h5py: Any,
    omx: Any,
    source: str,
    type_code: TypeCodes | None,
    tables: str | Iterable[str] | None,
    lookup: str | None,
    banner: str | None,
    run_id: str | None,
) -> Matrix:
    if "data" not in omx or not isinstance(omx["data"], h5py.Group):
        raise ValueError(f"{source}: not an OMX file (no /data group)")
    data = omx["data"]
    available = [name for name in data if isinstance(data[name], h5py.Dataset)]
    names = table_name_list(tables) or available
    for name in names:
        if name not in available:
            raise no_table(name, available, source)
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
    check_zone_count(n, source)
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
            dataset.read_direct(matrix[index])  # straight into the table's memory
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
    candidates: dict[str, Any] = {}
    for name in group:
        item = group[name]
        if isinstance(item, h5py.Dataset) and item.shape == (n,) and item.dtype.kind in "iu":
            try:
                candidates[name] = _zone_labels(np.asarray(item[()]), n)
            except ValueError:
                pass  # repeated values: a mapping of zones to districts, not zone labels
    if len(candidates) > 1:
        raise ValueError(
            f"{source}: several lookups could label the zones ({', '.join(candidates)}); "
            "name the one to use (--lookup NAME, or lookup= in Python)"
        )
    return next(iter(candidates.values()), None)


def load_input(source: Input, options: ReadOptions) -> Matrix:
    """Read an OMX file from an opened input (in memory unless a regular file)."""
    return read_omx(source.seekable_source(), options.type_codes, tables=options.tables, lookup=options.lookup)
