"""OMX (Open Matrix) export and import through h5py: the ``omx`` extra.

An OMX file is HDF5 with root attributes ``OMX_VERSION`` ("0.2") and
``SHAPE`` (zones, zones), one 2-D dataset per table under ``/data`` and zone
mappings under ``/lookup``. We write the tables chunked by rows (so that
readers fetching a few origins touch few chunks) with zlib level 1 and
shuffle, the compression OMX recommends, plus a lookup of the zone labels.
HDF5's own filter compresses on one thread, so the writer shuffles and
deflates the chunks itself on a pool of threads and hands them to HDF5 as
they are (a direct chunk write), and the reader fetches stored chunks and
inflates them the same way; the file is the one HDF5's filters would have
made. Deflate is ISA-L's when the ``isal`` package is installed (several
times zlib's speed, same format) and zlib's otherwise. Layouts the reader
does not know (other filters, checksums, missing chunks, contiguous
storage) go through h5py's own path.
Each table also gets a ``tessera_type_code`` attribute and the file the
``tessera_banner`` and ``tessera_run_id`` attributes, so a round trip
through OMX keeps the header; other OMX tools ignore them.
"""

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import importlib
import io
import os
import signal
import threading
import zlib
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import IO, TYPE_CHECKING, Any

import numpy as np

from tessera._tessera import TesseraError
from tessera.config import get_threads, track
from tessera.errors import MalformedFileError, input_error, require
from tessera.io.detect import not_format
from tessera.io.handles import atomic_path, display_name, readable_path
from tessera.model import typecodes
from tessera.model.labels import ZoneLabels
from tessera.model.labels import zone_labels as _zone_labels
from tessera.model.matrix import Matrix
from tessera.model.tables import check_zone_count, no_table, table_name_list, unique_names
from tessera.model.typecodes import TypeCodes

if TYPE_CHECKING:
    from tessera.io.formats.base import ReadOptions
    from tessera.io.handles import Input

__all__ = ["ENGINE", "read_omx", "write_omx"]

OMX_VERSION = b"0.2"
TYPE_CODE_ATTRIBUTE = "tessera_type_code"
BANNER_ATTRIBUTE = "tessera_banner"
RUN_ID_ATTRIBUTE = "tessera_run_id"
DEFAULT_LOOKUP = "zone_number"
# About 1 MB of float64 per chunk, whole rows at a time.
_CHUNK_BYTES = 1 << 20
_LEVEL = 1
# HDF5's identifiers of the two filters OMX files use.
_DEFLATE = 1
_SHUFFLE = 2


def _h5py() -> Any:
    return require("h5py", "omx", "OMX support")


class _Deflate:
    """Deflate in the zlib format (what HDF5's deflate filter stores).

    Both ISA-L's and zlib's Python bindings release the interpreter lock
    while they work, so chunks deflate in parallel on plain threads.
    """

    def __init__(self, fast: bool = True) -> None:
        module: Any = zlib
        if fast:
            with contextlib.suppress(ImportError):
                module = importlib.import_module("isal.isal_zlib")
        self.compress: Callable[..., bytes] = module.compress
        self.decompress: Callable[..., bytes] = module.decompress
        self.error: type[Exception] = module.error


def _deflate() -> _Deflate:
    return _Deflate()


class _Inline:
    """An executor that runs each task as it is submitted: one thread means
    the calling thread alone."""

    def submit(self, work: Callable[..., Any], *args: Any) -> concurrent.futures.Future[Any]:
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        try:
            future.set_result(work(*args))
        except BaseException as exc:  # handed to whoever asks for the result, as a pool would
            future.set_exception(exc)
        return future


@contextlib.contextmanager
def _workers() -> Iterator[tuple[Any, int]]:
    """An executor for chunk work and how many chunks may be in flight."""
    threads = get_threads()
    if threads == 1:
        yield _Inline(), 1
        return
    with concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="tessera-omx") as pool:
        yield pool, 2 * threads


def _in_order(
    pool: Any, window: int, work: Callable[[Any], Any], items: Iterable[Any], use: Callable[[Any, Any], bool]
) -> None:
    """`use(item, work(item))` for each item in order, with `work` running on
    the pool up to `window` items ahead; stops early when `use` returns False."""
    pending: collections.deque[tuple[Any, concurrent.futures.Future[Any]]] = collections.deque()
    try:
        for item in items:
            pending.append((item, pool.submit(work, item)))
            if len(pending) >= window:
                done, future = pending.popleft()
                if not use(done, future.result()):
                    return
        while pending:
            done, future = pending.popleft()
            if not use(done, future.result()):
                return
    finally:
        for _, future in pending:
            future.cancel()


def _shuffle(block: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """HDF5's shuffle: byte 0 of every value, then byte 1 of every value, ..."""
    raw = np.ascontiguousarray(block).view(np.uint8).reshape(-1, block.dtype.itemsize)
    return np.ascontiguousarray(raw.T)


def _write_chunks(
    dataset: Any, values: np.ndarray[Any, Any], chunk_rows: int, pool: Any, window: int, go_on: Callable[[], bool]
) -> None:
    """Store `values` as the shuffled, deflated chunks of whole rows of `dataset`."""
    deflate = _deflate()
    n = values.shape[1]

    def encode(start: int) -> bytes:
        block = values[start : start + chunk_rows]
        if block.shape[0] < chunk_rows:
            # HDF5 stores an edge chunk whole, the part outside the table
            # holding the fill value (0).
            whole = np.zeros((chunk_rows, n), dtype=values.dtype)
            whole[: block.shape[0]] = block
            block = whole
        return deflate.compress(_shuffle(block), level=_LEVEL)

    def store(start: int, chunk: bytes) -> bool:
        if not go_on():
            return False
        dataset.id.write_direct_chunk((start, 0), chunk, filter_mask=0)
        return True

    _in_order(pool, window, encode, range(0, n, chunk_rows), store)


def _chunk_filters(dataset: Any, n: int) -> list[int] | None:
    """The filters to undo on each chunk of `dataset` when the reader can
    fetch its chunks itself, or None when h5py must read it."""
    if dataset.chunks is None or dataset.ndim != 2 or dataset.dtype.kind not in "fiu":
        return None
    if dataset.is_virtual or dataset.external:
        return None
    plist = dataset.id.get_create_plist()
    filters = [int(plist.get_filter(i)[0]) for i in range(plist.get_nfilters())]
    if any(code not in (_DEFLATE, _SHUFFLE) for code in filters):
        return None
    rows, cols = dataset.chunks
    # A chunk never written reads as the fill value; h5py knows which.
    if dataset.id.get_num_chunks() != -(-n // rows) * -(-n // cols):
        return None
    return filters


def _read_chunks(
    dataset: Any, table: np.ndarray[Any, Any], filters: Sequence[int], pool: Any, window: int, where: str
) -> None:
    """Fill `table` from the chunks of `dataset`, undoing `filters` (in HDF5's
    pipeline order) on the pool."""
    deflate = _deflate()
    n = table.shape[0]
    rows, cols = dataset.chunks
    dtype = dataset.dtype
    size = dtype.itemsize
    chunk_bytes = rows * cols * size
    # Bytes of the native float64 table: a shuffled chunk of the same type
    # is unshuffled straight into it, one byte plane at a time.
    direct = dtype == table.dtype
    table_bytes = table.view(np.uint8).reshape(n, n, size) if direct else None

    def damaged(offset: tuple[int, int], what: str) -> TesseraError:
        return input_error(MalformedFileError, f"{where}: damaged OMX file (table {dataset.name!r}, chunk at {offset}: {what})")

    def decode(fetched: tuple[tuple[int, int], int, bytes]) -> None:
        (r0, c0), mask, data = fetched
        h, w = min(rows, n - r0), min(cols, n - c0)
        steps = [code for position, code in enumerate(filters) if not mask >> position & 1]
        view: Any = data
        while steps:
            code = steps.pop()
            if code == _DEFLATE:
                try:
                    view = deflate.decompress(view, bufsize=chunk_bytes)
                except deflate.error as exc:
                    raise damaged((r0, c0), str(exc)) from None
                continue
            if len(view) != chunk_bytes:
                raise damaged((r0, c0), f"{len(view)} bytes, expected {chunk_bytes}")
            planes = np.frombuffer(view, np.uint8).reshape(size, rows, cols)
            if not steps and table_bytes is not None:
                target = table_bytes[r0 : r0 + h, c0 : c0 + w]
                for byte in range(size):
                    target[:, :, byte] = planes[byte, :h, :w]
                return
            plain = np.empty((rows, cols, size), np.uint8)
            for byte in range(size):
                plain[:, :, byte] = planes[byte]
            view = plain.reshape(-1)
        if len(view) != chunk_bytes:
            raise damaged((r0, c0), f"{len(view)} bytes, expected {chunk_bytes}")
        table[r0 : r0 + h, c0 : c0 + w] = np.frombuffer(view, dtype).reshape(rows, cols)[:h, :w]

    def fetch() -> Iterator[tuple[tuple[int, int], int, bytes]]:
        for r0 in range(0, n, rows):
            for c0 in range(0, n, cols):
                mask, data = dataset.id.read_direct_chunk((r0, c0))
                yield (r0, c0), mask, data

    # The fetched chunk is the item, so that HDF5 is only ever called on
    # this thread; decoding returns nothing to use.
    _in_order(pool, window, decode, fetch(), lambda item, result: True)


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
            with h5py.File(sink, "w", track_order=True) as out, _workers() as (pool, window):
                out.attrs["OMX_VERSION"] = np.bytes_(OMX_VERSION)
                out.attrs["SHAPE"] = np.array([n, n], dtype=np.int32)
                out.attrs[BANNER_ATTRIBUTE] = matrix.banner
                out.attrs[RUN_ID_ATTRIBUTE] = matrix.run_id
                data = out.create_group("data", track_order=True)

                def go_on() -> bool:
                    interrupted()
                    return sink.failure is None

                for name in track(names, total=len(names), desc="OMX"):
                    interrupted()
                    if sink.failure is not None:
                        break
                    if compression:
                        dataset = data.create_dataset(name, (n, n), np.float64, chunks=(chunk_rows, n), **filters)
                        _write_chunks(dataset, matrix[name], chunk_rows, pool, window, go_on)
                    else:
                        dataset = data.create_dataset(name, data=matrix[name], chunks=(chunk_rows, n))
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
    type_codes: TypeCodes | None = None,
    *,
    tables: str | Iterable[str] | None = None,
    lookup: str | None = None,
    banner: str | None = None,
    run_id: str | None = None,
    type_code: TypeCodes | None = None,
) -> Matrix:
    """Read an OMX file into a `Matrix`.

    `path` is a path or a seekable binary file object. `tables` selects
    tables by name (default: all, in the file's order). `type_codes` are the
    type codes of the tables (one for all, or a mapping name -> code); by
    default a table keeps the code tessera recorded when it wrote the file,
    else "D". `banner` and `run_id` likewise default to the recorded ones,
    else the file defaults. Zone labels come from the lookup named `lookup`,
    else from the file's only lookup that can label the zones (integers, one
    distinct value per zone); a file without one numbers its zones 1..n.

    Raises `ValueError` for a file that is not OMX or is damaged, tables
    that are not zones x zones, an unknown lookup, or several lookups and no
    `lookup`; `KeyError` for an unknown table; `OSError` when the file
    cannot be opened. `type_code` is the former spelling of `type_codes`.
    """
    type_codes = typecodes.renamed_type_codes(type_codes, type_code, "read_omx")
    h5py = _h5py()
    source = display_name(path)
    # A file that does not open is an OSError, not bad content.
    where: Any = readable_path(path) if isinstance(path, (str, os.PathLike)) else path
    try:
        handle = h5py.File(where, "r")
    except OSError as exc:
        raise not_format(path, "omx", f"not an HDF5/OMX file ({exc})") from None
    try:
        with handle as omx:
            return _read(h5py, omx, source, type_codes, tables, lookup, banner, run_id)
    except (OSError, RuntimeError) as exc:
        # What h5py raises for damaged metadata or data.
        raise input_error(MalformedFileError, f"{source}: damaged OMX file ({exc})") from None


def _read(
    h5py: Any,
    omx: Any,
    source: str,
    type_codes: TypeCodes | None,
    tables: str | Iterable[str] | None,
    lookup: str | None,
    banner: str | None,
    run_id: str | None,
) -> Matrix:
    if "data" not in omx or not isinstance(omx["data"], h5py.Group):
        raise input_error(MalformedFileError, f"{source}: not an OMX file (no /data group)")
    data = omx["data"]
    available = [name for name in data if isinstance(data[name], h5py.Dataset)]
    names = table_name_list(tables) or available
    for name in names:
        if name not in available:
            raise no_table(name, available, source)
    if not names:
        raise input_error(MalformedFileError, f"{source}: the OMX file holds no tables")
    if "SHAPE" in omx.attrs:
        shape = tuple(int(v) for v in np.asarray(omx.attrs["SHAPE"]).ravel())
    else:
        shape = tuple(data[names[0]].shape)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise input_error(MalformedFileError, f"{source}: OMX SHAPE {shape} is not square; tables must be zones x zones")
    n = shape[0]
    for name in names:
        if tuple(data[name].shape) != (n, n):
            raise input_error(MalformedFileError, f"{source}: table {name!r} has shape {data[name].shape}, expected ({n}, {n})")
    check_zone_count(n, source)
    recorded = {
        name: _text(data[name].attrs[TYPE_CODE_ATTRIBUTE])
        for name in names
        if TYPE_CODE_ATTRIBUTE in data[name].attrs
    }
    if type_codes is None:
        codes = [typecodes.normalise(recorded.get(name, "D")) for name in names]
    elif isinstance(type_codes, Mapping):
        typecodes.resolve(names, type_codes)  # rejects codes for tables not read
        codes = [typecodes.normalise(type_codes.get(name, recorded.get(name, "D"))) for name in names]
    else:
        codes = typecodes.resolve(names, type_codes)
    zones = _read_lookup(h5py, omx, source, n, lookup)
    if banner is None and BANNER_ATTRIBUTE in omx.attrs:
        banner = _text(omx.attrs[BANNER_ATTRIBUTE])
    if run_id is None and RUN_ID_ATTRIBUTE in omx.attrs:
        run_id = _text(omx.attrs[RUN_ID_ATTRIBUTE])
    matrix = Matrix.create(n, list(zip(names, codes)), banner, run_id)
    with _workers() as (pool, window):
        for index, name in enumerate(track(names, total=len(names), desc="OMX"), start=1):
            dataset = data[name]
            if dataset.dtype.kind not in "fiub":
                raise input_error(MalformedFileError, f"{source}: table {name!r} holds {dataset.dtype}, not numbers")
            filters = _chunk_filters(dataset, n)
            if filters is not None:
                _read_chunks(dataset, matrix[index], filters, pool, window, source)
            elif dataset.dtype == np.float64:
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


class OmxEngine:
    """OMX (HDF5) files."""

    def read(self, source: Input, options: ReadOptions) -> Matrix:
        """Read an OMX file from an opened input (in memory unless a regular file)."""
        return read_omx(source.seekable_source(), options.type_codes, tables=options.tables, lookup=options.lookup)

    def write(self, matrix: Matrix, target: str | os.PathLike[str], **options: Any) -> None:
        """Write `matrix` at `target` with `write_omx`."""
        write_omx(matrix, target, **options)


ENGINE = OmxEngine()
