"""The xarray backend: ``xr.open_dataset(path, engine="tessera")``.

Opening reads the header only. Each table becomes a lazy array that decodes
nothing until it is indexed, and then only the origins asked for. A table
read alone decodes only its own records (the reader frames the other tables'
records without decoding them, so a defect in their payloads goes
unnoticed), straight into its array. Where a second read of the same block
would fetch it again (a URL, a file object of unknown kind), the tables of a
Dataset loaded one after another decode from one fetch of each block (see
TableGroup); a local file or bytes in memory are read again instead.

Origins are located through an offset index: one framing pass over the file
that records where each origin's records start, made on the first read that
does not begin at origin 1 and kept per process (for the file as opened),
so the chunks of a Dask array each read just their own block of records.
With ``chunks={}`` the preferred chunks are blocks of origins of at most
128 MiB (Dask's own default chunk size; a whole table up to 4,096 zones), so
that a 30,000-zone table is never one 7 GB chunk, and a sweep over many files
is not many small tasks, each costing a cluster's scheduler milliseconds.

A lazy array outlives the moment it was opened, so every read first checks
that the file is still the one opened (its size, modification time and
header bytes as recorded then) and checks again once decoded; a file
replaced or rewritten in between is an error naming it, never values of
another file or memory no origin was decoded into.

Everything a task carries is plain data (where the file is, which table,
which origins) and pickles; no file handle of ours outlives a read. A
seekable file object of the caller's is read by ranges where it is opened
(its bytes are never held whole there) and travels to other processes as
its bytes. This module
imports xarray; it is loaded through the ``xarray.backends`` entry point, never
by ``import tessera``.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import os
import stat
import threading
import weakref
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from tessera._tessera import TesseraError, TesseraIoError, TesseraParseError, _MatrixCore
from tessera.errors import reworded, with_source
from tessera.io.detect import misread
from tessera.io.handles import (
    RangeReader,
    Spliced,
    is_file_object,
    is_url,
    local_path,
    read_blocks,
    read_whole,
    url_to_fs,
)
from tessera.io.stream import open_reader
from tessera.xarray import DESTINATION, ORIGIN, variable_names

__all__ = ["TesseraBackendEntrypoint"]

FloatArray = npt.NDArray[np.float64]

#: Bytes of one table's origins a preferred chunk holds at most.
CHUNK_BYTES = 128 << 20


# Locks of this module that a forked child must not inherit held: a fork
# while another thread reads leaves the child's copy locked for ever.
_lock_holders: weakref.WeakSet[Any] = weakref.WeakSet()


class SharedFile:
    """A seekable file object the caller opened, read by ranges under one
    lock, so that readers on several threads never see each other's position
    and only a reader's buffer of the file is in memory at a time. The
    object itself cannot travel to another process: a FileRef holding one
    pickles as the file's bytes."""

    def __init__(self, file: Any) -> None:
        self.file = file
        self.start = file.tell()
        self.lock = threading.Lock()
        self.token = os.urandom(8).hex()
        #: Whether its bytes are in memory or in a local file, so that
        #: reading them again fetches nothing.
        self.local = isinstance(file, io.BytesIO) or _regular_file(file)
        _lock_holders.add(self)

    def reader(self, start: int = 0, end: int | None = None) -> io.RawIOBase:
        return _SharedRange(self, start, end)

    def read_all(self) -> bytes:
        with self.lock:
            self.file.seek(self.start)
            return read_blocks(self.file)

    def stamp(self, head_length: int) -> Stamp:
        """What the file holds now, from where it stood when opened."""
        with self.lock:
            self.file.seek(0, io.SEEK_END)
            size = self.file.tell() - self.start
            self.file.seek(self.start)
            head = _read_exactly(self.file, head_length)
        return Stamp(size, None, None, head)


class _SharedRange(io.RawIOBase):
    def __init__(self, shared: SharedFile, start: int, end: int | None) -> None:
        super().__init__()
        self._shared = shared
        self._at = start
        self._end = end

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        if self._end is not None:
            left = self._end - self._at
            size = left if size < 0 else min(size, left)
            if size <= 0:
                return b""
        with self._shared.lock:
            self._shared.file.seek(self._shared.start + self._at)
            piece = bytes(self._shared.file.read(size))
        self._at += len(piece)
        return piece


@dataclass(frozen=True)
class Stamp:
    """What a file was when it was opened: its size, its modification time
    and identity (a local file's (device, inode); None where the store cannot
    tell) and the bytes of its header."""

    size: int
    modified: int | None
    node: tuple[int, int] | None
    head: bytes

    def difference(self, now: Stamp) -> str | None:
        """How `now` differs from this stamp, in words; None when it does not."""
        if now.size != self.size:
            return f"{self.size:,} bytes then, {now.size:,} now"
        if now.node != self.node:
            return "another file has its name now"
        if now.modified != self.modified:
            return "it was modified since"
        if now.head != self.head:
            return "its header differs"
        return None


@dataclass(frozen=True)
class FileRef:
    """Where a matrix file is: a local path, a URL with its storage options,
    the file's bytes, or a seekable file object of the caller's; and, but for
    bytes, what the file was when opened. Pickles into every task (a file
    object as its bytes)."""

    path: str | None = None
    url: str | None = None
    storage_options: tuple[tuple[str, Any], ...] = ()
    data: bytes | None = None
    shared: SharedFile | None = None
    stamp: Stamp | None = None

    def __reduce__(self) -> tuple[Any, ...]:
        if self.shared is not None:
            data = self.shared.read_all()
            if self.stamp is not None:
                now = Stamp(len(data), None, None, data[: len(self.stamp.head)])
                difference = self.stamp.difference(now)
                if difference is not None:
                    raise self.changed(difference)
            return (FileRef, (None, None, (), data))
        return (FileRef, (self.path, self.url, self.storage_options, self.data, None, self.stamp))

    @classmethod
    def make(cls, source: object, storage_options: Mapping[str, Any] | None) -> FileRef:
        if is_url(source):
            assert isinstance(source, str)
            return cls(url=source, storage_options=tuple(sorted((storage_options or {}).items())))
        if isinstance(source, (str, os.PathLike)):
            if storage_options:
                raise ValueError("storage_options apply only to URLs")
            return cls(path=os.path.abspath(os.fspath(source)))
        if is_file_object(source) and _seekable(source):
            return cls(shared=SharedFile(source))
        # Bytes, or a file object that can only be read once.
        whole = read_whole(source)
        assert isinstance(whole, bytes)
        return cls(data=whole)

    def stamped(self, head_length: int) -> FileRef:
        """This reference with the file as it is now recorded (bytes never change)."""
        if self.data is not None:
            return self
        return dataclasses.replace(self, stamp=self.now(head_length))

    @property
    def source(self) -> object:
        """What the package's readers take."""
        if self.data is not None:
            return self.data
        if self.shared is not None:
            return self.shared.reader()
        return self.url if self.url is not None else self.path

    @property
    def options(self) -> dict[str, Any]:
        return dict(self.storage_options)

    @property
    def name(self) -> str | None:
        """The path or URL that error messages start with."""
        return self.path or self.url

    def key(self) -> tuple[Any, ...]:
        """The file as opened, for what a process keeps of it."""
        if self.path is not None:
            return ("path", self.path, self.stamp)
        if self.url is not None:
            return ("url", self.url, self.storage_options, self.stamp)
        if self.shared is not None:
            return ("file", self.shared.token)
        assert self.data is not None
        return ("bytes", len(self.data), hash(self.data))

    def now(self, head_length: int) -> Stamp:
        """What the file is now, its first `head_length` bytes included."""
        if self.shared is not None:
            return self.shared.stamp(head_length)
        if self.url is not None:
            fs, path = url_to_fs(self.url, self.options)
            size = int(fs.size(path))
            head = bytes(fs.cat_file(path, start=0, end=min(head_length, size))) if head_length else b""
            return Stamp(size, None, None, head)
        assert self.path is not None
        with open(self.path, "rb", buffering=0) as file:
            status = os.fstat(file.fileno())
            head = _read_exactly(file, head_length)
        return Stamp(status.st_size, status.st_mtime_ns, (status.st_dev, status.st_ino), head)

    def fetches(self) -> bool:
        """Whether reading the same bytes again costs a fetch: from a URL of
        any store but the local disk, or from a file object neither in memory
        nor a local file. Anything else is read again from memory or the page
        cache for less than a shared decoding pass costs."""
        if self.url is not None:
            return local_path(self.url, self.options) is None
        return self.shared is not None and not self.shared.local

    def changed(self, detail: str) -> TesseraIoError:
        """The error of a read that finds the file no longer the one opened."""
        error = TesseraIoError(f"{self.name or 'the file object'}: changed since it was opened ({detail})")
        error.kind, error.offset = "io", None
        return error

    def check(self) -> None:
        """Raise `changed` unless the file is still the one opened."""
        if self.stamp is None:
            return
        try:
            now = self.now(len(self.stamp.head))
        except OSError as exc:
            raise self.changed(f"it cannot be read now: {exc}") from exc
        difference = self.stamp.difference(now)
        if difference is not None:
            raise self.changed(difference)

    def read_range(self, start: int, end: int) -> bytes:
        """The bytes from `start` to `end` (fewer where the file ends
        first), in one request where the store takes one."""
        if self.url is not None:
            fs, path = url_to_fs(self.url, self.options)
            return bytes(fs.cat_file(path, start=start, end=end))
        with self.open_range(start, end) as file:
            return _read_exactly(file, end - start)

    @contextlib.contextmanager
    def open_range(self, start: int, end: int) -> Iterator[Any]:
        """A readable binary file object of the bytes from `start` to `end`,
        its own for this read (no position is shared with other tasks)."""
        if self.data is not None:
            yield io.BytesIO(self.data[start:end])
        elif self.shared is not None:
            yield self.shared.reader(start, end)
        elif self.url is not None:
            fs, path = url_to_fs(self.url, self.options)
            yield RangeReader(fs, path, start, end)
        else:
            assert self.path is not None
            with open(self.path, "rb", buffering=0) as file:
                file.seek(start)
                yield file


@contextlib.contextmanager
def _named(ref: FileRef) -> Iterator[None]:
    """Core errors start with the file's path or URL, once."""
    try:
        yield
    except TesseraError as exc:
        name = ref.name
        if name is None or str(exc).startswith(f"{name}: "):
            raise
        raise with_source(exc, name) from None


@contextlib.contextmanager
def _unchanged(ref: FileRef) -> Iterator[None]:
    """A read of the file as it was opened: checked before and after, so that
    a file replaced or rewritten meanwhile fails as changed rather than
    giving its values (or failing for a defect it never had)."""
    ref.check()
    try:
        yield
    except TesseraError as exc:
        try:
            ref.check()
        except TesseraIoError as changed:
            raise changed from exc
        raise
    ref.check()


# The offsets of the files this process has framed, and a lock per file
# that one framing pass holds, so that the tasks of a process frame a file
# once while passes over other files go on.
_offsets: dict[tuple[Any, ...], tuple[int, tuple[int, ...]]] = {}
_OFFSETS_KEPT = 64
_file_locks: dict[tuple[Any, ...], threading.Lock] = {}
_file_locks_guard = threading.Lock()


def _after_fork_in_child() -> None:
    # Only the forking thread lives on in the child: a lock another thread
    # held at the fork would never be released there.
    global _file_locks, _file_locks_guard
    _file_locks_guard = threading.Lock()
    _file_locks = {}
    for holder in list(_lock_holders):
        holder.lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _seekable(file: Any) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _regular_file(file: Any) -> bool:
    try:
        return stat.S_ISREG(os.fstat(file.fileno()).st_mode)
    except (AttributeError, OSError, ValueError):
        return False


def origin_offsets(ref: FileRef) -> tuple[int, tuple[int, ...]]:
    """(data start, offsets of origins 1..n and of the end) from one framing
    pass, kept per process for the file as opened."""
    key = ref.key()
    found = _offsets.get(key)
    if found is not None:
        return found
    with _file_locks_guard:
        lock = _file_locks.setdefault(key, threading.Lock())
    with lock:
        found = _offsets.get(key)
        if found is None:
            with _unchanged(ref), _named(ref):
                with open_reader(ref.source, indexes=[1], storage_options=ref.options) as reader:
                    found = int(reader.data_start), tuple(reader.origin_offsets())
            with _file_locks_guard:
                if len(_offsets) >= _OFFSETS_KEPT:
                    forgotten = next(iter(_offsets))
                    del _offsets[forgotten]
                    _file_locks.pop(forgotten, None)
                _offsets[key] = found
        return found


@contextlib.contextmanager
def _block_source(ref: FileRef, lo: int, hi: int, held: bytes | None) -> Iterator[tuple[object, int]]:
    """What a reader of origins lo..hi-1 (0-based) reads, and the offset it
    resumes at (0: it starts at the first origin and needs no index): the
    file, or `held`, the header and the block's records fetched before
    (fetch_block)."""
    if held is not None:
        yield held, 0 if lo == 0 else origin_offsets(ref)[1][lo]
        return
    if lo == 0:
        yield ref.source, 0
        return
    data_start, offsets = origin_offsets(ref)
    assert ref.stamp is None or len(ref.stamp.head) == data_start
    if ref.stamp is not None:
        head = ref.stamp.head
    else:
        with ref.open_range(0, data_start) as file:
            head = _read_exactly(file, data_start)
    with ref.open_range(offsets[lo], offsets[hi]) as file:
        yield Spliced(head, file, offsets[hi] - offsets[lo]), offsets[lo]


def _read_exactly(file: Any, n: int) -> bytes:
    first = file.read(n) or b""
    if len(first) == n or not first:
        return bytes(first)  # most files give it all at once: no copy of a bytes object
    data = bytearray(first)
    while len(data) < n:
        piece = file.read(n - len(data))
        if not piece:
            break
        data += piece
    return bytes(data)


def block_span(ref: FileRef, zone_count: int, lo: int, hi: int) -> tuple[int, int] | None:
    """Where the records of origins lo..hi-1 (0-based) start and end in the
    file; None where the file's header was not recorded when opened."""
    if ref.stamp is None:
        return None
    if lo == 0 and hi == zone_count:
        return len(ref.stamp.head), ref.stamp.size
    _, offsets = origin_offsets(ref)
    return offsets[lo], offsets[hi]


def fetch_block(ref: FileRef, start: int, end: int) -> bytes:
    """The header and the records from `start` to `end` (block_span), in one
    read of the file as opened: what read_origins decodes the block's tables
    from without fetching them again."""
    assert ref.stamp is not None
    head = ref.stamp.head
    with _unchanged(ref), _named(ref):
        if start == len(head):
            data = ref.read_range(0, end)  # the block follows the header: one range from the start
        else:
            data = head + ref.read_range(start, end)
    if len(data) != len(head) + end - start:
        raise ref.changed(f"its data ends before byte {end:,}")
    return data


def read_origins(ref: FileRef, index: int, zone_count: int, lo: int, hi: int, held: bytes | None = None) -> FloatArray:
    """Rows lo..hi-1 (0-based origin positions) of table `index` (1-based in
    the file), decoded straight into the result from the file, or from
    `held` (fetch_block); nothing else is decoded."""
    out = np.empty((hi - lo, zone_count))
    done = 0
    with _block_reader(ref, [index], zone_count, lo, hi, held) as reader:
        while done < hi - lo:
            _, count = reader.next_batch(None, out[done:])
            if count == 0:
                break
            done += count
        _finish(ref, reader, zone_count, lo + done, hi)
    return out


def _finish(ref: FileRef, reader: Any, zone_count: int, reached: int, hi: int) -> None:
    """Refuse a read that did not decode every asked origin; at the last
    origin, make the reader check that the data ends there, as a whole read
    does."""
    if reached < hi:
        raise ref.changed(f"its data ends before origin {reached + 1}")
    if hi == zone_count:
        _, count = reader.next_batch(1)
        if count:
            raise ref.changed(f"it holds more than {zone_count} origins")


@contextlib.contextmanager
def _block_reader(
    ref: FileRef, indexes: list[int], zone_count: int, lo: int, hi: int, held: bytes | None
) -> Iterator[Any]:
    """A row reader of the tables at `indexes`, standing at origin lo + 1,
    whose errors name the file; the file is checked to be the one opened
    before and after (also when the block was fetched before: `held`)."""
    with _unchanged(ref), _named(ref), _block_source(ref, lo, hi, held) as (source, start):
        options = ref.options if held is None and start == 0 else None
        with open_reader(source, indexes=indexes, storage_options=options) as reader:
            if reader.header().zone_count != zone_count:
                raise ref.changed(f"{zone_count} zones then, {reader.header().zone_count} now")
            if start:
                reader.resume_at(lo + 1, start)
            yield reader


#: Bytes of blocks fetched for tables not read yet that an opened file
#: keeps, at most.
HELD_BYTES = 512 << 20


class TableGroup:
    """The tables of one opened file that its Dataset keeps, each read
    straight into its own array, with a block's bytes fetched once for all of
    them where reading them again costs a fetch.

    A table read first in a block of origins reads the file, decoding that
    table alone. Once a second table is read in the same block, the Dataset
    is being loaded table after table (``load()``, ``compute()``, a reduction
    over the Dataset, writing it out): where the file is fetched
    (FileRef.fetches: a URL, a file object of unknown kind), that read
    fetches the block's records once and keeps them (at most HELD_BYTES of
    an opened file) until every kept table has been read there, each table
    decoding from them straight into its own array. A local file or bytes in
    memory are read again instead: a read from the page cache or memory
    costs about what decoding from a held block does, and nothing is held.
    Either way a damaged table fails only its own reads, and each read
    checks that the file is still the one opened.

    Tables decoded together in one pass over the block would read it once
    too, but copy every value out of the reader's batch of all tables and
    hold the tables decoded ahead (several times the bytes of their
    records): more CPU and memory (bench/README.md, the cluster sweep).

    A copy made by pickling starts empty, so each Dask task reads just what
    it is given; tasks sharing one process and one Dataset (the threaded
    scheduler) share its fetches.
    """

    def __init__(self, ref: FileRef, indexes: Iterable[int], zone_count: int) -> None:
        self.ref = ref
        self.indexes = tuple(indexes)
        self.zone_count = zone_count
        self._start()

    def _start(self) -> None:
        self.shares = self.ref.fetches()
        self.lock = threading.Lock()
        self._read: dict[tuple[int, int], set[int]] = {}
        self._held: dict[tuple[int, int], bytes] = {}
        self._held_bytes = 0
        _lock_holders.add(self)

    def __getstate__(self) -> tuple[FileRef, tuple[int, ...], int]:
        return self.ref, self.indexes, self.zone_count

    def __setstate__(self, state: tuple[FileRef, tuple[int, ...], int]) -> None:
        self.ref, self.indexes, self.zone_count = state
        self._start()

    def close(self) -> None:
        """Drop the blocks fetched ahead; later reads read the file again."""
        with self.lock:
            self._read.clear()
            for block in list(self._held):
                self._release(block)

    def rows(self, index: int, lo: int, hi: int) -> FloatArray:
        """Rows lo..hi-1 of table `index`."""
        n = self.zone_count
        if not self.shares:
            return read_origins(self.ref, index, n, lo, hi)
        block = (lo, hi)
        with self.lock:
            seen = self._read.setdefault(block, set())
            second = bool(seen - {index})  # a table read again alone is not a load
            seen.add(index)
            unread = any(other not in seen for other in self.indexes)
            held = self._held.get(block)
            if held is not None and not unread:
                self._release(block)
        if held is None and second and unread:
            held = self._fetch(block)
        return read_origins(self.ref, index, n, lo, hi, held)

    def _fetch(self, block: tuple[int, int]) -> bytes | None:
        """The block's bytes, fetched and kept for the tables still to read
        there; None when they would not fit in HELD_BYTES."""
        span = block_span(self.ref, self.zone_count, *block)
        if span is None or self.ref.stamp is None:
            return None
        size = len(self.ref.stamp.head) + span[1] - span[0]
        with self.lock:
            if block in self._held or self._held_bytes + size > HELD_BYTES:
                return self._held.get(block)
            self._held_bytes += size  # taken now, so that other threads keep within the bound
        try:
            held = fetch_block(self.ref, *span)
        except BaseException:
            with self.lock:
                self._held_bytes -= size
            raise
        with self.lock:
            seen = self._read.get(block, set())
            if block in self._held or all(other in seen for other in self.indexes):
                self._held_bytes -= size  # another thread's fetch is kept, or nothing is left to read
            else:
                self._held[block] = held
        return held

    def _release(self, block: tuple[int, int]) -> None:
        held = self._held.pop(block)
        self._held_bytes -= len(held)


class TableArray(BackendArray):  # type: ignore[misc,unused-ignore]
    """One table of a file, read on indexing: only the origins the key covers."""

    def __init__(self, group: TableGroup, index: int) -> None:
        self.group = group
        self.index = index
        zone_count = group.zone_count
        self.shape = (zone_count, zone_count)
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> Any:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC, self._raw)

    def _raw(self, key: tuple[Any, ...]) -> FloatArray:
        n = self.shape[0]
        origins, rest = key[0], tuple(key[1:])
        if not isinstance(origins, slice):
            position = int(origins)
            return self.group.rows(self.index, position, position + 1)[(0,) + rest]
        wanted = range(*origins.indices(n))
        if len(wanted) == 0:
            return np.empty((0, n))[(slice(None),) + rest]
        lo, hi = min(wanted), max(wanted) + 1
        rows = self.group.rows(self.index, lo, hi)
        if wanted.step != 1:
            rows = rows[np.asarray(wanted) - lo]
        return rows[(slice(None),) + rest]


def _opened(ref: FileRef) -> tuple[FileRef, Any]:
    """`ref` stamped with the file as it is now, and its header."""
    try:
        before = None if ref.data is not None else ref.now(0)
    except OSError:
        before = None  # the reader says what is wrong with the file
    with open_reader(ref.source, indexes=[1], storage_options=ref.options) as reader:
        header, data_start = reader.file_header(), int(reader.data_start)
    stamped = ref.stamped(data_start)
    if before is not None and stamped.stamp is not None:
        # The header must be that of the file stamped.
        difference = before.difference(dataclasses.replace(stamped.stamp, head=b""))
        if difference is not None:
            raise ref.changed(difference)
    return stamped, header


def _what_it_is(ref: FileRef, exc: TesseraParseError) -> TesseraError:
    """The open's error, saying what the file is and what reads it when it
    is surely another format that the package reads."""
    given: str | bytes
    if ref.path is not None:
        given = ref.path
    elif ref.data is not None:
        given = ref.data[:_DETECTION_BYTES]
    else:
        try:
            with ref.open_range(0, _DETECTION_BYTES) as file:
                given = _read_exactly(file, _DETECTION_BYTES)
        except OSError:
            return exc
    advice = misread(given, "mat")
    return exc if advice is None else reworded(exc, advice)


#: What tells another format from a matrix file (the readers' first block).
_DETECTION_BYTES = 1 << 16


class TesseraBackendEntrypoint(BackendEntrypoint):  # type: ignore[misc,unused-ignore]
    """Opens origin-destination matrix files written by tessera and compatible programs."""

    description = "Origin-destination matrix files, read lazily table by table with tessera"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "storage_options", "origins_per_chunk")

    def open_dataset(  # type: ignore[override,unused-ignore]
        self,
        filename_or_obj: Any,
        *,
        drop_variables: str | Iterable[str] | None = None,
        storage_options: Mapping[str, Any] | None = None,
        origins_per_chunk: int | None = None,
    ) -> xr.Dataset:
        """A Dataset whose tables are read lazily; the header is read now.

        `origins_per_chunk` sets the preferred chunks' height (default at
        most 128 MiB of a table).
        """
        ref = FileRef.make(filename_or_obj, storage_options)
        with _named(ref):
            try:
                ref, header = _opened(ref)
            except TesseraParseError as exc:
                raise _what_it_is(ref, exc) from None
        n = header.zone_count
        dropped = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables or ())
        block = origins_per_chunk or max(1, min(n, CHUNK_BYTES // (8 * n)))
        infos = header.tables()
        kept = [(variable, info) for variable, info in zip(variable_names([t.name for t in infos]), infos)
                if variable not in dropped]
        group = TableGroup(ref, (info.index for _, info in kept), n)
        variables = {}
        for variable, info in kept:
            data = indexing.LazilyIndexedArray(TableArray(group, info.index))
            var = xr.Variable(
                (ORIGIN, DESTINATION), data, attrs={"type_code": info.type_code, "table_name": info.name}
            )
            var.encoding["preferred_chunks"] = {ORIGIN: block, DESTINATION: n}
            variables[variable] = var
        zones = np.arange(1, n + 1, dtype=np.int64)
        dataset = xr.Dataset(
            variables,
            coords={ORIGIN: zones, DESTINATION: zones},
            attrs={"banner": header.banner, "run_id": header.run_id},
        )
        # xarray closes what it opened (open_mfdataset when its block ends).
        dataset.set_close(group.close)
        return dataset

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        """True only for a local path or bytes whose five header records parse."""
        if isinstance(filename_or_obj, (str, os.PathLike)) and not is_url(filename_or_obj):
            source: Any = os.fspath(filename_or_obj)
            if not isinstance(source, str) or not os.path.isfile(source):
                return False
        elif isinstance(filename_or_obj, bytes):
            source = filename_or_obj
        else:
            return False
        try:
            _MatrixCore.read_header(source)
        except (TesseraError, OSError, ValueError, TypeError):
            return False
        return True
