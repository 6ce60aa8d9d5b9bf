"""Long-form CSV files: the long form of `to_pandas` as text (the ``pandas`` extra).

CSV also comes from pipes and compressed streams (gzip, bz2, xz, zstd),
recognised from the content; a compression suffix of the target compresses
what is written. Values are written with full precision.
"""

from __future__ import annotations

import bz2
import contextlib
import gzip
import lzma
import os
import zlib
from collections.abc import Callable, Iterable, Iterator
from typing import IO, TYPE_CHECKING, Any

from . import _progress
from ._atomic import atomic_path
from ._formats import compression_of, misread, not_format
from ._io_pandas import ROWS_PER_SLICE, arrow_tables, from_pandas, pandas_module, require_columns, to_pandas
from ._long_chunks import matrix_from_chunks
from ._matrix import Matrix
from ._shared import source_name, table_name_list

if TYPE_CHECKING:
    from ._formats import Input
    from ._registry import ReadOptions

__all__ = ["load_input", "read_csv", "streams", "write_csv", "write_frames_csv"]

_COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd"}
# pandas compresses gzip at level 9 and xz at preset 6 by default, which
# takes minutes for a large matrix and saves little on long-form text.
_COMPRESSION_OPTIONS: dict[str, dict[str, Any]] = {
    "gzip": {"method": "gzip", "compresslevel": 1},
    "xz": {"method": "xz", "preset": 2},
}


def _compression(path: str) -> str | None:
    return _COMPRESSION_SUFFIXES.get(os.path.splitext(path)[1].lower())


def write_csv(matrix: Matrix, path: str | os.PathLike[str], **options: Any) -> None:
    """Write the long form of `to_pandas` (same options) as CSV, atomically.

    Values are written with full precision, so reading the file back gives
    the same doubles. A ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` suffix
    compresses the file. With pyarrow installed (the ``parquet`` extra) an
    uncompressed file is written by Arrow, several times faster.
    """
    frame = to_pandas(matrix, **options)
    target = os.fspath(path)
    compression = _compression(target)
    with atomic_path(target) as tmp, _progress.bar(len(frame), "CSV") as bar:
        if compression is not None and (not bar.visible or not streams(target)):
            frame.to_csv(tmp, index=False, compression=_COMPRESSION_OPTIONS.get(compression, compression))
            bar.update(len(frame))
            return
        write_frames_csv([frame], tmp, compression, bar)


_OPENERS: dict[str, Any] = {"gzip": gzip.open, "bz2": bz2.open, "xz": lzma.open}
_OPENER_OPTIONS: dict[str, dict[str, Any]] = {"gzip": {"compresslevel": 1}, "xz": {"preset": 2}}


def streams(target: str) -> bool:
    """Whether `write_frames_csv` writes `target`: uncompressed, or compressed
    in a stream it can open (zstd is left to pandas, in one go)."""
    compression = _compression(target)
    return compression is None or compression in _OPENERS


def write_frames_csv(frames: Iterable[Any], path: str, compression: str | None, bar: _progress.Bar) -> None:
    """Write successive long-form frames as one CSV file (the header once).

    With pyarrow installed an uncompressed file is written by Arrow, which
    formats doubles in C++ with the shortest text that reads back to the
    same double, several times faster than pandas; otherwise pandas writes
    slices into one (compressed) stream, which moves the bar as it goes.
    """
    if compression is None:
        try:
            import pyarrow
            import pyarrow.csv
        except ImportError:
            pass
        else:
            tables = arrow_tables(frames, lambda schema: pyarrow.csv.CSVWriter(path, schema))
            with contextlib.closing(tables):
                for writer, table, _ in tables:
                    for batch in table.to_batches(max_chunksize=ROWS_PER_SLICE):
                        writer.write_batch(batch)
                        bar.update(batch.num_rows)
            return
    opener = _OPENERS.get(compression or "", open)
    with opener(path, "wt", newline="", **_OPENER_OPTIONS.get(compression or "", {})) as out:
        header = True
        for frame in frames:
            for start in range(0, max(len(frame), 1) if header else len(frame), ROWS_PER_SLICE):
                part = frame.iloc[start : start + ROWS_PER_SLICE]
                part.to_csv(out, index=False, header=header)
                header = False
                bar.update(len(part))


# What a damaged or truncated compressed stream raises as it is read.
_DAMAGED_STREAM = (EOFError, zlib.error, lzma.LZMAError, OSError)


def _peek(handle: IO[bytes]) -> bytes:
    """The first bytes of `handle`, which stays where it was."""
    peek = getattr(handle, "peek", None)
    if peek is not None:
        head: bytes = peek(8)[:8]
        return head
    if handle.seekable():
        position = handle.tell()
        head = handle.read(8)
        handle.seek(position)
        return head
    return b""


def read_csv(
    path: str | os.PathLike[str] | IO[bytes],
    *,
    tables: str | Iterable[str] | None = None,
    origin: str = "origin",
    destination: str = "destination",
    **options: Any,
) -> Matrix:
    """Read a long-form CSV (as `write_csv` writes it) into a `Matrix`.

    `path` is a path or a binary file object (a pipe too: the file is read
    once, from its current position). A file that can seek is read in
    chunks of rows into the matrix (twice when the zones come from the
    ids: first the two id columns alone), so the load needs the matrix's
    memory and one chunk's; a pipe is read whole first. Other options as for `from_pandas`
    (`type_codes`, `zones`, `zone_count`, `banner`, `run_id`). Compression
    is recognised from the content. Raises `OSError` for a missing file,
    `ValueError` for damaged compressed data or text that is not CSV, and
    the errors of `from_pandas`.
    """
    pd = pandas_module()
    with contextlib.ExitStack() as stack:
        if isinstance(path, (str, os.PathLike)):
            handle: IO[bytes] = stack.enter_context(open(os.fspath(path), "rb"))
        elif hasattr(path, "read"):
            handle = path
        else:
            raise TypeError(f"expected a path or a binary file object, not {type(path).__name__}")
        compression = compression_of(_peek(handle))
        names = table_name_list(tables)
        if handle.seekable():
            start = handle.tell()
            with _csv_errors(pd, path, compression, origin, destination):
                header = pd.read_csv(handle, nrows=0, compression=compression).columns
            _check_columns(pd, path, header, origin, destination, names)
            chunks = _csv_chunks(pd, path, handle, start, compression, origin, destination)
            return matrix_from_chunks(chunks, origin=origin, destination=destination, tables=names, **options)
        # A pipe can be read only once, so whole.
        with _csv_errors(pd, path, compression, origin, destination):
            frame = _read_csv_frame(pd, handle, compression, None if names is None else {origin, destination, *names})
    _check_columns(pd, path, frame.columns, origin, destination, names)
    return from_pandas(frame, origin=origin, destination=destination, tables=names, **options)


@contextlib.contextmanager
def _csv_errors(pd: Any, path: object, compression: str | None, origin: str, destination: str) -> Iterator[None]:
    """The parser's errors in this reader's words."""
    name = source_name(path)
    try:
        yield
    except pd.errors.EmptyDataError:
        raise ValueError(f"{name}: no CSV header row (the file is empty)") from None
    except pd.errors.ParserError as exc:
        # Text, but not a table: say what was expected beside the parser's words.
        reason = f"not a long-form CSV table ({origin}, {destination}, one column per table): {str(exc).strip()}"
        raise not_format(path, "csv", reason) from None
    except ValueError as exc:
        raise not_format(path, "csv", str(exc)) from None
    except _DAMAGED_STREAM as exc:
        if compression is None:
            raise
        raise ValueError(f"{name}: damaged or truncated {compression} data ({_reason(exc)})") from None


def _check_columns(pd: Any, path: object, columns: Any, origin: str, destination: str, names: list[str] | None) -> None:
    name = source_name(path)
    if isinstance(path, (str, os.PathLike)) and not {origin, destination} <= set(columns):
        # Binary content may decode as text with odd columns: say what it is.
        advice = misread(os.fspath(path), "csv")
        if advice is not None:
            raise ValueError(f"{name}: {advice}")
    if names is not None:
        require_columns(name, (origin, destination, *names), columns)


def _csv_chunks(
    pd: Any, path: object, handle: IO[bytes], start: int, compression: str | None, origin: str, destination: str
) -> Callable[[list[str] | None], Iterator[Any]]:
    """Passes over the rows of a seekable CSV file, each from `start`."""

    def chunks(columns: list[str] | None) -> Iterator[Any]:
        handle.seek(start)
        wanted = None if columns is None else set(columns)
        usecols = None if wanted is None else (lambda column: column in wanted)
        with _csv_errors(pd, path, compression, origin, destination):
            reader = pd.read_csv(handle, usecols=usecols, compression=compression, chunksize=ROWS_PER_SLICE)
        with reader, _progress.bar(None, "CSV") if columns is None or len(columns) > 2 else contextlib.nullcontext() as bar:
            while True:
                with _csv_errors(pd, path, compression, origin, destination):
                    frame = next(reader, None)
                if frame is None:
                    return
                if bar is not None:
                    bar.update(len(frame))
                yield frame

    return chunks


def _reason(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def _read_csv_frame(pd: Any, handle: IO[bytes], compression: str | None, wanted: set[str] | None) -> Any:
    usecols = None if wanted is None else (lambda column: column in wanted)
    if not _progress.visible():
        return pd.read_csv(handle, usecols=usecols, compression=compression)
    parts = []
    with _progress.bar(None, "CSV") as bar:
        for part in pd.read_csv(handle, usecols=usecols, compression=compression, chunksize=ROWS_PER_SLICE):
            parts.append(part)
            bar.update(len(part))
    if len(parts) == 1:
        return parts[0]
    return pd.concat(parts, ignore_index=True, copy=False) if parts else pd.DataFrame()




def load_input(source: Input, options: ReadOptions) -> Matrix:
    """Read long-form CSV from an opened input, read once from its start."""
    type_codes = "D" if options.type_codes is None else options.type_codes
    with source.stream() as stream:
        return read_csv(stream, tables=options.tables, type_codes=type_codes, **options.zones())
