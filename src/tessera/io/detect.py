"""A source's format, found from its content, never from its name.

In this order: the five header records of a matrix file parse, so it is
one; else a known signature (gzip, bz2, xz or zstd: compressed CSV; ZIP:
NPZ; HDF5: OMX; Parquet's magic) names the format, whose reader then reports
its own errors; else a plausible first header record length (4 bytes within
the record size limit), or binary content whose first 64 KiB hold the later
header records (the ROW marker record, or the PAR and MVR texts) behind a
damaged one, makes it a damaged matrix file, so that the matrix reader
reports the damage with its byte offset; else text without NUL or other
binary control bytes is CSV; anything else is an unrecognised format. A
matrix file whose first length field happens to spell a signature, or which
carries the HDF5 signature at a user-block offset, still parses as what it
is.

The head is read once (see `Input`). `misread` lets every reader say what a
file of another format is and which function reads it, from this one
detection.
"""

from __future__ import annotations

import os
import stat
import struct

from tessera._tessera import TesseraError, _MatrixCore
from tessera.errors import MalformedFileError, input_error
from tessera.io.formats.base import describe_format, reader_name
from tessera.io.handles import FIRST_READ, Input, compression_of, display_name, open_input

__all__ = ["describe", "detect", "detect_format", "misread", "not_format", "parse_header"]

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_HEADER_RECORD_LIMIT = 1 << 20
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


def parse_header(source: Input) -> bool:
    """Whether a matrix header parses at the start of the input, the head
    read on while it ends inside one (as far as a header can reach)."""
    while not source.header_parses:
        try:
            _MatrixCore.read_header(source.head)
            source.header_parses = True
        except TesseraError as exc:
            head = source.head
            short = getattr(exc, "kind", None) == "unexpected_eof" and getattr(exc, "offset", None) == len(head)
            if not (short and len(head) < _HEAD_LIMIT and source.grow(min(2 * len(head), _HEAD_LIMIT))):
                return False
    return True


def detect(source: Input) -> str:
    """The input's format, one of `FORMATS` (see the module's docstring)."""
    if parse_header(source):
        return "mat"
    head = source.head
    if _hdf5(source):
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
    problem = _not_text(source)
    if problem is not None and _later_header_records(source):
        # Binary, with a matrix header behind a damaged first length
        # (too small, too large, a flipped bit): the reader says so.
        return "mat"
    if problem is not None:
        raise input_error(MalformedFileError, f"{source.name}: {problem}")
    return "csv"


def _later_header_records(source: Input) -> bool:
    """Whether the head shows the records that follow a matrix file's
    banner: its ROW marker record, or the PAR and MVR texts. Banners are
    short, so the first 64 KiB tell."""
    source.grow(_MARKS_LIMIT)
    head = source.head
    return _ROW_RECORD in head or (b"Zones=" in head and b"MVR " in head)


def _hdf5(source: Input) -> bool:
    # HDF5 may sit behind a user block of 512, 1024, 2048... bytes.
    head = source.head
    offset = 0
    while offset + 8 <= len(head):
        if head[offset : offset + 8] == _HDF5_SIGNATURE:
            return True
        offset = max(512, 2 * offset)
    if not source.regular:
        return False
    size = source.size()
    while offset + 8 <= size and offset <= _HEADER_RECORD_LIMIT:
        if source.read_at(offset, 8) == _HDF5_SIGNATURE:
            return True
        offset *= 2
    return False


def _not_text(source: Input) -> str | None:
    """Why the head is not CSV text, or None when it may be."""
    head = source.head
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return "UTF-16 text; save it as UTF-8"
    if any(byte in _BINARY_BYTES for byte in head[:FIRST_READ]):
        return "unrecognised file format (binary data, not text)"
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as exc:
        # The head may end inside a character.
        if source.ended or exc.start < len(head) - 3:
            return "unrecognised file format (not UTF-8 text)"
    return None


def detect_format(path: str | os.PathLike[str]) -> str:
    """The format of an existing file, from its content: one of `FORMATS`.

    Raises `OSError` when the file cannot be read and `ValueError` when the
    content matches no format.
    """
    with open_input(path) as source:
        return detect(source)


def describe(source: Input, kind: str) -> str:
    """What the input is, in words: "an OMX (HDF5) file", "a CSV file compressed with gzip"."""
    compression = compression_of(source.head) if kind == "csv" else None
    if compression is not None:
        return f"a CSV file compressed with {compression}"
    return describe_format(kind)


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
        kind = detect(source)
    except ValueError:
        return None
    finally:
        source.close()
    if kind == expected or (kind == "mat" and not source.header_parses):
        return None
    return (
        f"{describe(source, kind)}, not {describe_format(expected)}; read it with "
        f"{reader_name(kind)} (or tessera.load, which reads every format)"
    )


def not_format(source: object, expected: str, reason: str) -> TesseraError:
    """The error of the `expected` format's reader failing on `source` for
    `reason`: rather what the file is and what reads it, when that is sure.
    A `MalformedFileError`: a `TesseraParseError` and a `ValueError`."""
    advice = misread(os.fspath(source), expected) if isinstance(source, (str, os.PathLike)) else None
    return input_error(MalformedFileError, f"{display_name(source)}: {advice or reason}")
