"""Format detection and the generic load, save and convert.

A source's format is found from its content, never from its name, in this
order: the five header records of a matrix file parse, so it is one; else a
known signature (gzip, bz2, xz or zstd: compressed CSV; ZIP: NPZ; HDF5: OMX;
Parquet's magic) names the format, whose reader then reports its own errors;
else a plausible first header record length (4 bytes within the record size
limit), or binary content whose first 64 KiB hold the later header records
(the ROW marker record, or the PAR and MVR texts) behind a damaged one, makes
it a damaged matrix file, so that the matrix reader reports the damage with
its byte offset; else text without NUL or other binary control bytes is CSV;
anything else is an unrecognised format. A matrix file whose
first length field happens to spell a signature, or which carries the HDF5
signature at a user-block offset, still parses as what it is.

The head is read once. From a pipe, a FIFO, a character device, a file
object or a URL the bytes read for detection are the start of what the
reader gets: the matrix file and CSV are read on from there in blocks, while
the formats whose readers seek (OMX, NPZ, Parquet) are read into memory
first. A target's format comes from its suffix unless named.

`load`, `save` and `convert` find the reader or writer of a format in the
table of formats (`_registry`); `misread` lets every reader say what a file
of another format is and which function reads it, from this one detection.
"""

from __future__ import annotations

import contextlib
import io
import os
import stat
import struct
from collections.abc import Iterable, Iterator, Mapping
from typing import IO, TYPE_CHECKING, Any

from . import _progress, _registry
from ._errors import MalformedFileError, TableNotFoundError, from_os, input_error
from ._registry import FORMATS, ReadOptions
from ._shared import MAX_ZONES, check_zone_count, source_name, table_list_text
from ._sources import BUFFERS, is_file_object, is_url, local_target, read_blocks, staging_file, upload
from ._sources import open_input as open_source
from ._tessera import TesseraError, _MatrixCore
from ._typecodes import TypeCodeLike

if TYPE_CHECKING:
    from ._matrix import Matrix

__all__ = [
    "FORMATS",
    "Input",
    "MAX_ZONES",
    "check_zone_count",
    "compression_of",
    "convert",
    "describe",
    "detect_format",
    "format_from_suffix",
    "load",
    "misread",
    "not_format",
    "open_input",
    "save",
    "source_name",
]

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_HEADER_RECORD_LIMIT = 1 << 20
# Enough to detect every format but a matrix header with long records.
_FIRST_READ = 4096
# Five header records of at most 1 MiB each: with this much of the input the
# header either parses or fails for a reason other than its end.
_HEAD_LIMIT = 5 * (_HEADER_RECORD_LIMIT + 4)
# Bytes that never occur in text: NUL and the C0 controls other than tab,
# line feed, vertical tab, form feed, carriage return and escape.
_BINARY_BYTES = bytes(set(range(0x20)) - {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1B}) + b"\x7f"
# The data-start record of a matrix header: its length (8), then ROW and NUL.
_ROW_RECORD = b"\x08\x00\x00\x00ROW\x00"
# How far into a binary head those records are looked for.
_MARKS_LIMIT = 1 << 16
_COMPRESSION_MAGIC = (
    (b"\x1f\x8b\x08", "gzip"),
    (b"BZh", "bz2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
)


def compression_of(head: bytes) -> str | None:
    """The compression whose signature starts `head` (gzip, bz2, xz, zstd), or None."""
    for magic, name in _COMPRESSION_MAGIC:
        if head.startswith(magic):
            return name
    return None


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
        self._ended = False
        #: Whether the head holds a matrix header that parses.
        self.header_parses = False
        self._grow(_FIRST_READ)

    def close(self) -> None:
        if self._owned:
            self._handle.close()

    def _grow(self, size: int) -> bool:
        """Read until the head holds `size` bytes or the input ends; True if it grew."""
        parts = [self.head]
        have = before = len(self.head)
        while have < size and not self._ended:
            chunk = self._handle.read(size - have)
            if not chunk:
                self._ended = True
                break
            parts.append(chunk)
            have += len(chunk)
        self.head = b"".join(parts)
        return have > before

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
        return self.head + (b"" if self._ended else read_blocks(self._handle))

    def seekable_source(self) -> str | io.BytesIO:
        """The input for a reader that seeks: a regular file by name, anything else in memory."""
        if self.regular:
            return self.name
        data = io.BytesIO(self.read_all())
        data.name = self.name  # for the readers' messages
        return data

    def parse_header(self) -> bool:
        """Whether a matrix header parses at the start of the input, the head
        read on while it ends inside one (as far as a header can reach)."""
        while not self.header_parses:
            try:
                _MatrixCore.read_header(self.head)
                self.header_parses = True
            except TesseraError as exc:
                short = getattr(exc, "kind", None) == "unexpected_eof" and getattr(exc, "offset", None) == len(self.head)
                if not (short and len(self.head) < _HEAD_LIMIT and self._grow(min(2 * len(self.head), _HEAD_LIMIT))):
                    return False
        return True

    def detect(self) -> str:
        """The input's format, one of `FORMATS` (see the module's docstring)."""
        if self.parse_header():
            return "mat"
        head = self.head
        if self._hdf5():
            return "omx"
        if head[:4] in (b"PK\x03\x04", b"PK\x05\x06"):
            return "npz"
        if head[:4] == b"PAR1":
            return "parquet"
        if compression_of(head):
            return "csv"
        if len(head) < 4 or 4 <= struct.unpack("<I", head[:4])[0] <= _HEADER_RECORD_LIMIT:
            # A damaged matrix file (or one too short for anything): its
            # reader names the defect and its offset.
            return "mat"
        problem = self._not_text()
        if problem is not None and self._later_header_records():
            # Binary, with a matrix header behind a damaged first length
            # (too small, too large, a flipped bit): the reader says so.
            return "mat"
        if problem is not None:
            raise input_error(MalformedFileError, f"{self.name}: {problem}")
        return "csv"

    def _later_header_records(self) -> bool:
        """Whether the head shows the records that follow a matrix file's
        banner: its ROW marker record, or the PAR and MVR texts. Banners are
        short, so the first 64 KiB tell."""
        self._grow(_MARKS_LIMIT)
        head = self.head
        return _ROW_RECORD in head or (b"Zones=" in head and b"MVR " in head)

    def _hdf5(self) -> bool:
        # HDF5 may sit behind a user block of 512, 1024, 2048... bytes.
        offset = 0
        while offset + 8 <= len(self.head):
            if self.head[offset : offset + 8] == _HDF5_SIGNATURE:
                return True
            offset = max(512, 2 * offset)
        if not self.regular:
            return False
        size = os.fstat(self._handle.fileno()).st_size
        while offset + 8 <= size and offset <= _HEADER_RECORD_LIMIT:
            self._handle.seek(offset)
            if self._handle.read(8) == _HDF5_SIGNATURE:
                return True
            offset *= 2
        return False

    def _not_text(self) -> str | None:
        """Why the head is not CSV text, or None when it may be."""
        head = self.head
        if head.startswith((b"\xff\xfe", b"\xfe\xff")):
            return "UTF-16 text; save it as UTF-8"
        if any(byte in _BINARY_BYTES for byte in head[:_FIRST_READ]):
            return "unrecognised file format (binary data, not text)"
        try:
            head.decode("utf-8")
        except UnicodeDecodeError as exc:
            # The head may end inside a character.
            if self._ended or exc.start < len(head) - 3:
                return "unrecognised file format (not UTF-8 text)"
        return None


@contextlib.contextmanager
def open_input(path: str | os.PathLike[str]) -> Iterator[Input]:
    """An `Input` for the block, closed at its end. Raises `OSError` when it
    cannot be opened (a directory included)."""
    source = Input(os.fspath(path))
    try:
        yield source
    finally:
        source.close()


def detect_format(path: str | os.PathLike[str]) -> str:
    """The format of an existing file, from its content: one of `FORMATS`.

    Raises `OSError` when the file cannot be read and `ValueError` when the
    content matches no format.
    """
    with open_input(path) as source:
        return source.detect()


def format_from_suffix(path: str | os.PathLike[str]) -> str | None:
    """The format a target's suffix names (``.mat``, ``.omx``, ``.csv``, ...), or None."""
    name = os.fspath(path).lower()
    for compression in (".gz", ".bz2", ".xz", ".zst"):
        if name.endswith(compression):
            name = name[: -len(compression)]
            return "csv" if name.endswith(".csv") else None
    entry = _registry.from_suffix(os.path.splitext(name)[1])
    return None if entry is None else entry.name


def _target_format(path: str | os.PathLike[str], named: str | None) -> str:
    """The format `named`, else the one `path`'s suffix implies; `ValueError` when neither says."""
    kind = named or format_from_suffix(path)
    if kind is None:
        raise ValueError(
            f"cannot tell the format of {os.fspath(path)!r} from its suffix; "
            f"name one of {', '.join(FORMATS)}"
        )
    return kind


def describe(source: Input, kind: str) -> str:
    """What the input is, in words: "an OMX (HDF5) file", "a CSV file compressed with gzip"."""
    compression = compression_of(source.head) if kind == "csv" else None
    if compression is not None:
        return f"a CSV file compressed with {compression}"
    return _registry.get(kind).description


def misread(given: str | bytes, expected: str) -> str | None:
    """What `given` (a path or content) is and which function reads it, when
    it is surely in another format than `expected`; else None.

    Only a signature or a matrix header that parses is sure: damaged or
    unrecognised content is left to the reader's own account of it. Only a
    regular file is looked at again: a pipe or a FIFO has been read (and
    opening a FIFO again would wait for a writer that may never come).
    """
    try:
        if isinstance(given, str) and not stat.S_ISREG(os.stat(given).st_mode):
            return None
        source = Input(given) if isinstance(given, str) else Input("<bytes>", given)
    except OSError:
        return None
    try:
        kind = source.detect()
    except ValueError:
        return None
    finally:
        source.close()
    if kind == expected or (kind == "mat" and not source.header_parses):
        return None
    return (
        f"{describe(source, kind)}, not {_registry.get(expected).description}; read it with "
        f"{_registry.get(kind).reader_name} (or tessera.load, which reads every format)"
    )


def not_format(source: object, expected: str, reason: str) -> TesseraError:
    """The error of the `expected` format's reader failing on `source` for
    `reason`: rather what the file is and what reads it, when that is sure.
    A `MalformedFileError`: a `TesseraParseError` and a `ValueError`."""
    advice = misread(os.fspath(source), expected) if isinstance(source, (str, os.PathLike)) else None
    return input_error(MalformedFileError, f"{source_name(source)}: {advice or reason}")


def load(
    path: str | os.PathLike[str] | Input | IO[bytes],
    format: str | None = None,
    *,
    storage_options: Mapping[str, Any] | None = None,
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodeLike | Mapping[str, TypeCodeLike] | None = None,
    lookup: str | None = None,
    zone_count: int | None = None,
    infer_zones: bool = True,
    progress: bool = False,
    origin: str | None = None,
    destination: str | None = None,
    sep: str | None = None,
    decimal: str | None = None,
) -> Matrix:
    """Read a matrix from any supported format (found from the content unless given).

    `path` may name a pipe or a FIFO as well as a file, or be an `Input`
    from `open_input` (whose detected format may be passed). `type_codes`
    applies to formats that do not record them (OMX and NPZ files from
    elsewhere, CSV, Parquet); a mapping names tables. `lookup` picks the
    OMX zone lookup. CSV and Parquet origins and destinations are zone ids:
    the zones are their sorted distinct values, unless `zone_count` says the
    ids are the positions 1..zone_count (so zones that occur in no row are
    kept). `infer_zones=False` takes the ids as positions 1..n with n the
    largest id. `origin` and `destination` name the zone columns of CSV and
    Parquet, `sep` and `decimal` the separator and decimal mark of CSV
    (None: the reader's defaults). `progress` shows progress bars (tqdm).

    `path` may also be an fsspec URL (with `storage_options`) or a readable
    binary file object, never through a temporary file: a matrix file or
    CSV is read in blocks as it is decoded, an OMX, NPZ or Parquet file
    into memory first (their readers seek).
    """
    options = ReadOptions(tables, type_codes, lookup, zone_count, infer_zones, origin, destination, sep, decimal)
    with _progress.enabled("always" if progress else False):
        if isinstance(path, Input):
            return _registry.get(format or path.detect()).load(path, options)
        if is_url(path) or is_file_object(path):
            name = path if isinstance(path, str) else str(getattr(path, "name", "<stream>"))
            with open_source(path, storage_options) as opened:
                assert not isinstance(opened, str)
                # An mmap has read() too, yet is content: taken whole, its
                # position left where the caller had it.
                source = Input(name, bytes(opened)) if isinstance(opened, BUFFERS) else Input(name, file=opened)
                return _registry.get(format or source.detect()).load(source, options)
        if storage_options:
            raise ValueError("storage_options apply only to URLs")
        with open_input(path) as source:  # type: ignore[arg-type]
            return _registry.get(format or source.detect()).load(source, options)


def save(
    matrix: Matrix,
    path: str | os.PathLike[str],
    format: str | None = None,
    *,
    progress: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    **options: Any,
) -> str:
    """Write `matrix` in the format named or implied by the suffix; returns the format.

    Options go to the format's writer (for example ``drop_zeros`` for CSV).
    A regular file is replaced atomically; a FIFO or character device
    receives the bytes. An fsspec URL (with `storage_options`) is written
    whole to a local staging file, then sent in one transfer that the store
    makes visible when complete. `progress` shows progress bars (tqdm).
    Raises `ValueError` when the format cannot be told.
    """
    kind = _target_format(path, format)
    writer = _registry.get(kind)
    local = local_target(path, storage_options)
    with _progress.enabled("always" if progress else False):
        if local is not None:
            writer.write(matrix, local, **options)
            return kind
        # The staging file keeps the target's suffixes (.csv.gz: compressed).
        base = os.fspath(path).rsplit("/", 1)[-1]
        with staging_file(base[base.find(".") :] if "." in base else ".part") as staged:
            writer.write(matrix, staged, **options)
            upload(staged, os.fspath(path), storage_options)
    return kind


def convert(
    source: str | os.PathLike[str] | Input,
    target: str | os.PathLike[str],
    *,
    to: str | None = None,
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodeLike | Mapping[str, TypeCodeLike] | None = None,
    lookup: str | None = None,
    zone_count: int | None = None,
    infer_zones: bool = True,
    progress: bool = False,
    storage_options: Mapping[str, Any] | None = None,
    origin: str | None = None,
    destination: str | None = None,
    sep: str | None = None,
    decimal: str | None = None,
    **options: Any,
) -> Matrix:
    """Convert between the matrix file, OMX, CSV, Parquet and NPZ; returns the matrix.

    `source` and `target` may be fsspec URLs (`storage_options` serve both),
    read and written as `load` and `save` do; `source` may also be an
    `Input` from `open_input`, whose head is not read again.

    The source format is read from the content, the target's from `to` or
    its suffix. `type_codes` sets the type codes of the result (a mapping
    changes the named tables only); `zone_count` and `infer_zones` as for
    `load`. `origin`, `destination`, `sep` and `decimal` are as for `load`
    and apply to the target as well where it is CSV (all four) or Parquet
    (the zone columns). Other options go to the target's writer (such as
    ``wide=True`` for CSV, ``zones="drop"`` for the matrix file). A regular
    target is replaced atomically, so a failed conversion leaves it as it
    was. `progress` shows progress bars (tqdm).
    """
    kind = _target_format(target, to)
    _registry.get(kind)  # an unknown target format fails before the source is read
    source_options = storage_options if is_url(source) else None
    dialect = {"origin": origin, "destination": destination, "sep": sep, "decimal": decimal}
    matrix = load(
        source,
        tables=tables,
        lookup=lookup,
        zone_count=zone_count,
        infer_zones=infer_zones,
        progress=progress,
        storage_options=source_options,
        **dialect,
    )
    writer = _registry.get(kind)
    options.update({key: value for key, value in dialect.items() if value is not None and key in writer.options})
    if type_codes is not None:
        if isinstance(type_codes, Mapping):
            for name in type_codes:
                if name not in matrix:
                    listing = table_list_text(matrix.table_names)
                    raise input_error(
                        TableNotFoundError, f"no table {name!r} to give a type code; tables: {listing}", "table_not_found"
                    )
        matrix = matrix._recode(type_codes)  # the matrix just read: no copy of its values
    target_options = storage_options if is_url(target) else None
    save(matrix, target, kind, progress=progress, storage_options=target_options, **options)
    return matrix
