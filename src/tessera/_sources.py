"""Where matrix bytes come from and where they go: paths, bytes, file objects
and fsspec URLs.

Every reader of the package takes one of these as its source. The
extension reads a file object (or a URL opened as one) in blocks, straight
into the rows or the matrix, so its memory beyond them is a block or two
whatever the file's size; the readers of other formats that need the whole
file take its bytes, read in blocks. A URL is anything with a protocol
prefix (``"s3://bucket/key"``, ``"memory://x"``); ``storage_options`` go to
fsspec, which is imported only for URLs.
"""

from __future__ import annotations

import contextlib
import io
import mmap
import os
import re
import shutil
import stat
import sys
import tempfile
from collections.abc import Iterator, Mapping
from typing import IO, Any, Union

from ._atomic import atomic_path
from ._errors import from_os
from ._extras import require

__all__ = [
    "BUFFERS",
    "HeadKeeper",
    "Input",
    "RangeReader",
    "is_file_object",
    "is_url",
    "local_path",
    "local_target",
    "open_input",
    "read_blocks",
    "read_whole",
    "source_name",
    "staging_file",
    "standard_output",
    "upload",
    "url_to_fs",
    "write_url",
]

#: What the extension's streaming reader takes: a local path, a buffer, or a
#: readable binary file object.
Input = Union[str, bytes, bytearray, memoryview, mmap.mmap, IO[bytes], io.RawIOBase]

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


def source_name(source: object) -> str | None:
    """The name to put before error messages: the path or URL, None otherwise."""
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
def open_input(source: object, storage_options: Mapping[str, Any] | None = None) -> Iterator[Input]:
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
    with open_input(source, storage_options) as opened:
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
