"""Reading matrix files: `read`, `read_many` and `info`.

A read decodes with the interpreter lock released straight into the memory
the returned `Matrix` shows, so the values are held once. Every reader
raises the same class for the same fault: `TesseraIoError` for a file that
cannot be opened or read (missing, a directory, no permission),
`TesseraParseError` for bad content, `TesseraValidationError` for a table
name the file lacks; messages of path reads start with the path.
"""

from __future__ import annotations

import mmap
import os
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Union

from ._matrix import Matrix, _table_name_list, _with_source
from ._tessera import TableInfo, TesseraError, _MatrixCore, _read_stack
from ._threads import get_threads, share

__all__ = ["MatrixInfo", "Source", "human_bytes", "info", "read", "read_many"]

#: A matrix file: a path, a path-like object, or the file's content in a
#: buffer (bytes, bytearray, memoryview, mmap).
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, mmap.mmap]

_BUFFERS = (bytes, bytearray, memoryview, mmap.mmap)


def _path_or_buffer(source: Source) -> str | bytes | bytearray | memoryview | mmap.mmap:
    """A path as str, or the buffer as given."""
    if isinstance(source, _BUFFERS):
        return source
    path = os.fspath(source)
    if not isinstance(path, str):
        raise TypeError("a path must be str or os.PathLike[str]; pass file content as bytes")
    return path


def _path_or_bytes(source: Source) -> str | bytes:
    """A path as str, or file content as bytes (other buffers copied once)."""
    given = _path_or_buffer(source)
    return given if isinstance(given, str) or type(given) is bytes else bytes(given)


def _read_one(source: Source, names: list[str] | None, threads: int | None = None) -> Matrix:
    given = _path_or_buffer(source)
    try:
        zone_count, banner, run_id, tables, values = _read_stack(
            given, names, get_threads() if threads is None else threads
        )
    except TesseraError as exc:
        if isinstance(given, str):
            raise _with_source(exc, given) from None
        raise
    assert values.shape[1:] == (zone_count, zone_count)
    return Matrix._adopt(values, tables, banner, run_id)


def read(source: Source, tables: str | Iterable[str] | None = None) -> Matrix:
    """Read a matrix file.

    `source` is a path (str or path-like) or the file's content in a buffer.
    `tables` selects tables by name (one name or a list); the result holds
    them in file order, whatever the order asked. The values are decoded
    straight into the memory the matrix's arrays show (held once), on
    `get_threads()` threads. Reading releases the interpreter lock, so reads
    on several threads run in parallel.

    A read-only buffer (bytes, a read-only memoryview, an mmap opened with
    ACCESS_READ) is read in place, without a copy; the buffer stays exported
    for the read, so an mmap cannot be closed meanwhile. Its content must not
    change during the read (a read-only view of memory that something else
    writes gives unspecified values or errors). As for any user of a mapped
    file, a file truncated by another process during the read ends this
    process (SIGBUS). A writable buffer (bytearray, a writable
    memoryview or mmap) is copied first, since another thread could change
    it mid-read.

    Raises `TesseraIoError` (file cannot be opened or read: missing, a
    directory, no permission), `TesseraParseError` (malformed file, with the
    byte `offset`) or `TesseraValidationError` (for example an unknown table
    name); messages of path reads start with the path. `TypeError` for a
    source of the wrong type.
    """
    return _read_one(source, _table_name_list(tables))


def read_many(
    paths: Iterable[str | os.PathLike[str]],
    tables: str | Iterable[str] | None = None,
    workers: int | None = None,
) -> list[Matrix]:
    """Read several matrix files in parallel on threads.

    Results come in the order of `paths`. `workers` caps the files read at
    once (default: one per file up to `get_threads()`); the threads of
    `get_threads()` are divided among them, not multiplied. If any read
    fails, the failure of the first failing file in input order is raised,
    of the class `read` raises for it and its message starting with that
    file's path.
    """
    sources = [os.fspath(path) for path in paths]
    names = _table_name_list(tables)
    if not sources:
        return []
    if workers is None:
        workers = min(len(sources), get_threads())
    if workers < 1:
        raise ValueError(f"workers must be at least 1 (got {workers})")
    each = share(min(workers, len(sources)))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(_read_one, source, names, each) for source in sources]
        matrices: list[Matrix] = []
        for source, future in zip(sources, futures):
            try:
                matrices.append(future.result())
            except BaseException as exc:
                for pending in futures:
                    pending.cancel()
                # Core errors already start with the path; others get a note.
                if not isinstance(exc, TesseraError) and hasattr(exc, "add_note"):
                    exc.add_note(f"while reading {source}")
                raise
    return matrices


def human_bytes(count: int) -> str:
    """A byte count for people: "512 B", "1.5 MB"."""
    size = float(count)
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if size < 1000 or unit == "TB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    return f"{count} B"


@dataclass(frozen=True)
class MatrixInfo:
    """A matrix file's header, as `info` reads it without decoding any row.

    `memory_bytes` is what a full read allocates for the values
    (tables x zones x zones doubles); `file_bytes` is the file's size, None
    for bytes input.
    """

    source: str | None
    zone_count: int
    banner: str
    run_id: str
    tables: tuple[TableInfo, ...]
    memory_bytes: int
    file_bytes: int | None

    @property
    def table_count(self) -> int:
        """Number of tables."""
        return len(self.tables)

    @property
    def table_names(self) -> list[str]:
        """Table names in file order."""
        return [table.name for table in self.tables]

    @property
    def type_codes(self) -> dict[str, str]:
        """Table name -> type code text, in file order."""
        return {table.name: table.type_code for table in self.tables}

    def __str__(self) -> str:
        lines = [
            f"{self.source or '<bytes>'}: {self.zone_count} zones, {self.table_count} tables",
            f"  banner: {self.banner}",
            f"  run id: {self.run_id}",
            f"  memory for a full read: {human_bytes(self.memory_bytes)}",
        ]
        lines += [f"  {t.index:>3}  {t.name}  [{t.type_code}]" for t in self.tables]
        return "\n".join(lines)


def info(source: Source) -> MatrixInfo:
    """Read only the header of a matrix file: zones, banner, run id, tables.

    No row is decoded and no value storage is allocated, so this answers at
    once for files of any size. Raises the header errors of `read`, of the
    same classes.
    """
    given = _path_or_bytes(source)
    file_bytes: int | None = None
    name: str | None = None
    try:
        header = _MatrixCore.read_header(given)
    except TesseraError as exc:
        if isinstance(given, str):
            raise _with_source(exc, given) from None
        raise
    if isinstance(given, str):
        name = given
        try:
            file_bytes = os.stat(name).st_size
        except OSError:
            file_bytes = None
    tables = tuple(header.tables())
    n = header.zone_count
    return MatrixInfo(
        source=name,
        zone_count=n,
        banner=header.banner,
        run_id=header.run_id,
        tables=tables,
        memory_bytes=len(tables) * n * n * 8,
        file_bytes=file_bytes,
    )
