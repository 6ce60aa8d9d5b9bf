"""The matrix file: `read`, `read_many`, `info`, and its format engine.

A read decodes with the interpreter lock released straight into the memory
the returned `Matrix` shows, so the values are held once; a file object or
a URL is read in blocks on the way, never whole. Every reader
raises the same class for the same fault: `TesseraIoError` for a file that
cannot be opened or read (missing, a directory, no permission),
`TesseraParseError` for bad content, `TesseraValidationError` for a table
name the file lacks; messages of path reads start with the path.

Its writer is `Matrix.save` (and `tessera.save`); the engine adds reading
from an opened input that may be a pipe, a FIFO, a device, a file object or
a URL, whose bytes can be read only once: in blocks, from the head already
read on.
"""

from __future__ import annotations

import contextlib
import mmap
import os
from collections.abc import Iterable, Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import IO, Any, Union

from tessera._tessera import SchemaResult, TableInfo, TesseraError, TesseraParseError, _Stack
from tessera.config import get_threads, share
from tessera.errors import from_core, reworded, with_source
from tessera.io.detect import misread, parse_header
from tessera.io.formats.base import ReadOptions
from tessera.io.handles import HeadKeeper, Input, is_stream, is_url, open_source, path_or_buffer, url_to_fs
from tessera.io.stream import listing_tables, open_reader
from tessera.model.formatting import human_bytes
from tessera.model.matrix import Matrix
from tessera.model.tables import table_name_list

__all__ = ["ENGINE", "MatrixInfo", "Source", "header_info", "info", "read", "read_many"]

#: A matrix file: a path, a path-like object or a URL, the file's content in
#: a buffer (bytes, bytearray, memoryview, mmap), or a readable binary file
#: object.
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, mmap.mmap, IO[bytes]]

_Given = Union[str, bytes, bytearray, memoryview, mmap.mmap]

# Of content that is not bytes, what tells its format; the first block of a read.
_HEAD_BYTES = 1 << 16


def _head(content: bytes | bytearray | memoryview | mmap.mmap) -> bytes:
    """Enough of the content to tell its format, copied only when not bytes."""
    if type(content) is bytes:
        return content
    with memoryview(content) as view:
        if view.c_contiguous:
            with view.cast("B") as flat:
                return flat[:_HEAD_BYTES].tobytes()
        return view.tobytes()[:_HEAD_BYTES]


def _failure(exc: TesseraError, given: _Given, name: str | None = None) -> TesseraError:
    """The package's error for a failed read of `given` (a path, or content
    or its first bytes): named by the path or `name`, saying so when the
    content is another format that the package reads, and listing the
    file's tables when one asked for is not among them."""
    if isinstance(exc, TesseraParseError):
        advice = misread(given if isinstance(given, str) else _head(given), "mat")
        if advice is not None:
            exc = reworded(exc, advice)
    elif getattr(exc, "kind", None) == "table_not_found":
        exc = listing_tables(exc, given)
    if isinstance(given, str):
        name = given
    return from_core(exc) if name is None else with_source(exc, name)


def _read_one(
    source: Source,
    names: list[str] | None,
    storage_options: Mapping[str, Any] | None = None,
    threads: int | None = None,
) -> Matrix:
    count = get_threads() if threads is None else threads
    if is_stream(source):
        # The extension pulls the blocks through the object's read() as it
        # decodes: neither the file's bytes nor a temporary file are held.
        with open_source(source, storage_options) as opened:
            kept = HeadKeeper(opened)
            try:
                zone_count, banner, run_id, tables, values = _Stack.read(kept, names, count)
            except TesseraError as exc:
                raise _failure(exc, kept.head, str(source) if is_url(source) else None) from None
    else:
        given = path_or_buffer(source, storage_options)
        try:
            zone_count, banner, run_id, tables, values = _Stack.read(given, names, count)
        except TesseraError as exc:
            raise _failure(exc, given) from None
    assert values.shape[1:] == (zone_count, zone_count)
    return Matrix._adopt(values, tables, banner, run_id)


def read(
    source: Source,
    tables: str | Iterable[str] | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
) -> Matrix:
    """Read a matrix file.

    `source` is a path (str or path-like), the file's content as bytes, a
    readable binary file object (read in blocks from where it stands, not
    closed) or an fsspec URL such as ``"s3://bucket/key"`` or
    ``"memory://x"`` (with `storage_options` for its file system). A file
    object or a URL is read in blocks as the values are decoded: memory
    beyond the matrix stays a few MiB whatever the file's size, and no
    temporary file is made.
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
    name); messages of path reads start with the path. A file of another
    format the package reads (OMX, NPZ, CSV, Parquet) raises
    `TesseraParseError` saying which format it is and which function reads
    it. `TypeError` for a source of the wrong type.
    """
    return _read_one(source, table_name_list(tables), storage_options)


def read_many(
    paths: Iterable[str | os.PathLike[str]],
    tables: str | Iterable[str] | None = None,
    workers: int | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
) -> list[Matrix]:
    """Read several matrix files in parallel on threads.

    `paths` may hold fsspec URLs (with `storage_options`) as well as paths.
    Results come in the order of `paths`. `workers` caps the files read at
    once (default: one per file up to `get_threads()`); the threads of
    `get_threads()` are divided among them, not multiplied. If any read
    fails, the failure of the first failing file in input order is raised,
    of the class `read` raises for it and its message starting with that
    file's path.
    """
    sources = [os.fspath(path) for path in paths]
    names = table_name_list(tables)
    if not sources:
        return []
    if workers is None:
        workers = min(len(sources), get_threads())
    if workers < 1:
        raise ValueError(f"workers must be at least 1 (got {workers})")
    each = share(min(workers, len(sources)))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(_read_one, source, names, storage_options, each) for source in sources]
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
        """Table name -> type code text, in file order; for a name that
        repeats, the code of its first table (as `Matrix.type_codes`)."""
        codes: dict[str, str] = {}
        for table in self.tables:
            codes.setdefault(table.name, table.type_code)
        return codes

    def __str__(self) -> str:
        lines = [
            f"{self.source or '<bytes>'}: {self.zone_count} zone{'' if self.zone_count == 1 else 's'}, "
            f"{self.table_count} table{'' if self.table_count == 1 else 's'}",
            f"  banner: {self.banner}",
            f"  run id: {self.run_id}",
            f"  memory for a full read: {human_bytes(self.memory_bytes)}",
        ]
        lines += [f"  {t.index:>3}  {t.name}  [{t.type_code}]" for t in self.tables]
        return "\n".join(lines)


def info(source: Source, *, storage_options: Mapping[str, Any] | None = None) -> MatrixInfo:
    """Read only the header of a matrix file: zones, banner, run id, tables.

    No row is decoded and no value storage is allocated, so this answers at
    once for files of any size. `source` takes what `read` takes; of a URL
    or a file object only the first block is read, and a read-only buffer
    (bytes, an mmap) is read in place. Raises the header errors
    of `read`, of the same classes.
    """
    if is_stream(source):
        return _info_from_stream(source, storage_options)
    given = path_or_buffer(source, storage_options)
    file_bytes: int | None = None
    name: str | None = None
    try:
        header = _Stack.read_header(given)
    except TesseraError as exc:
        raise _failure(exc, given) from None
    if isinstance(given, str):
        name = given
        try:
            file_bytes = os.stat(name).st_size
        except OSError:
            file_bytes = None
    return header_info(header, name, file_bytes)


def _info_from_stream(source: object, storage_options: Mapping[str, Any] | None) -> MatrixInfo:
    url = str(source) if is_url(source) else None
    # The reader decodes no row (nor makes room for one) until asked: the
    # header is all it reads, from its first block.
    with open_reader(source, storage_options=storage_options) as reader:
        header = reader.file_header()
    file_bytes = None
    if url is not None:
        fs, path = url_to_fs(url, storage_options)
        with contextlib.suppress(Exception):
            file_bytes = int(fs.size(path))
    return header_info(header, url, file_bytes)


def header_info(header: SchemaResult, name: str | None = None, file_bytes: int | None = None) -> MatrixInfo:
    """The `MatrixInfo` of a parsed header."""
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


class MatrixFileEngine:
    """The matrix file as one of the interchange formats."""

    def read(self, source: Input, options: ReadOptions) -> Matrix:
        """Read a matrix file from an opened input."""
        if source.regular:
            matrix = read(source.name, options.tables)
        else:
            try:
                # The header is looked at here too: the format may have been named.
                if parse_header(source):
                    with source.stream() as stream:
                        matrix = read(stream, options.tables)
                else:
                    # A header that did not parse fails within the head: the rest
                    # of a stream (maybe endless) is never read.
                    matrix = read(source.head, options.tables)
            except TesseraError as exc:
                raise with_source(exc, source.name) from None
        return matrix if options.type_codes is None else matrix._recode(options.type_codes)

    def write(self, matrix: Matrix, target: str | os.PathLike[str], **options: Any) -> None:
        """Write the matrix file at `target`, atomically (as `Matrix.save`, whose options it takes)."""
        matrix.save(target, **options)


ENGINE = MatrixFileEngine()
