"""The one handle layer: where matrix bytes come from and where they go.

Sources are paths, buffers (bytes, bytearray, memoryview, mmap), readable
binary file objects, pipes, FIFOs and fsspec URLs. The extension reads a
file object (or a URL opened as one) in blocks, straight into the rows or
the matrix, so its memory beyond them is a block or two whatever the file's
size; the readers of other formats that need the whole file take its bytes,
read in blocks. A URL is anything with a protocol prefix
(``"s3://bucket/key"``, ``"memory://x"``); ``storage_options`` go to
fsspec, which is imported only for URLs. An `Input` is a source opened for
format detection: its head is read once and is the start of what the
reader then gets. Compression is told from a signature or a suffix here.

Targets are replaced atomically. Every writer of the package writes into a
temporary file in the target's own folder and renames it over the target
only when the write succeeded, so a failed save never leaves a half-written
file in place of a good one, and a reader never sees a partial file. The
temporary file gets the permission bits the target would have had (those of
the file it replaces, else 0666 less the umask) instead of a private 0600.
Only regular files (and new names) are replaced. A FIFO or a character
device (a pipe made with mkfifo, /dev/null, a terminal) receives the bytes
as they are written and stays what it was; block devices, sockets and
directories are refused, never replaced.
"""

from __future__ import annotations

import contextlib
import errno
import io
import mmap
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from types import FrameType
from typing import IO, Any, Union

from tessera._tessera import TesseraError
from tessera.errors import from_os, require, with_source

__all__ = [
    "BUFFERS",
    "HeadKeeper",
    "Input",
    "Opened",
    "RangeReader",
    "Spliced",
    "atomic_path",
    "compression_from_suffix",
    "compression_of",
    "display_name",
    "is_file_object",
    "is_stream",
    "is_url",
    "local_path",
    "local_target",
    "open_input",
    "open_source",
    "path_name",
    "path_or_buffer",
    "peek",
    "read_blocks",
    "read_whole",
    "readable_path",
    "staging_file",
    "standard_output",
    "upload",
    "url_to_fs",
    "write_target",
    "write_url",
]

#: What the extension's streaming reader takes: a local path, a buffer, or a
#: readable binary file object.
Opened = Union[str, bytes, bytearray, memoryview, mmap.mmap, IO[bytes], io.RawIOBase]

#: File content in memory. A buffer is read where it lies (or copied when
#: writable), never through read(): an mmap has one, and reading through it
#: would move its position for the caller and for a second pass.
BUFFERS = (bytes, bytearray, memoryview, mmap.mmap)

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*(::[A-Za-z][A-Za-z0-9+.\-]*)*://")
_BLOCK = 1 << 20


def is_url(source: object) -> bool:
    """True for a str with a protocol prefix, such as ``"s3://..."``."""
    return isinstance(source, str) and _URL.match(source) is not None


def is_file_object(source: object) -> bool:
    return hasattr(source, "read") and not isinstance(source, (str, bytes, os.PathLike))


def path_name(source: object) -> str | None:
    """The path or URL of `source` to put before error messages; None for
    content in memory and file objects (see `display_name`)."""
    if isinstance(source, BUFFERS) or is_file_object(source):
        return None
    name = os.fspath(source)  # type: ignore[call-overload]
    return name if isinstance(name, str) else None


def url_to_fs(url: str, storage_options: Mapping[str, Any] | None) -> tuple[Any, str]:
    """fsspec's file system for the URL, and the path within it."""
    fsspec = require("fsspec", "fsspec", f"{url.split('://')[0]}:// URLs")
    fs, path = fsspec.core.url_to_fs(url, **dict(storage_options or {}))
    return fs, path


class RangeReader(io.RawIOBase):
    """Bytes `start` to `end` (None: the end of the object) of a file in an
    fsspec file system, fetched by range requests of at most `block` bytes.

    Each request stands on its own, so readers on several threads never share
    a position (some file systems hand every opener the same file object), and
    memory stays one block whatever the object's size.
    """

    def __init__(
        self, fs: Any, path: str, start: int = 0, end: int | None = None, block: int = 4 << 20, name: str | None = None
    ) -> None:
        super().__init__()
        self._fs, self._path = fs, path
        if end is None:
            # Asking past the end is an error for some stores, so the end is
            # known; a missing object is named by its URL (`name`).
            try:
                end = int(fs.size(path))
            except OSError as exc:
                raise from_os(exc, name or path) from None
        self._pos, self._end, self._block = start, end, block
        self._buffer = memoryview(b"")

    def readable(self) -> bool:
        return True

    def read(self, size: int | None = -1) -> bytes:
        if size is None or size < 0:
            return self.readall()
        if not self._buffer.nbytes:
            want = max(size, self._block)
            stop = min(self._pos + want, self._end)
            if stop <= self._pos:
                return b""
            self._buffer = memoryview(b"")  # the block read out goes before the next comes
            self._buffer = memoryview(self._fs.cat_file(self._path, start=self._pos, end=stop))
            self._pos += self._buffer.nbytes
        n = min(size, self._buffer.nbytes)
        piece = bytes(self._buffer[:n])
        self._buffer = self._buffer[n:]
        return piece


class HeadKeeper:
    """A file object's `read`, passed on, keeping the first `keep` bytes read:
    what an error message needs to say which format the file is, without a
    copy of the rest."""

    def __init__(self, file: Any, keep: int = 1 << 16) -> None:
        self._file = file
        self._left = keep
        self._parts: list[bytes] = []

    def read(self, size: int = -1) -> Any:
        data = self._file.read(size)
        if self._left > 0 and isinstance(data, (bytes, bytearray, memoryview)) and data:
            piece = bytes(data[: self._left])
            self._parts.append(piece)
            self._left -= len(piece)
        return data

    @property
    def head(self) -> bytes:
        """The first bytes read (all of them, up to `keep`)."""
        return b"".join(self._parts)


@contextlib.contextmanager
def open_source(source: object, storage_options: Mapping[str, Any] | None = None) -> Iterator[Opened]:
    """What the streaming reader reads for `source`, open for the block.

    A buffer stays as it is (the extension copies one that is writable), a
    URL becomes an fsspec file (closed when the block ends), a file object
    stays as it is (the caller closes it) and a path becomes a str.
    `storage_options` only make sense with a URL.
    """
    if isinstance(source, BUFFERS):
        yield source
    elif is_url(source):
        assert isinstance(source, str)
        fs, path = url_to_fs(source, storage_options)
        with RangeReader(fs, path, name=source) as file:
            yield file
    elif is_file_object(source):
        yield source  # type: ignore[misc]
    else:
        if storage_options:
            raise ValueError("storage_options apply only to URLs")
        path = os.fspath(source)  # type: ignore[call-overload]
        if not isinstance(path, str):
            raise TypeError("a path must be str or os.PathLike[str]; pass file content as bytes")
        yield path


def read_blocks(file: Any) -> bytes:
    """What is left of a file object, read in blocks."""
    # BytesIO hands over its own buffer, trimmed in place, when the last
    # block is in: the content is held about once, not twice as a bytearray
    # turned into bytes would.
    data = io.BytesIO()
    while True:
        block = file.read(_BLOCK)
        if not block:
            return data.getvalue()
        data.write(block)


def read_whole(source: object, storage_options: Mapping[str, Any] | None = None) -> str | bytes:
    """`source` as the whole-matrix readers take it: a local path stays a path,
    anything else (bytes, a file object, a URL) becomes the file's bytes, read
    in blocks without a temporary file."""
    with open_source(source, storage_options) as opened:
        if isinstance(opened, (str, bytes)):
            return opened
        if isinstance(opened, BUFFERS):
            return bytes(opened)
        return read_blocks(opened)


def write_url(url: str, data: bytes, storage_options: Mapping[str, Any] | None = None) -> None:
    """Writes the complete file image to a URL in one go.

    Object stores make the object visible when the write is closed, so a
    failure before that leaves the old one in place; a local file (``file://``)
    goes through the package's atomic replacement for the same guarantee.
    """
    fs, path = url_to_fs(url, storage_options)
    if "file" in _protocols(fs):
        with atomic_path(path) as tmp, open(tmp, "wb") as file:
            file.write(data)
        return
    with fs.open(path, "wb") as file:
        file.write(data)


def local_path(url: str, storage_options: Mapping[str, Any] | None = None) -> str | None:
    """The local path a ``file://`` URL names; None for any other store."""
    fs, path = url_to_fs(url, storage_options)
    return path if "file" in _protocols(fs) else None


def local_target(
    target: str | os.PathLike[str], storage_options: Mapping[str, Any] | None = None
) -> str | os.PathLike[str] | None:
    """The local path to write for `target`: itself, the path of a ``file://``
    URL, or None for the URL of another store (to be written whole)."""
    if is_url(target):
        return local_path(str(target), storage_options)
    if storage_options:
        raise ValueError("storage_options apply only to URLs")
    return target


def upload(local: str, url: str, storage_options: Mapping[str, Any] | None = None) -> None:
    """Copies a finished local file to a URL in one transfer; the store makes
    the object visible when the transfer completes."""
    fs, path = url_to_fs(url, storage_options)
    fs.put_file(local, path)


@contextlib.contextmanager
def staging_file(suffix: str = ".part") -> Iterator[str]:
    """A temporary local file for output bound elsewhere, removed on the way out."""
    fd, path = tempfile.mkstemp(prefix="tessera-", suffix=suffix)
    os.close(fd)
    try:
        yield path
    finally:
        with contextlib.suppress(OSError):
            os.unlink(path)


@contextlib.contextmanager
def standard_output(suffix: str = ".part") -> Iterator[str]:
    """A path whose bytes reach standard output by the end of the block.

    A pipe or a terminal is written as the bytes come, through the name the
    system gives the descriptor; anything else (a regular file the shell
    redirected to, which must not be replaced, or a system without such
    names) gets the bytes of a staging file with `suffix`, copied from where
    standard output stands when the block ends without an error.
    """
    sys.stdout.flush()
    fd = sys.stdout.fileno()
    name = f"/dev/fd/{fd}"
    mode = os.fstat(fd).st_mode
    if (stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)) and os.path.exists(name):
        yield name
        return
    with staging_file(suffix) as staged:
        yield staged
        with open(staged, "rb") as data:
            shutil.copyfileobj(data, sys.stdout.buffer, _BLOCK)
        sys.stdout.buffer.flush()


def _protocols(fs: Any) -> tuple[str, ...]:
    protocol = fs.protocol
    return (protocol,) if isinstance(protocol, str) else tuple(protocol)


def display_name(source: object) -> str:
    """The name of a path or an open file as messages give it (``"<stream>"``
    for a file object without one); see `path_name`."""
    if isinstance(source, (str, os.PathLike)):
        return str(os.fspath(source))
    name = getattr(source, "name", None)
    return name if isinstance(name, str) else "<stream>"


def readable_path(path: str | os.PathLike[str]) -> str:
    """`path` as str once it opens for reading.

    Raises the `OSError` of the open (`FileNotFoundError`,
    `IsADirectoryError`, `PermissionError`), so that every interchange
    reader reports a file it cannot open alike, whatever library reads it.
    """
    name = os.fspath(path)
    try:
        with open(name, "rb"):
            pass
    except OSError as exc:
        raise from_os(exc, name) from None
    return name


def is_stream(source: object) -> bool:
    """A URL or a file object, read in blocks (an mmap has read() too, yet is
    a buffer read in place)."""
    return not isinstance(source, BUFFERS) and (is_url(source) or is_file_object(source))


def path_or_buffer(
    source: object, storage_options: Mapping[str, Any] | None = None
) -> str | bytes | bytearray | memoryview | mmap.mmap:
    """A local source as the extension takes it: a path as str, or the buffer as given."""
    if storage_options:
        raise ValueError("storage_options apply only to URLs")
    if isinstance(source, BUFFERS):
        return source
    path = os.fspath(source)  # type: ignore[call-overload]
    if not isinstance(path, str):
        raise TypeError("a path must be str or os.PathLike[str]; pass file content as bytes")
    return path


# ------------------------------------------------------------ compression

_COMPRESSION_MAGIC = (
    (b"\x1f\x8b\x08", "gzip"),
    (b"BZh", "bz2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
)
_COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd"}


def compression_of(head: bytes) -> str | None:
    """The compression whose signature starts `head` (gzip, bz2, xz, zstd), or None."""
    for magic, name in _COMPRESSION_MAGIC:
        if head.startswith(magic):
            return name
    return None


def compression_from_suffix(path: str) -> str | None:
    """The compression a target's suffix asks for (``.gz``: gzip), or None."""
    return _COMPRESSION_SUFFIXES.get(os.path.splitext(path)[1].lower())


def peek(handle: IO[bytes]) -> bytes:
    """The first bytes of `handle`, which stays where it was."""
    peeked = getattr(handle, "peek", None)
    if peeked is not None:
        head: bytes = peeked(8)[:8]
        return head
    if handle.seekable():
        position = handle.tell()
        head = handle.read(8)
        handle.seek(position)
        return head
    return b""


class Spliced(io.RawIOBase):
    """The header's bytes, then `length` bytes of `file` from where it stands:
    what a reader resuming at an origin reads, without a copy of the block."""

    def __init__(self, head: bytes, file: Any, length: int) -> None:
        super().__init__()
        self._head = memoryview(head)
        self._file = file
        self._left = length

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        if self._head.nbytes:
            n = self._head.nbytes if size < 0 else min(size, self._head.nbytes)
            piece = bytes(self._head[:n])
            self._head = self._head[n:]
            return piece
        n = self._left if size < 0 else min(size, self._left)
        piece = bytes(self._file.read(n)) if n else b""
        self._left -= len(piece)
        return piece


# ----------------------------------------------- inputs opened to detect

#: Bytes an `Input` reads first: enough to detect every format but a matrix
#: header with long records.
FIRST_READ = 4096


class _Rest(io.RawIOBase):
    """The bytes of an input from its start: the head already read, then the rest."""

    def __init__(self, source: Input) -> None:
        self._source = source
        self._position = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        head = self._source.head
        if self._position < len(head):
            count = min(len(view), len(head) - self._position)
            view[:count] = head[self._position : self._position + count]
            self._position += count
            return count
        # read(), which every file object offers (some only that).
        data = self._source._handle.read(len(view)) or b""
        view[: len(data)] = data
        return len(data)


class Input:
    """A source opened for reading: its name, whether it is a regular file,
    and the head read to detect its format.

    A regular file may be opened again by name; any other input (a pipe, a
    FIFO, a device) is read once, through `stream` or `read_all`, which
    start with the bytes of the head. With `content` the input is those
    bytes, with `file` what that readable binary file object reads from
    where it stands (left open), and `name` only names them.
    """

    def __init__(
        self, name: str, content: bytes | None = None, *, file: IO[bytes] | io.RawIOBase | None = None
    ) -> None:
        self.name = name
        self._handle: io.FileIO | io.BytesIO | IO[bytes] | io.RawIOBase
        self._owned = file is None
        if file is not None:
            self._handle = file
            self.regular = False
        elif content is not None:
            self._handle = io.BytesIO(content)
            self.regular = False
        else:
            try:
                self._handle = io.FileIO(name, "r")
            except OSError as exc:
                raise from_os(exc, name) from None
            try:
                self.regular = stat.S_ISREG(os.fstat(self._handle.fileno()).st_mode)
            except BaseException:
                self._handle.close()
                raise
        self.head = b""
        #: Whether the input ended within the head.
        self.ended = False
        #: Whether the head holds a matrix header that parses (set by detection).
        self.header_parses = False
        self.grow(FIRST_READ)

    def close(self) -> None:
        if self._owned:
            self._handle.close()

    def grow(self, size: int) -> bool:
        """Read until the head holds `size` bytes or the input ends; True if it grew."""
        parts = [self.head]
        have = before = len(self.head)
        while have < size and not self.ended:
            chunk = self._handle.read(size - have)
            if not chunk:
                self.ended = True
                break
            parts.append(chunk)
            have += len(chunk)
        self.head = b"".join(parts)
        return have > before

    def size(self) -> int:
        """The size of a regular file."""
        assert self.regular
        return os.fstat(self._handle.fileno()).st_size

    def read_at(self, offset: int, count: int) -> bytes:
        """`count` bytes of a regular file from `offset` (fewer at its end)."""
        assert self.regular
        self._handle.seek(offset)
        return self._handle.read(count)

    def stream(self) -> IO[bytes]:
        """A buffered reader of the whole input, from its first byte."""
        if self.regular:
            assert isinstance(self._handle, io.FileIO)
            self._handle.seek(0)
            return io.BufferedReader(self._handle, 1 << 16)
        return io.BufferedReader(_Rest(self), 1 << 16)

    def read_all(self) -> bytes:
        """The whole input as bytes."""
        if self.regular:
            self._handle.seek(0)
            return self._handle.read()
        return self.head + (b"" if self.ended else read_blocks(self._handle))

    def seekable_source(self) -> str | io.BytesIO:
        """The input for a reader that seeks: a regular file by name, anything else in memory."""
        if self.regular:
            return self.name
        data = io.BytesIO(self.read_all())
        data.name = self.name  # for the readers' messages
        return data


@contextlib.contextmanager
def open_input(path: str | os.PathLike[str]) -> Iterator[Input]:
    """An `Input` for the block, closed at its end. Raises `OSError` when it
    cannot be opened (a directory included)."""
    source = Input(os.fspath(path))
    try:
        yield source
    finally:
        source.close()


# ---------------------------------------------------------- atomic targets


def _umask() -> int:
    # Reading the mask from /proc avoids os.umask's set-and-restore, which
    # would race with other threads creating files.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# Signals whose Python handlers may raise (Ctrl-C's KeyboardInterrupt above
# all); they are held back while the temporary file comes into being. Each
# system has only some of them (Windows: SIGINT, SIGTERM and SIGBREAK).
_DEFERRED_SIGNALS = frozenset(
    getattr(signal, name)
    for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGBREAK")
    if hasattr(signal, name)
)

# Windows has no signal mask; there the Python handlers are swapped instead.
_pthread_sigmask = getattr(signal, "pthread_sigmask", None)


class _HeldSignals:
    """Holds the deferred signals back in the main thread (the only thread
    where a Python handler runs) from `hold` until `release`; does nothing on
    other threads.

    With a signal mask the system keeps what arrives meanwhile; without one
    a recording handler stands in for each Python handler, and `release`
    raises what it recorded once the real handlers are back.
    """

    def __init__(self) -> None:
        self._main = threading.current_thread() is threading.main_thread()
        self._mask: set[signal.Signals] | None = None
        self._handlers: dict[int, Callable[[int, FrameType | None], Any]] = {}
        self._arrived: list[int] = []
        # Taken before anything is held so that a release on any way out
        # restores it, even one raised just as the signals were blocked.
        if self._main and _pthread_sigmask is not None:
            self._mask = _pthread_sigmask(signal.SIG_BLOCK, ())

    def _record(self, number: int, frame: FrameType | None) -> None:
        self._arrived.append(number)

    def hold(self) -> None:
        if not self._main:
            return
        if _pthread_sigmask is not None:
            _pthread_sigmask(signal.SIG_BLOCK, _DEFERRED_SIGNALS)
            return
        for number in _DEFERRED_SIGNALS:
            handler = signal.getsignal(number)
            if callable(handler):
                # Noted before the swap: an interrupt between the two then
                # still finds the real handler to put back.
                self._handlers[number] = handler
                signal.signal(number, self._record)

    def release(self) -> None:
        # A signal that arrived meanwhile is delivered, and its handler run, here.
        if self._mask is not None and _pthread_sigmask is not None:
            _pthread_sigmask(signal.SIG_SETMASK, self._mask)
        handlers, self._handlers = self._handlers, {}
        for number, handler in handlers.items():
            signal.signal(number, handler)
        arrived, self._arrived = self._arrived, []
        for number in dict.fromkeys(arrived):
            signal.raise_signal(number)


def _target_mode(target: str) -> int:
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        return 0o666 & ~_umask()


_REFUSED = {stat.S_IFBLK: "a block device", stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a directory"}


def _kind_of(target: str) -> str:
    """"file" for a regular file or a new name, "stream" for a FIFO or a
    character device; raises `OSError` for the kinds that are never written."""
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return "file"
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
        return "stream"
    what = _REFUSED.get(stat.S_IFMT(mode), "not a regular file")
    code = errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL
    raise OSError(code, f"{what}; refusing to write over it", target)


# Binary on Windows, where os.open defaults to text mode; O_CLOEXEC exists
# only on POSIX (descriptors from os.open are not inherited elsewhere either).
_CREATE_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)

# Windows refuses to replace a file that another program holds open without
# sharing it for deletion: a virus scanner or search indexer does so for a
# moment after each write, a spreadsheet for as long as the file is shown.
# The codes are ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION.
_HELD_ELSEWHERE = {
    5: "access denied: it is read-only, or another program has it open",
    32: "another program has it open",
}
_REPLACE_DELAYS = (0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5)  # seconds, about 1.2 in all


def _replace(name: str, target: str) -> None:
    """os.replace, retried for a while when another program holds `target`."""
    for delay in (*_REPLACE_DELAYS, None):
        try:
            os.replace(name, target)
            return
        except PermissionError as exc:
            why = _HELD_ELSEWHERE.get(getattr(exc, "winerror", None) or 0)
            if why is None:
                raise
            if delay is None:
                raise PermissionError(
                    exc.errno, f"cannot replace the file ({why}); close it there, or save under another name", target
                ) from exc
            time.sleep(delay)


def _sync_and_close(fd: int) -> None:
    """fsync and close `fd`, reporting a failure of either.

    The descriptor was opened before any byte of the file was written, so
    its fsync reports a write-back error even when another descriptor (the
    writer's own, whose close nobody checked) has already seen it.
    """
    try:
        os.fsync(fd)
    except BaseException:
        with contextlib.suppress(OSError):
            os.close(fd)
        raise
    os.close(fd)


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike[str], *, seekable: bool = False) -> Iterator[str]:
    """Yield a path to write; on success the written file replaces `path`.

    If the block raises, the temporary file is removed and `path` is left
    as it was. A symbolic link at `path` is followed, so the file it points
    to is replaced and the link survives. A FIFO or character device at
    `path` is written directly instead (the yielded path is `path` itself);
    a writer that must seek passes `seekable=True` and gets a temporary
    file whose bytes are copied into the stream at the end. Raises
    `TypeError` for a bytes path and `OSError` when the folder cannot take
    the temporary file or `path` is a directory, block device or socket.
    On Windows a target that another program holds open is retried for
    about a second, then refused with a `PermissionError` that says so.
    Errors of the block that name the temporary file are made to name
    `path`.
    """
    target = os.fspath(path)
    if not isinstance(target, str):
        raise TypeError(f"path must be str or os.PathLike[str], not {type(target).__name__}")
    kind = _kind_of(target)
    if kind == "stream" and not seekable:
        yield target
        return
    if kind == "file" and os.path.islink(target):
        target = os.path.realpath(target)
    # A stream that the writer cannot seek on gets its bytes from a
    # temporary file of the system's temporary folder (its own folder may
    # be /dev).
    folder = tempfile.gettempdir() if kind == "stream" else os.path.dirname(os.path.abspath(target))
    # Ctrl-C between creating the temporary file and the start of the block
    # that removes it would leave the file behind. Signals are held back
    # meanwhile, but one that another thread (a BLAS worker) took just
    # before is still raised at the next bytecode; so the name is chosen
    # first and the file made in one call, and whatever happens after the
    # name is known removes the file. The mask is taken before the block and
    # restored on every way out of it.
    tmp: str | None = None
    fd = -1
    held = _HeldSignals()
    try:
        held.hold()
        while fd < 0:
            name = tmp = os.path.join(folder, f".{os.path.basename(target)}.{secrets.token_hex(6)}.part")
            try:
                fd = os.open(name, _CREATE_FLAGS, 0o600)
            except FileExistsError:
                tmp = None  # another file's name: never remove it
        held.release()
        yield name
        if kind == "stream":
            with open(name, "rb") as data, open(target, "wb") as out:
                shutil.copyfileobj(data, out, 1 << 20)
            os.close(fd)
            fd = -1
            os.unlink(name)
            return
        os.chmod(name, _target_mode(target))
        # Flush the data before the rename so that a crash cannot leave the
        # new name pointing at an empty file, and report a failed write-back
        # (which a writer's unchecked close would otherwise hide).
        closing, fd = fd, -1
        _sync_and_close(closing)
        _replace(name, target)
    except BaseException as exc:
        held.release()
        if fd >= 0:
            with contextlib.suppress(OSError):
                os.close(fd)
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            _name_target(exc, tmp, target)
        raise


def _name_target(exc: BaseException, tmp: str, target: str) -> None:
    """Make `exc` speak of `target` where it names the temporary file: a
    reader of the message knows the target, never the temporary name."""
    if isinstance(exc, OSError):
        # A write refused without a name (zipfile's, for one) is the target's.
        if exc.filename == tmp or (exc.filename is None and exc.errno is not None):
            exc.filename = target
        if exc.filename2 == tmp:
            exc.filename2 = target
    if any(isinstance(arg, str) and tmp in arg for arg in exc.args):
        with contextlib.suppress(AttributeError, TypeError):
            exc.args = tuple(arg.replace(tmp, target) if isinstance(arg, str) else arg for arg in exc.args)


def write_target(
    path: str | os.PathLike[str],
    write: Callable[[str | None], object],
    storage_options: Mapping[str, Any] | None = None,
) -> None:
    """`write` the file to a temporary name renamed over `path`; or, for the
    URL of a remote store, `write` the image (target None) and commit it whole.
    The extension's errors name `path`."""
    local = local_target(path, storage_options)
    if local is None:
        try:
            image = write(None)
        except TesseraError as exc:
            raise with_source(exc, os.fspath(path)) from None
        assert isinstance(image, bytes)
        write_url(os.fspath(path), image, storage_options)
        return
    with atomic_path(local) as tmp:
        try:
            write(tmp)
        except TesseraError as exc:
            raise with_source(exc, os.fspath(path)) from None
