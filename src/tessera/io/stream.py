"""Reading and writing a matrix one origin at a time.

A regional model's matrix can be far larger than memory: 30,000 zones and 20
tables are 144 GB of doubles. `iter_rows` hands out the rows of one origin at
a time and `open_writer` takes them the same way, so a file of any size passes
through in memory proportional to tables x zones. Both run in the extension
with the interpreter lock released for each batch of origins, decoded or
encoded on `get_threads()` threads (started and joined within each batch);
the reader checks exactly what a whole read checks and raises the same
errors, at the same offsets, once the good origins before a defect have been
handed out, and the writer writes the bytes a whole write writes.

`summarise` computes the figures of `Matrix.summary` in one streaming pass;
the command line's validate and info use it so that they never hold a whole
matrix.
"""

from __future__ import annotations

import contextlib
import mmap
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from types import TracebackType
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from tessera._tessera import SchemaResult, TesseraError, _RowReader, _RowWriter, _Stack
from tessera.config import get_threads
from tessera.errors import from_core, with_source
from tessera.io.handles import atomic_path, local_target, open_source, path_name, staging_file, upload
from tessera.model.summary import TableSummary, table_summary
from tessera.model.tables import no_table, table_list, table_name_list

__all__ = ["RowWriter", "check", "iter_rows", "listing_tables", "open_writer", "summarise"]

FloatArray = npt.NDArray[np.float64]


@contextlib.contextmanager
def named_errors(name: str | None) -> Iterator[None]:
    """Core errors become the package's (see `tessera.errors`); those of a path or
    URL read start with its name, as `read` does."""
    try:
        yield
    except TesseraError as exc:
        raise (from_core(exc) if name is None else with_source(exc, name)) from None


def listing_tables(exc: TesseraError, given: str | bytes | bytearray | memoryview | mmap.mmap) -> TesseraError:
    """`exc`, the extension's "table not found", worded as every reader words
    it: the table asked for and the tables of the file."""
    asked = str(exc).partition('"')[2].rpartition('"')[0]
    try:
        tables = [table.name for table in _Stack.read_header(given).tables()]
    except TesseraError:
        return exc  # the header was read before: only a file changed since fails here
    return no_table(asked, tables)


@contextlib.contextmanager
def open_reader(
    source: object,
    tables: str | Iterable[str] | None = None,
    *,
    indexes: Sequence[int] | None = None,
    storage_options: Mapping[str, Any] | None = None,
    threads: int | None = None,
) -> Iterator[_RowReader]:
    """The extension's row reader over `source`, closed when the block ends.

    `indexes` selects tables by 1-based file index instead of by name, which
    reaches tables whose names repeat. Batches are decoded on `threads`
    threads (default `get_threads()`).
    """
    names = table_name_list(tables)
    count = get_threads() if threads is None else threads
    with open_source(source, storage_options) as opened:
        with named_errors(path_name(source)):
            try:
                reader = _RowReader(opened, names, None if indexes is None else list(indexes), count)
            except TesseraError as exc:
                # A path or bytes can be read again to list the tables, as `read` does.
                if getattr(exc, "kind", None) != "table_not_found" or not isinstance(opened, (str, bytes)):
                    raise
                raise listing_tables(exc, opened) from None
        try:
            yield reader
        finally:
            reader.close()


def batches(reader: _RowReader, name: str | None = None, limit: int | None = None) -> Iterator[tuple[int, FloatArray]]:
    """(first origin, rows of `count` origins as (count, tables, zones)) until
    the data ends; at most `limit` origins in all. The arrays are read-only
    views of the reader's buffer, overwritten by the next batch."""
    # The reader exports its batch buffer (its stub cannot say so before 3.12).
    buffer: FloatArray = np.asarray(memoryview(cast(Any, reader)))
    left = limit
    with named_errors(name):
        while left is None or left > 0:
            first, count = reader.next_batch(None if left is None else min(left, reader.batch))
            if count == 0:
                return
            if left is not None:
                left -= count
            yield first, buffer[:count]


def iter_rows(
    source: object,
    tables: str | Iterable[str] | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
) -> Iterator[tuple[int, FloatArray]]:
    """Yield ``(origin, rows)`` for every origin of a matrix file, in order.

    `origin` is the 1-based origin number; `rows` is a read-only float64 array
    of shape (tables, zones) holding that origin's row of every selected
    table (`tables`: one name or several, kept in file order; default all).
    The array is reused: its memory is overwritten as the iteration goes on,
    so copy what you keep beyond the current step. Memory stays proportional
    to tables x zones whatever the file's size.

    `source` is a path, the file's bytes, a readable binary file object (read
    in blocks, not closed) or an fsspec URL (with `storage_options`).

    A defect raises the error a whole read (`tessera.read`) raises, with the
    same `kind` and `offset`, when the iteration reaches it: the origins
    before it are yielded first.
    """
    with open_reader(source, tables, storage_options=storage_options) as reader:
        for first, block in batches(reader, path_name(source)):
            for i in range(block.shape[0]):
                yield first + i, block[i]


def check(
    source: object,
    *,
    storage_options: Mapping[str, Any] | None = None,
    name_errors: bool = True,
) -> SchemaResult:
    """Decode every row of a matrix file, keeping none, and return its header.

    The checks and errors of a whole read with memory proportional to
    tables x zones: what ``tessera validate`` needs. With `name_errors`
    False, messages do not start with the path (as `_MatrixCore.open`'s).
    """
    with open_reader(source, storage_options=storage_options) as reader:
        for _ in batches(reader, path_name(source) if name_errors else None):
            pass
        return reader.file_header()


def summarise(
    source: object,
    tables: str | Iterable[str] | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
) -> list[TableSummary]:
    """The figures of `Matrix.summary` for every selected table, in one pass.

    Equal to ``tessera.read(source, tables).summary()`` value for value (the
    totals are summed in the same order: a table's total is the sum of its
    row sums), but memory stays proportional to
    tables x zones, so it serves files of any size. Raises what a whole read
    raises.
    """
    return summarise_with_header(source, tables, storage_options=storage_options)[1]


def summarise_with_header(
    source: object,
    tables: str | Iterable[str] | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
    name_errors: bool = True,
) -> tuple[SchemaResult, list[TableSummary]]:
    """The file's header and `summarise`'s figures, from the same single pass."""
    with open_reader(source, tables, storage_options=storage_options) as reader:
        header = reader.header()
        infos = header.tables()
        count, n = len(infos), header.zone_count
        diagonals = np.empty((count, n))
        nonzero = np.zeros(count, dtype=np.int64)
        minimum = np.full(count, np.nan)
        maximum = np.full(count, np.nan)
        row_sums = np.empty((count, n))
        column_sums: FloatArray | None = None
        for first, block in batches(reader, path_name(source) if name_errors else None):
            size = block.shape[0]
            rows = slice(first - 1, first - 1 + size)
            diagonals[:, rows] = block[np.arange(size), :, np.arange(first - 1, first - 1 + size)].T
            nonzero += np.count_nonzero(block, axis=(0, 2))
            minimum = np.fmin(minimum, np.fmin.reduce(block, axis=(0, 2)))
            maximum = np.fmax(maximum, np.fmax.reduce(block, axis=(0, 2)))
            row_sums[:, rows] = block.sum(axis=2).T
            # Origin by origin, as a column sum of the whole table adds them.
            start = 0
            if column_sums is None:
                column_sums = block[0].copy()
                start = 1
            for i in range(start, size):
                column_sums += block[i]
        assert column_sums is not None
        file_header = reader.file_header()
    return file_header, [
        table_summary(
            info.index,
            info.name,
            info.type_code,
            row_sums=row_sums[i],
            column_sums=column_sums[i],
            diagonal=diagonals[i],
            nonzero=int(nonzero[i]),
            minimum=float(minimum[i]),
            maximum=float(maximum[i]),
        )
        for i, info in enumerate(infos)
    ]


class _Abandoned(Exception):
    """Thrown into the atomic replacement to discard the temporary file."""


# Origins are handed to the extension in batches of about this many bytes
# per thread (for up to four threads), which it encodes on those threads:
# enough for each to pay for its start.
_BATCH_BYTES = 4 << 20
_BATCH_SHARES = 4


class RowWriter:
    """Writes a matrix file one origin at a time; made by `open_writer`.

    Use it as a context manager: a clean exit commits the file (atomically
    for a path), an exception discards it and leaves any old file intact.
    Origins are gathered into batches of a few MiB and encoded on
    `get_threads()` threads, so an origin that cannot be encoded (a row too
    large for a record) raises at a later `write_rows` or at `close`.
    """

    def __init__(
        self,
        target: str | os.PathLike[str],
        zone_count: int,
        tables: Mapping[str, Any] | Iterable[Any],
        banner: str | None,
        run_id: str | None,
        storage_options: Mapping[str, Any] | None,
    ) -> None:
        self._name = os.fspath(target)
        self._storage_options = storage_options
        # A remote target is written to a local staging file and uploaded
        # whole when complete, so memory stays one batch of origins.
        local = local_target(self._name, storage_options)
        self._url = self._name if local is None else None
        self._stack = contextlib.ExitStack()
        if local is not None:
            path = self._stack.enter_context(atomic_path(local))
        else:
            path = self._stack.enter_context(staging_file())
        try:
            self._stack_path = path
            schema = table_list(tables)
            threads = get_threads()
            with named_errors(self._name):
                self._core = _RowWriter(path, zone_count, schema, banner, run_id, threads)
        except BaseException as exc:
            self._discard(exc)
            raise
        self._tables = len(schema)
        self._zones = zone_count
        self._open = True
        # Origins gathered and not yet handed over; origins handed over; and
        # whether a hand-over failed (which ends the extension's writer).
        batch_bytes = _BATCH_BYTES * min(threads, _BATCH_SHARES)
        origins = max(1, min(zone_count, batch_bytes // (8 * self._tables * zone_count)))
        self._batch: FloatArray = np.empty((origins, self._tables, zone_count))
        self._gathered = 0
        self._written = 0
        self._failed = False

    @property
    def zone_count(self) -> int:
        """Zones of the matrix being written."""
        return self._zones

    @property
    def table_count(self) -> int:
        """Tables of the matrix being written."""
        return self._tables

    @property
    def next_origin(self) -> int:
        """The 1-based origin the next `write_rows` writes."""
        if not self._open:
            raise ValueError("I/O operation on a closed writer")
        return self._written + self._gathered + 1

    def write_rows(self, rows: npt.ArrayLike) -> None:
        """Write the next origin's row of every table: shape (tables, zones).

        Origins go in order, 1 to zone_count. Another shape raises
        `ValueError`; writing more origins than the matrix has raises
        `TesseraWriterError`.
        """
        if not self._open or self._failed:
            raise ValueError("I/O operation on a closed writer")
        try:
            array = np.asarray(rows, dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"rows cannot be converted to float64: {exc}") from None
        expected = (self._tables, self._zones)
        if array.shape != expected:
            raise ValueError(f"rows must have shape {expected} (got {array.shape})")
        if self._written + self._gathered == self._zones:
            # Complete already: the extension raises what one more origin raises.
            with named_errors(self._name):
                self._core.write_rows(array)
            return
        self._batch[self._gathered] = array
        self._gathered += 1
        if self._gathered == len(self._batch) or self._written + self._gathered == self._zones:
            self._hand_over()

    def _hand_over(self) -> None:
        """Write the gathered origins; a failure ends the extension's writer."""
        count, self._gathered = self._gathered, 0
        if count:
            self._failed = True
            with named_errors(self._name):
                self._core.write_rows(self._batch[:count])
            self._failed = False
            self._written += count

    def close(self) -> None:
        """Finish and commit the file; `TesseraWriterError` if origins are
        missing (the file is then discarded). Closing twice does nothing."""
        if not self._open:
            return
        self._open = False
        try:
            self._hand_over()
            with named_errors(self._name):
                self._core.finish()
            if self._url is not None:
                upload(self._stack_path, self._url, self._storage_options)
        except BaseException as exc:
            self._discard(exc)
            raise
        self._stack.close()

    def abort(self) -> None:
        """Discard what was written; an existing file is left as it was."""
        if self._open:
            self._open = False
            self._discard(_Abandoned())

    def _discard(self, exc: BaseException) -> None:
        core = getattr(self, "_core", None)
        if core is not None:
            core.close()
        self._stack.__exit__(type(exc), exc, exc.__traceback__)

    def __enter__(self) -> RowWriter:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if exc is None:
            self.close()
        elif self._open:
            self._open = False
            self._discard(exc)

    def __repr__(self) -> str:
        state = f"next origin {self.next_origin}" if self._open else "closed"
        return f"<tessera.RowWriter {self._name!r}: {self._zones} zones, {self._tables} tables, {state}>"


def open_writer(
    path: str | os.PathLike[str],
    zone_count: int,
    tables: Mapping[str, Any] | Iterable[Any],
    banner: str | None = None,
    run_id: str | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
) -> RowWriter:
    """Open a matrix file for writing one origin at a time.

    ``with tessera.open_writer(path, zones, tables) as w: w.write_rows(rows)``
    with `rows` of shape (tables, zones) for origins 1, 2, ... in order. The
    bytes are those `Matrix.save` writes for the same values. `tables` takes
    the forms `Matrix.create` takes. For a path the file is written under a
    temporary name and renamed over `path` on a clean exit; on an exception
    (or with origins missing) no file is left and an old one stays intact. An
    fsspec URL is written to a local staging file and uploaded whole when the
    writer closes.
    """
    return RowWriter(path, zone_count, tables, banner, run_id, storage_options)
